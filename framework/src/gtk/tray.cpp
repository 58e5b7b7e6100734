// The tray icon as a StatusNotifierItem (libayatana-appindicator3).
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "framework/paths.hpp"
#include "gtk_backend.hpp"

namespace framework::gtk {

namespace {

// How long a StatusNotifier watcher that is on the bus gets to accept the icon. Only a
// present watcher is waited for, so this is spent only when one is slow: a session that is
// still starting, or a bus busy with other clients.
constexpr auto kHostWait = std::chrono::seconds(10);

// The watcher every StatusNotifier host registers with.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The front end's icon, written where the tray host can read it; empty when there is none.
std::string write_icon(App& app, std::string& theme_dir) {
  auto asset = app.context().assets.find("/favicon.svg");
  auto cache = app.paths().app_cache_dir();
  if (asset == app.context().assets.end() || !cache) return {};
  auto dir = *cache / "icons";
  if (make_private_dirs(dir)) return {};
  const std::string name = app.context().identifier;
  std::ofstream out(dir / (name + ".svg"), std::ios::binary | std::ios::trunc);
  out << asset->second.body;
  if (!out.flush()) return {};
  theme_dir = dir.string();
  return name;
}

}  // namespace

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayMenuItem*>(data);
  if (item->tray->config.on_item) item->tray->config.on_item(item->id);
}

// Whether a watcher holds its name on the session bus; without one no host can show the icon.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::chrono::milliseconds(kHostWait).count()), nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// The indicator for `tray`, showing its menu, title and icon.
GPtr<AppIndicator> make_indicator(App& app, TrayIcon& tray, GtkWidget* first_item) {
  std::string theme_dir;
  std::string icon = write_icon(app, theme_dir);
  GPtr<AppIndicator> made(app_indicator_new(app.context().identifier.c_str(),
                                            icon.empty() ? "application-x-executable" : icon.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  AppIndicator* indicator = made.get();
  if (!theme_dir.empty()) app_indicator_set_icon_theme_path(indicator, theme_dir.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
  // A StatusNotifier host opens the menu on a plain click and never reports one; the
  // closest it offers to "click shows the window" is the middle click on the first item.
  if (first_item != nullptr) app_indicator_set_secondary_activate_target(indicator, first_item);
  app_indicator_set_title(indicator, tray.config.tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return made;
}

// What the wait for the host has seen, set by the loop's callbacks.
struct HostWait {
  bool connected = false;
  std::atomic<bool> lost = false;  // the indicator will never register (see on_gio_critical)
  bool timed_out = false;
};

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<HostWait*>(data)->connected = connected != FALSE;
}

// libayatana-appindicator loses its registration for good when the watcher's name reaches it
// before its own bus connection does: it then asks GLib for the watcher without a connection,
// which GLib refuses with this critical, and it never asks again. A busy start-up makes that
// order likely. Seen here, it is answered with a new indicator.
void on_gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message != nullptr && std::string_view(message).starts_with("g_dbus_proxy_new:"))
    static_cast<HostWait*>(data)->lost = true;
  g_log_default_handler(domain, level, message, nullptr);
}

// Runs the loop until a present watcher has taken the icon or the wait is over; a "not
// connected" on the way is no answer, the indicator may still be registering. The loop
// sleeps until a source is due: the registration's replies or the end of the wait. Calls
// that come in meanwhile are held back by the backend until the setup step has run.
bool wait_for_host(App& app, TrayIcon& tray, GtkWidget* first_item) {
  // One bound for the question and the wait together.
  const auto deadline = std::chrono::steady_clock::now() + kHostWait;
  // The question also opens the session bus connection the indicator shares, so the
  // indicator has it before the watcher's name can reach it (see on_gio_critical).
  if (!watcher_present()) return false;
  HostWait wait;
  const guint critical = g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, on_gio_critical, &wait);
  tray.indicator = make_indicator(app, tray, first_item);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  GSource* timeout = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(left.count(), 0)));
  g_source_set_callback(
      timeout,
      [](gpointer data) -> gboolean {
        static_cast<HostWait*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  g_source_attach(timeout, nullptr);
  gulong handler = g_signal_connect(tray.indicator.get(), "connection-changed", G_CALLBACK(on_connection_changed), &wait);
  while (!wait.connected && !wait.timed_out) {
    g_main_context_iteration(nullptr, TRUE);
    if (wait.connected || !wait.lost.exchange(false)) continue;
    g_signal_handler_disconnect(tray.indicator.get(), handler);
    // The lost indicator is never freed (the library keeps the reference it took for the
    // proxy it could not make) and its item and menu stay on the bus under the path a new
    // one needs: disposing it takes them off.
    g_object_run_dispose(G_OBJECT(tray.indicator.get()));
    tray.indicator = make_indicator(app, tray, first_item);
    handler = g_signal_connect(tray.indicator.get(), "connection-changed", G_CALLBACK(on_connection_changed), &wait);
  }
  g_signal_handler_disconnect(tray.indicator.get(), handler);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_log_remove_handler("GLib-GIO", critical);
  // Only the library's "connected" signal, sent when the watcher took the item, counts: its
  // "connected" property was seen true under load for an item the watcher never had.
  return wait.connected;
}

}  // namespace

std::expected<void, std::string> GtkBackend::create_tray(const TrayConfig& config) {
  if (tray_) return std::unexpected(std::string("the tray icon already exists"));
  auto tray = std::make_unique<TrayIcon>();
  tray->config = config;

  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  GtkWidget* first = nullptr;
  for (const auto& item : config.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    auto data = std::make_unique<TrayMenuItem>(TrayMenuItem{tray.get(), item.id});
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), data.get());
    tray->items.push_back(std::move(data));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
    if (first == nullptr) first = entry;
  }
  gtk_widget_show_all(tray->menu);
  if (!wait_for_host(*app_, *tray, first)) {
    if (tray->indicator) app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    gtk_widget_destroy(tray->menu);
    g_object_unref(tray->menu);
    return std::unexpected(std::string("no StatusNotifier host accepted the tray icon"));
  }
  tray_ = std::move(tray);
  return {};
}

std::expected<void, std::string> GtkBackend::set_tray_tooltip(const std::string& text) {
  if (!tray_) return std::unexpected(std::string("there is no tray icon"));
  // StatusNotifier hosts show the item's title as its tooltip.
  app_indicator_set_title(tray_->indicator.get(), text.c_str());
  return {};
}

}  // namespace framework::gtk
