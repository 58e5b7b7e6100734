// The tray's managed state and its three commands.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "framework/app.hpp"

namespace dumvel::handlers::tray {

// Two flags read and written from any thread; no operation changes both together.
class TrayState {
 public:
  void set_available(bool available) { available_ = available; }
  bool available() const { return available_; }
  void set_close_to_tray(bool enabled) { close_to_tray_ = enabled; }
  bool hides_on_close() const { return available_ && close_to_tray_; }

 private:
  std::atomic<bool> available_{false};
  std::atomic<bool> close_to_tray_{true};
};

std::expected<void, std::string> set_tray_tooltip(framework::App& app, const std::string& text);
bool set_close_to_tray(TrayState& state, bool enabled);
void app_quit(framework::App& app);

}  // namespace dumvel::handlers::tray
