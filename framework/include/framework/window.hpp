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
  // Remote windows: the hosts (lower-case, as the address names them) whose unverifiable
  // server certificate is accepted. On such an error for a host this answers true for, that
  // certificate is trusted for that host alone, in the window's browser data, and the page
  // loads again; every other host keeps full checks. Empty: every certificate must verify.
  std::function<bool(const std::string& host)> accept_certificate_errors_for;
  // Runs on the loop thread each time a page of the window has finished loading: the first
  // load and every later navigation, reload or redirect. Gets the label and the address.
  std::function<void(const std::string& label, const std::string& url)> on_page_loaded;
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
