/*
 * Keeps a copy of the command line so the process can hand out its arguments or replace itself
 * with a fresh run of the same executable. remember_command_line has to run first; until then the
 * stored list is empty.
 */
#include "framework/process.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace framework {

namespace {
std::vector<std::string>& command_line() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void remember_command_line(int argc, char** argv) { command_line().assign(argv, argv + argc); }

std::vector<std::string> command_line_args() {
  const auto& all = command_line();
  return all.empty() ? std::vector<std::string>{} : std::vector<std::string>(all.begin() + 1, all.end());
}

void restart_process() {
  // execv discards the process image, and with it output still held in these buffers.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<char*> argv;
  // The pointers refer to the stored strings, which outlive the call.
  for (auto& a : command_line()) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  // Reached only on failure, since a successful execv does not return.
  std::perror("restart failed");
  exit_process(1);
}

void exit_process(int code) {
  // Not fflush(nullptr): a reader blocked on standard input holds its lock.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace framework
