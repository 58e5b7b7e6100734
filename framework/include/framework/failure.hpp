// Where programming errors caught at a thread's edge (a command, a task) are reported.
#pragma once

#include <exception>
#include <functional>

namespace framework {

using FailureHook = std::function<void(const std::exception&)>;

// Installed once at start-up (the crash reporter); callable from any thread afterwards.
void set_failure_hook(FailureHook hook);
// Prints the failure on standard error and hands it to the hook, if any.
void report_failure(const char* where, const std::exception& error);

}  // namespace framework
