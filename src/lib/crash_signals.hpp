// Reports of the back end's own failures: fatal signals, std::terminate and exceptions
// caught at a thread's edge, sent through the client made current while reporting is on.
#pragma once

#include <exception>
#include <memory>

#include "lib/crash_sender.hpp"

namespace dumvel::crash {

// Makes `client` the one failures go to, installing the handlers on first use.
void make_current(const std::shared_ptr<Client>& client);
// Stops sending failures to `client` when it is still the current one.
void release_current(const Client* client);

// A programming error caught at a thread's edge (a command, a task): sent like an uncaught
// one while reporting is on; the program carries on. Does nothing while reporting is off.
void report_exception(const std::exception& error);

}  // namespace dumvel::crash
