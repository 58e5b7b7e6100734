/*
 * Builds an application from plugins, state and handlers, runs it on a backend's loop and decides
 * which page calls may go through. Builder gathers the parts; run_app puts them into an App, runs
 * the plugin setups in order and then enters the loop, whose start step creates the main window
 * and runs the setup function. Page calls enter through App::invoke, which checks the caller's
 * grants, taken from the context's capabilities, before any plugin or handler code runs. Until the
 * start step has set ready_, calls are refused. Window is a light handle, an app and a label, that
 * moves scripts and window operations to the loop thread.
 */
#include "framework/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "framework/failure.hpp"
#include "framework/process.hpp"
#include "util/quit.hpp"

namespace framework {

namespace {

bool label_matches(const std::string& pattern, const std::string& label) {
  if (pattern.ends_with('#')) {
    // A prefix followed by a number: "render-#" matches "render-12".
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    // The size check refuses the bare prefix: all_of is true for an empty range, so "render-"
    // would otherwise match "render-#". "render-1a" fails on its last character.
    if (!label.starts_with(prefix) || label.size() == prefix.size()) return false;
    return std::all_of(label.begin() + prefix.size(), label.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  }
  return pattern == label;
}

void reject_text(const Invocation& inv, const std::string& text) { inv.reply.reject(Json(text)); }

std::string acl_text(const std::string& command) { return "Command " + command + " not allowed by ACL"; }
std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

}  // namespace

// paths_ reads the identifier from context_, since the parameter has already been moved from;
// context_ must therefore stay declared before paths_. hardware_concurrency may report 0, so at
// least 4 workers are started, beside 16 threads for blocking work. The quit flag is process-wide
// and is cleared here so that this app starts with nothing stopped.
App::App(Context context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)),
      paths_(context_.identifier),
      backend_(std::move(backend)),
      runtime_(std::make_unique<Runtime>(std::max(4u, std::thread::hardware_concurrency()), 16)) {
  dumvel::util::quit::clear();
  states_.manage<AssetScope>(std::make_shared<AssetScope>());
}

App::~App() = default;

bool App::emit(const std::string& event, const Json& payload) { return backend_->emit("*", event, payload); }

bool App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  return backend_->emit(label, event, payload);
}

// The label is looked up only at this moment. The returned handle does not keep the window open,
// so it can outlive the window it names.
std::optional<Window> App::window(const std::string& label) {
  auto labels = backend_->window_labels();
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) return std::nullopt;
  return Window(*this, label);
}

std::expected<Window, std::string> App::create_window(const WindowConfig& config) {
  auto made = backend_->create_window(config);
  if (!made) return std::unexpected(made.error());
  return Window(*this, config.label);
}

void App::post(std::function<void()> task) { backend_->post(std::move(task)); }

bool App::on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

void App::exit(int code) {
  // The transfers in flight end now, not at their time limits: the runtime waits for them.
  dumvel::util::quit::request();
  // run_app looks for a requested exit after each plugin setup, so an exit asked for there returns
  // this code without the loop ever starting.
  exit_code_ = code;
  backend_->exit(code);
}

void App::restart() { restart_process(); }

// Builds the permission that grants or denies one plugin command, with underscores turned into
// dashes: plugin "fs", kind "allow" and command "read_file" give "fs:allow-read-file".
std::string command_permission(const std::string& plugin, const std::string& kind, const std::string& command) {
  std::string name = command;
  std::replace(name.begin(), name.end(), '_', '-');
  return plugin + ":" + kind + "-" + name;
}

std::vector<const std::string*> App::granted(const Caller& caller) const {
  std::vector<const std::string*> out;
  for (const auto& cap : context_.capabilities) {
    if (!cap.remote_pages && !caller.embedded_page) continue;
    if (!caller.embedded_page && cap.remote_page_allowed && !cap.remote_page_allowed(*this, caller)) continue;
    if (std::none_of(cap.windows.begin(), cap.windows.end(),
                     [&](const std::string& p) { return label_matches(p, caller.window); }))
      continue;
    for (const auto& perm : cap.permissions) out.push_back(&perm);
  }
  return out;
}

// A "plugin:" target must itself be among the granted permissions. Any other command is reached
// through a permission set: a granted permission names the set, and the set must contain the
// command. A permission without a set grants no such command.
bool App::allowed(const Caller& caller, const std::string& target) const {
  const bool plugin = target.starts_with("plugin:");
  for (const std::string* perm : granted(caller)) {
    if (plugin) {
      if (*perm == target) return true;
      continue;
    }
    auto set = context_.permission_sets.find(*perm);
    if (set != context_.permission_sets.end() && set->second.contains(target)) return true;
  }
  return false;
}

bool App::command_allowed(const Caller& caller, const Plugin& plugin, const std::string& command) const {
  const std::string allow = command_permission(plugin.name, "allow", command);
  const std::string deny = command_permission(plugin.name, "deny", command);
  bool allowed = false;
  // A deny wins wherever it stands in the list, so finding the allow does not end the search.
  for (const std::string* perm : granted(caller)) {
    if (*perm == deny) return false;
    if (*perm == allow) allowed = true;
  }
  return allowed;
}

// Routes one call and rejects it with a text when it is refused, unknown or fails with an
// exception. The grant is checked before the handler is called, and a handler that returns false
// has not taken the call, which is then answered as not found.
void App::invoke(Invocation inv) {
  if (!ready_) {
    // Only reachable if a backend delivers a call before the setup step finished.
    reject_text(inv, "application is not ready");
    return;
  }
  const std::string& name = inv.command;
  if (name.starts_with("plugin:")) {
    auto bar = name.find('|');
    // "plugin:" is 7 characters long. In "plugin:process|exit" the bar is at 14, so the name is
    // the 7 characters from 7, "process", and the command is "exit". Without a bar the rest is the
    // plugin name and the command is empty.
    std::string plugin_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string cmd = bar == std::string::npos ? std::string() : name.substr(bar + 1);
    auto it = std::find_if(plugins_.begin(), plugins_.end(), [&](const Plugin& p) { return p.name == plugin_name; });
    if (it != plugins_.end() && !it->commands.empty()) {
      // Declared commands are granted one by one; other names are simply not there.
      if (std::find(it->commands.begin(), it->commands.end(), cmd) == it->commands.end())
        return reject_text(inv, not_found_text(cmd));
      if (!command_allowed(inv.caller, *it, cmd)) return reject_text(inv, acl_text(name));
    } else if (!allowed(inv.caller, "plugin:" + plugin_name)) {
      return reject_text(inv, acl_text(name));
    }
    // Copied before the call because the handler receives inv by reference and may move it into a
    // task, as CommandTable::dispatch does; the catch below still needs a reply to answer with.
    Reply reply = inv.reply;
    try {
      if (it == plugins_.end() || !it->command || !it->command(*this, cmd, inv)) reject_text(inv, not_found_text(cmd));
    } catch (const std::exception& e) {
      report_failure(name.c_str(), e);
      reply.reject(Json(std::string("internal error: ") + e.what()));
    }
    return;
  }
  if (!allowed(inv.caller, name)) return reject_text(inv, acl_text(name));
  // A handler's programming error is caught at this edge so the call is still answered.
  Reply reply = inv.reply;
  try {
    if (!invoke_handler_ || !invoke_handler_(*this, inv)) reject_text(inv, not_found_text(name));
  } catch (const std::exception& e) {
    report_failure(name.c_str(), e);
    reply.reject(Json(std::string("internal error: ") + e.what()));
  }
}

// Keeps one handler for each label: a second registration replaces the first.
void App::on_window_event(const std::string& label, WindowEventHandler handler) {
  window_handlers_[label] = std::move(handler);
}

void App::window_event(WindowEvent& event) {
  if (auto it = window_handlers_.find(event.label); it != window_handlers_.end()) {
    // Copied out: the handler may register or drop handlers itself.
    WindowEventHandler own = it->second;
    // Erased before the handler is called, so that a handler it registers for the same label, for
    // a window created anew, is not dropped with the old one.
    if (event.kind == WindowEventKind::Destroyed) window_handlers_.erase(event.label);
    own(*this, event);
  }
  if (window_event_handler_) window_event_handler_(*this, event);
}

int App::run_loop(SetupFn setup) {
  backend_->attach(*this);
  return backend_->run([this, setup = std::move(setup)] {
    // Recorded first, because Window::op and Window::evaluate_script, which the setup function may
    // use, compare against it to choose between a direct call and a post.
    loop_thread_ = std::this_thread::get_id();
    if (auto made = backend_->create_window(context_.main_window); !made) {
      std::fprintf(stderr, "fatal: cannot create the main window: %s\n", made.error().c_str());
      exit(1);
      return;
    }
    if (setup) {
      if (auto done = setup(*this); !done) {
        std::fprintf(stderr, "fatal: setup failed: %s\n", done.error().c_str());
        exit(1);
        return;
      }
    }
    // Set only once the window and the setup have succeeded; after a failure, calls that still
    // arrive are refused while the loop ends.
    ready_ = true;
  });
}

std::optional<WindowStatus> Window::status() const { return app_->backend().window_status(label_); }

bool Window::emit(const std::string& event, const Json& payload) const { return app_->emit_to(label_, event, payload); }

void Window::evaluate_script(const std::string& script) const {
  if (app_->on_loop_thread()) {
    app_->backend().evaluate_script(label_, script);
    return;
  }
  // The task captures the app pointer and a copy of the label rather than this, since the Window
  // handle may be gone by the time the loop runs it.
  App* app = app_;
  app->post([app, label = label_, script] { app->backend().evaluate_script(label, script); });
}

void Window::op(WindowOp op) const {
  if (app_->on_loop_thread()) {
    app_->backend().window_op(label_, op);
    return;
  }
  App* app = app_;
  app->post([app, label = label_, op] { app->backend().window_op(label, op); });
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}

int Builder::run(Context context, std::unique_ptr<Backend> backend) {
  return run(std::move(context), std::move(backend), [](App&) {});
}

int Builder::run(Context context, std::unique_ptr<Backend> backend, const std::function<void(App&)>& with_app) {
  const int code = run_app(std::move(context), std::move(backend), with_app);
  // The app and every task of its runtime have ended: a later app of this process (tests run
  // one after another) starts with nothing stopped.
  dumvel::util::quit::clear();
  return code;
}

int Builder::run_app(Context context, std::unique_ptr<Backend> backend, const std::function<void(App&)>& with_app) {
  App app(std::move(context), std::move(backend));
  app.plugins_ = plugins_;
  app.invoke_handler_ = invoke_handler_;
  app.window_event_handler_ = window_event_handler_;
  // State comes first, then with_app, then the plugin setups, so a setup can already look up what
  // the builder registered.
  for (auto& add : pending_states_) add(app);
  with_app(app);
  for (auto& p : app.plugins_) {
    if (!p.setup) continue;
    if (auto done = p.setup(app); !done) {
      std::fprintf(stderr, "fatal: plugin %s failed: %s\n", p.name.c_str(), done.error().c_str());
      return 1;
    }
    // A setup can succeed and still have asked to exit, as when a second launch hands over to the
    // running instance. The remaining setups and the loop are then skipped.
    if (app.exit_requested()) return *app.exit_code_;
  }
  const int code = app.run_loop(setup_);
  // However the loop ended (the end of headless input, the last window), what is still in
  // flight stops before the app goes.
  dumvel::util::quit::request();
  return code;
}

}  // namespace framework
