// Windows as the framework knows them: a configuration, a handle, and the events they raise.
#pragma once

#include <functional>
#include <string>

namespace framework {

struct WindowConfig {
  std::string label;
  // A page of the embedded front end ("index.html") or an absolute http(s) address.
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  // Browser data (cookies, storage) for this window; empty means the application's default.
  std::string data_directory;
  // Runs at document start in every page the window loads. For remote pages it runs in a
  // script world of its own, beside the command bridge, where the page's scripts cannot reach.
  std::string init_script;
  // Remote pages whose server certificate does not verify load anyway. The browser-data
  // directory carries the setting: every window on one directory must ask for the same.
  bool accept_certificate_errors = false;
};

// True when `url` names a page of the embedded front end rather than a remote address.
bool is_embedded_url(const std::string& url);

enum class WindowOp { Show, Hide, Minimize, Unminimize, Focus, Close };

struct WindowStatus {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  // Set by a handler to keep the window open on CloseRequested.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

}  // namespace framework
