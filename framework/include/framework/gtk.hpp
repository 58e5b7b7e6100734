// The desktop backend on GTK 3 + WebKitGTK, and the plugins of the desktop build.
// No GTK or WebKit type appears here.
#pragma once

#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace framework {

// The scheme and origin the embedded front end is served from.
inline constexpr const char* kAssetScheme = "dumvel";
inline constexpr const char* kAssetOrigin = "dumvel://localhost";

// Opens the display and returns the desktop backend. Without a display it says so on
// standard error and ends the process with code 1: nothing of WebKit exists yet.
std::unique_ptr<Backend> gtk_backend();

// "plugin:dialog|message" {title?, message, kind?: "info"|"warning"|"error",
//   buttons?: "ok"|"okCancel"|"yesNo"} -> true when OK or Yes was chosen;
// "plugin:dialog|open" {title?, defaultPath?, directory?, multiple?, filters?: [{name, extensions}]}
//   -> the chosen path (an array with `multiple`), or null when cancelled;
// "plugin:dialog|save" {title?, defaultPath?, filters?} -> the chosen path or null.
// Its page script turns the page's alert() and confirm() into native message dialogs
// (confirm() then returns a Promise of the answer). Needs the desktop backend.
Plugin dialog_plugin();

// "plugin:notification|notify" {title, body?}, "plugin:notification|is_permission_granted",
// "plugin:notification|request_permission". Calls go to the notification service off the
// loop thread; without a service a notification is dropped and nothing fails.
Plugin notification_plugin();

struct UpdaterConfig {
  // The feed's JSON manifest: {"version", "notes", "pub_date",
  //   "platforms": {"linux-x86_64": {"url", "signature"}}}; the signature is the Base64 of the
  // Ed25519 detached signature of the installer's bytes.
  std::string endpoint;
  // Base64 of the 32-byte Ed25519 public key that signs installers.
  std::string public_key;
  std::string platform = "linux-x86_64";
};

// The feed address and key this program was built with (CMake cache variables
// DUMVEL_UPDATER_ENDPOINT and DUMVEL_UPDATER_PUBKEY).
UpdaterConfig built_in_updater_config();

// "plugin:updater|check" -> null when the running version is current, else
//   {version, currentVersion, date, body};
// "plugin:updater|download": fetches the installer of the last check and keeps it only
//   when its signature verifies with the configured key;
// "plugin:updater|install": starts the verified installer and exits the application;
// "plugin:updater|download_and_install": both.
Plugin updater_plugin(UpdaterConfig config);

}  // namespace framework
