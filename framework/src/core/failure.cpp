/*
 * Prints a caught exception to standard error and then passes it to the one process-wide hook, if
 * set.
 */
#include "framework/failure.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace framework {

namespace {
std::mutex hook_mutex;
std::shared_ptr<const FailureHook> hook;
}  // namespace

void set_failure_hook(FailureHook h) {
  std::lock_guard lock(hook_mutex);
  hook = std::make_shared<const FailureHook>(std::move(h));
}

void report_failure(const char* where, const std::exception& error) {
  std::fprintf(stderr, "%s failed: %s\n", where, error.what());
  std::shared_ptr<const FailureHook> h;
  {
    std::lock_guard lock(hook_mutex);
    // Copied so the hook runs without the lock and stays alive if replaced meanwhile.
    h = hook;
  }
  if (h && *h) (*h)(error);
}

}  // namespace framework
