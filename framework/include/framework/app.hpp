// The application object handed to setup steps, plugins and commands, and its builder.
#pragma once

#include <atomic>
#include <cstdio>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "framework/asset_scope.hpp"
#include "framework/backend.hpp"
#include "framework/context.hpp"
#include "framework/invocation.hpp"
#include "framework/json.hpp"
#include "framework/paths.hpp"
#include "framework/process.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/window.hpp"

namespace framework {

class App;

// A plugin: a setup run in registration order while the app is built, and the
// commands addressed to it as "plugin:NAME|CMD".
struct Plugin {
  std::string name;
  std::function<std::expected<void, std::string>(App&)> setup;
  // Answers the command `cmd` (the part after '|') and returns true, or returns false
  // for a command it does not have.
  std::function<bool(App&, const std::string& cmd, Invocation&)> command;
  // Runs at document start in pages of the embedded front end, after the framework's own script.
  std::string page_script;
  // The commands the plugin declares. Each has its own "NAME:allow-CMD" and "NAME:deny-CMD"
  // permissions (see command_permission), deny winning; a command it does not declare is
  // not found. A plugin that declares none is granted whole, by "plugin:NAME".
  std::vector<std::string> commands;
};

// "vendrix:allow-sign-in" for ("vendrix", "allow", "sign_in"): underscores become hyphens.
std::string command_permission(const std::string& plugin, const std::string& kind, const std::string& command);

// Takes an application command; returns false to decline a name it does not know.
using InvokeHandler = std::function<bool(App&, Invocation&)>;
using SetupFn = std::function<std::expected<void, std::string>(App&)>;
using WindowEventHandler = std::function<void(App&, WindowEvent&)>;

// A window handle; operations are queued onto the loop thread when called elsewhere.
class Window {
 public:
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  void show() const { op(WindowOp::Show); }
  void hide() const { op(WindowOp::Hide); }
  void minimize() const { op(WindowOp::Minimize); }
  void unminimize() const { op(WindowOp::Unminimize); }
  void set_focus() const { op(WindowOp::Focus); }
  void close() const { op(WindowOp::Close); }
  // Runs `script` in the window's page (see Backend::evaluate_script).
  void evaluate_script(const std::string& script) const;
  std::optional<WindowStatus> status() const;
  bool emit(const std::string& event, const Json& payload) const;

 private:
  void op(WindowOp op) const;
  App* app_;
  std::string label_;
};

class App {
 public:
  App(Context context, std::unique_ptr<Backend> backend);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return context_; }
  const Paths& paths() const { return paths_; }
  Backend& backend() { return *backend_; }
  Runtime& runtime() { return *runtime_; }

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states_.manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states_.try_get<T>();
  }
  // Framework code's lookup: a type that was never registered ends the process.
  template <class T>
  T& state() const {
    auto value = states_.try_get<T>();
    if (!value) missing_state(typeid(T).name());
    return *value;
  }

  // The files the "asset:" protocol may serve; also a managed state, so tests can keep it.
  AssetScope& asset_scope() const { return state<AssetScope>(); }

  bool emit(const std::string& event, const Json& payload);
  bool emit_to(const std::string& label, const std::string& event, const Json& payload);

  std::optional<Window> window(const std::string& label);
  // Loop thread only.
  std::expected<Window, std::string> create_window(const WindowConfig& config);
  // A handler for the events of window `label` alone, run before the application's own;
  // it is dropped after the window's Destroyed event. Loop thread only.
  void on_window_event(const std::string& label, WindowEventHandler handler);

  void post(std::function<void()> task);
  bool on_loop_thread() const;
  void exit(int code);
  void restart();
  bool exit_requested() const { return exit_code_.has_value(); }

  // Entries for backends, on the loop thread.
  void invoke(Invocation invocation);
  void window_event(WindowEvent& event);

  // The registered plugins, in registration order.
  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Whether the calling window and page may call `command` ("plugin:NAME" for plugins).
  bool allowed(const Caller& caller, const std::string& permission_target) const;
  // Whether the caller holds the command's allow permission and not its deny permission.
  bool command_allowed(const Caller& caller, const Plugin& plugin, const std::string& command) const;

 private:
  friend class Builder;
  int run_loop(SetupFn setup);
  // The permissions of every capability that applies to the caller.
  std::vector<const std::string*> granted(const Caller& caller) const;

  Context context_;
  Paths paths_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Runtime> runtime_;
  StateRegistry states_;
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  std::map<std::string, WindowEventHandler> window_handlers_;  // by label, loop thread
  std::atomic<bool> ready_{false};
  std::optional<int> exit_code_;
  std::thread::id loop_thread_;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupFn setup);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    pending_states_.push_back([value](App& app) { app.manage<T>(value); });
    return *this;
  }
  // Builds the app, runs the plugins' setups in registration order, then the event loop:
  // the main window is created and the setup step runs before any invocation is handled.
  // Returns the exit code.
  int run(Context context, std::unique_ptr<Backend> backend);
  // The same, but hands back the built app to `with_app` first (tests keep a pointer to it).
  int run(Context context, std::unique_ptr<Backend> backend, const std::function<void(App&)>& with_app);

 private:
  int run_app(Context context, std::unique_ptr<Backend> backend, const std::function<void(App&)>& with_app);
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(App&)>> pending_states_;
  SetupFn setup_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
};


}  // namespace framework
