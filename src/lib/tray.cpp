/*
 * Tray actions and the main window's close request end in showing, hiding or quitting. Quitting is
 * a handshake: the page is asked first, and a timer ends the process if it does not finish.
 */
#include "lib/tray.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "framework/runtime.hpp"
#include "handlers/tray.hpp"
#include "lib/context.hpp"

namespace dumvel::tray {

using framework::App;

std::expected<void, std::string> setup(App& app) {
  framework::TrayConfig config;
  config.tooltip = kProductName;
  config.items = {{"open", "Открыть Dumvel"}, {"calendar", "Календарь"}, {"quit", "Выход"}};
  // The callbacks outlive this call and hold a bare pointer, so the app must outlive the tray.
  App* a = &app;
  config.on_item = [a](const std::string& id) {
    if (id == "open") {
      show_main(*a);
    } else if (id == "calendar") {
      show_main(*a);
      a->emit_to(kMainWindow, "tray-navigate", framework::Json("calendar"));
    } else if (id == "quit") {
      request_quit(*a);
    }
  };
  config.on_click = [a] { show_main(*a); };
  return app.backend().create_tray(config);
}

void show_main(App& app) {
  auto main = app.window(kMainWindow);
  if (!main) return;
  main->unminimize();
  main->show();
  main->set_focus();
}

void on_window_event(App& app, framework::WindowEvent& event) {
  if (event.label != kMainWindow || event.kind != framework::WindowEventKind::CloseRequested) return;
  // Closing is stopped in both cases: hiding keeps the window for later, and quitting needs its
  // page to receive the request.
  event.prevent_close();
  auto state = app.try_state<handlers::tray::TrayState>();
  if (state && state->hides_on_close()) {
    if (auto main = app.window(kMainWindow)) main->hide();
    return;
  }
  request_quit(app);
}

void request_quit(App& app) {
  // If the event cannot be delivered, no page can save or answer, so the exit is immediate.
  if (!app.emit_to(kMainWindow, "quit-requested", framework::Json(nullptr))) {
    app.exit(0);
    return;
  }
  // The front end gets a grace period to save its work and call app_quit. The fallback
  // ends the process without static destructors: other threads may still be running.
  std::thread([] {
    framework::set_current_thread_name("quit-grace");
    // Nothing cancels this timer, and each request starts another: with requests at 0 and 5
    // seconds, the first still ends the process at 8.
    std::this_thread::sleep_for(std::chrono::seconds(kQuitGraceSeconds));
    framework::exit_process(0);
  }).detach();
}

}  // namespace dumvel::tray
