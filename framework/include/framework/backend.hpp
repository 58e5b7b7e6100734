// What a windowing backend provides: an event loop, windows, events into pages, a tray.
// Two implementations: headless (tests, the stdio bridge) and GTK/WebKitGTK (the desktop).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "framework/window.hpp"

namespace framework {

class App;

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& item_id)> on_item;
  // A plain left click on the icon, where the tray host can deliver one.
  std::function<void()> on_click;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once before run(): where invocations and window events are delivered.
  virtual void attach(App& app) = 0;
  // Runs the event loop on the calling thread; `ready` runs first, on the loop. Returns the exit code.
  virtual int run(std::function<void()> ready) = 0;
  // Queues `task` on the loop thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Ends the loop with `code`; callable from any thread.
  virtual void exit(int code) = 0;

  // Loop thread only.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual bool window_op(const std::string& label, WindowOp op) = 0;
  virtual std::optional<WindowStatus> window_status(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Runs `script` in the page of window `label`, in the script world the window's own
  // scripts run in; its result and errors are dropped. False when there is no such window.
  virtual bool evaluate_script(const std::string& label, const std::string& script) = 0;

  // Delivers an event to the window `target`, or to every window when target is "*".
  // Callable from any thread. False when no window could be reached.
  virtual bool emit(const std::string& target, const std::string& event, const Json& payload) = 0;

  // Loop thread only. An error means no tray host shows the icon.
  virtual std::expected<void, std::string> create_tray(const TrayConfig& config) = 0;
  virtual std::expected<void, std::string> set_tray_tooltip(const std::string& text) = 0;

  // Loop thread only. Shows `message` as an error and returns once the user has closed it;
  // a backend without a screen shows nothing.
  virtual void show_error(const std::string& title, const std::string& message) {
    (void)title;
    (void)message;
  }
};

}  // namespace framework
