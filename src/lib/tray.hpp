// The tray icon, closing the main window, bringing it forward, and the quit protocol.
#pragma once

#include <expected>
#include <string>

#include "framework/app.hpp"

namespace dumvel::tray {

inline constexpr int kQuitGraceSeconds = 8;

std::expected<void, std::string> setup(framework::App& app);
void show_main(framework::App& app);
void on_window_event(framework::App& app, framework::WindowEvent& event);
void request_quit(framework::App& app);

}  // namespace dumvel::tray
