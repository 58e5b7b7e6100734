// Process-level exits and restarts.
#pragma once

#include <string>
#include <vector>

namespace framework {

// Remembers the command line so that a restart can run the program again.
void remember_command_line(int argc, char** argv);
// The remembered arguments, without the program name.
std::vector<std::string> command_line_args();

// Replaces the process with a fresh run of the same program and arguments.
[[noreturn]] void restart_process();

// Ends the process with `code` without running static destructors, after flushing
// standard output and error: other threads may still be running.
[[noreturn]] void exit_process(int code);

}  // namespace framework
