/*
 * Holds commands by name and runs the one a call asks for, on the loop thread or on one of the
 * runtime's pools, as its run_on says.
 */
#include "framework/commands.hpp"

#include <fmt/format.h>

#include "framework/failure.hpp"

namespace framework {

namespace detail {

std::string missing_state_text(const char* key, const std::string& command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     key, command);
}

}  // namespace detail

void CommandTable::add(Command command) {
  // The name is copied out first because the command is moved in the same call. A later command of
  // the same name replaces the earlier one.
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

std::vector<std::string> CommandTable::names(Grant grant) const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_)
    if (c.grant == grant) out.push_back(name);
  return out;
}

bool CommandTable::dispatch(App& app, Invocation& inv) const {
  const Command* command = find(inv.command);
  // inv is still untouched here, so App::invoke can use it to answer "not found".
  if (command == nullptr) return false;
  if (command->run_on == RunOn::loop) {
    // An exception thrown here reaches the catch in App::invoke. A pool task runs outside that
    // call, so it needs its own catch below to get an answer out.
    command->run(app, inv);
    return true;
  }
  // Nobody waits for the task and nothing cancels it; the answer goes out when it ends.
  App* a = &app;
  auto task = [a, run = command->run, inv = std::move(inv)]() mutable {
    try {
      run(*a, inv);
    } catch (const std::exception& e) {
      report_failure(inv.command.c_str(), e);
      inv.reply.reject(Json(std::string("internal error: ") + e.what()));
    }
  };
  if (command->run_on == RunOn::blocking)
    app.runtime().spawn_blocking(std::move(task));
  else
    app.runtime().spawn(std::move(task));
  return true;
}

}  // namespace framework
