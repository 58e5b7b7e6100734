// The process from its entry to the running event loop.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>

#include "framework/commands.hpp"

namespace dumvel {

struct RunOptions {
  // Headless: the stdio bridge on `in`/`out` instead of a desktop window.
  bool headless = false;
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  // Test-only commands joined to the table in-process.
  std::function<void(framework::CommandTable&)> extend_commands;
  // Test-only: sees the built app (headless runs) before its loop starts.
  std::function<void(framework::App&)> with_app;
  // Test-only: how long the system credential store may take to answer (users get 30 s).
  std::optional<std::chrono::milliseconds> keyring_timeout;
};

// Registers everything in its order, builds the app and runs the loop. Returns the exit code.
int run(const RunOptions& options);

}  // namespace dumvel
