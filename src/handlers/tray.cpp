#include "handlers/tray.hpp"

namespace dumvel::handlers::tray {

std::expected<void, std::string> set_tray_tooltip(framework::App& app, const std::string& text) {
  // Without a tray there is nothing to update, and that is not an error.
  auto state = app.try_state<TrayState>();
  if (!state || !state->available()) return {};
  return app.backend().set_tray_tooltip(text);
}

bool set_close_to_tray(TrayState& state, bool enabled) {
  state.set_close_to_tray(enabled);
  return state.available();
}

void app_quit(framework::App& app) { app.exit(0); }

}  // namespace dumvel::handlers::tray
