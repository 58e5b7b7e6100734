/*
 * Stands in for a windowing system with a task queue and a map of window records, so an app can
 * run without a display. `run` calls `ready`, then executes posted tasks one at a time on its own
 * thread until an exit code is set. Window calls only read or change the records, and scripts are
 * stored rather than executed. One mutex guards the queue, the exit code and the windows; tasks,
 * page hooks, the sink and app events are called with it released, so they may call back in.
 */
#include "framework/headless.hpp"

namespace framework {

HeadlessBackend::HeadlessBackend(EventSink sink) : sink_(std::move(sink)) {}

int HeadlessBackend::run(std::function<void()> ready) {
  ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // Both conditions are stored state, so a post or exit made before this wait, even from
      // `ready`, is not lost.
      wake_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      // Exit is checked before the queue: tasks still waiting when the code is set are never run.
      if (exit_code_) return *exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// Both notify under the lock: once the loop sees the exit it returns, and its owner may
// destroy the backend, condition variable and all, right after the lock is released.
void HeadlessBackend::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_one();
}

void HeadlessBackend::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: `exit(3)` followed by `exit(0)` makes `run` return 3.
  if (!exit_code_) exit_code_ = code;
  wake_.notify_all();
}

std::expected<void, std::string> HeadlessBackend::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
  windows_[config.label] = HeadlessWindow{config, WindowStatus{config.visible, false, config.visible}};
  return {};
}

bool HeadlessBackend::window_op(const std::string& label, WindowOp op) {
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    auto& s = it->second.status;
    switch (op) {
      case WindowOp::Show: s.visible = true; break;
      case WindowOp::Hide: s.visible = false; s.focused = false; break;
      case WindowOp::Minimize: s.minimized = true; s.focused = false; break;
      case WindowOp::Unminimize: s.minimized = false; break;
      // Focusing a hidden window does not show it; it stays unfocused.
      case WindowOp::Focus: s.focused = s.visible; break;
      case WindowOp::Close: break;
    }
  }
  // Left until the lock is released because `destroy` takes it again. This path sends no
  // CloseRequested, so a handler cannot prevent it.
  if (op == WindowOp::Close) destroy(label);
  return true;
}

std::optional<WindowStatus> HeadlessBackend::window_status(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.status;
}

std::optional<WindowConfig> HeadlessBackend::window_config(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.config;
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

bool HeadlessBackend::evaluate_script(const std::string& label, const std::string& script) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.evaluated.push_back(script);
  return true;
}

bool HeadlessBackend::finish_load(const std::string& label, const std::string& url) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    // Copied so that it can be called after unlocking, even if the window is destroyed meanwhile.
    hook = it->second.config.on_page_loaded;
  }
  if (hook) hook(label, url);
  return true;
}

std::vector<std::string> HeadlessBackend::evaluated_scripts(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.evaluated;
}

bool HeadlessBackend::emit(const std::string& target, const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    // "*" passes even with no windows open, and reaches the sink as a single call.
    if (target != "*" && !windows_.contains(target)) return false;
  }
  if (sink_) sink_(target, event, payload);
  return true;
}

std::expected<void, std::string> HeadlessBackend::create_tray(const TrayConfig&) {
  return std::unexpected(std::string("no tray host in headless mode"));
}

std::expected<void, std::string> HeadlessBackend::set_tray_tooltip(const std::string&) {
  return std::unexpected(std::string("no tray in headless mode"));
}

void HeadlessBackend::request_close(const std::string& label) {
  if (!window_status(label)) return;
  WindowEvent event{label, WindowEventKind::CloseRequested};
  if (app_) app_->window_event(event);
  // If the handler has already destroyed the window, this finds nothing to erase and sends no
  // second Destroyed event.
  if (!event.close_prevented) destroy(label);
}

void HeadlessBackend::destroy(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return;
  }
  // The record is already gone here, so a handler asking for this window's status gets nullopt
  // unless the label has been reused.
  WindowEvent event{label, WindowEventKind::Destroyed};
  if (app_) app_->window_event(event);
}

}  // namespace framework
