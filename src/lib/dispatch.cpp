/*
 * Commands are stored by name, and each invocation is routed to the command it names. A
 * synchronous one runs on the calling thread before dispatch returns. An async one becomes a
 * runtime task, whose standard exceptions are reported and turned into a rejected reply.
 */
#include "lib/dispatch.hpp"

#include "framework/failure.hpp"

#include <fmt/format.h>


namespace dumvel::lib {

namespace detail {

std::string missing_state_text(const char* key, const std::string& command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     key, command);
}

}  // namespace detail

void CommandTable::add(Command command) {
  // The name is copied out first because the whole command is then moved. Adding a name again
  // replaces the earlier command.
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::set<std::string> CommandTable::names() const {
  std::set<std::string> out;
  for (const auto& [name, c] : commands_) out.insert(name);
  return out;
}

bool CommandTable::dispatch(App& app, Invocation& inv) const {
  const Command* command = find(inv.command);
  if (command == nullptr) return false;
  if (!command->async) {
    command->run(app, inv);
    return true;
  }
  // Nobody waits for the task and nothing cancels it; the answer goes out when it ends.
  App* a = &app;
  // The task owns a copy of the function and the moved invocation, but only points to the app,
  // which must outlive it.
  app.runtime().spawn([a, run = command->run, inv = std::move(inv)]() mutable {
    try {
      run(*a, inv);
    } catch (const std::exception& e) {
      framework::report_failure(inv.command.c_str(), e);
      inv.reply.reject(Json(std::string("internal error: ") + e.what()));
    }
  });
  return true;
}

}  // namespace dumvel::lib
