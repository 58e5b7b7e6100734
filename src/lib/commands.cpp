#include "lib/commands.hpp"

#include "handlers/tray.hpp"

namespace dumvel {

using lib::app;
using lib::arg;
using lib::async_command;
using lib::state;
using lib::sync_command;

lib::CommandTable command_table() {
  lib::CommandTable t;

  // Application shell
  t.add(sync_command("set_tray_tooltip", handlers::tray::set_tray_tooltip, app(), arg<std::string>("text")));
  t.add(sync_command("set_close_to_tray", handlers::tray::set_close_to_tray, state<handlers::tray::TrayState>("state"),
                     arg<bool>("enabled")));
  t.add(sync_command("app_quit", handlers::tray::app_quit, app()));

  return t;
}

}  // namespace dumvel
