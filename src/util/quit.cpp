/*
 * Keeps one process-wide flag that request raises and clear lowers, and lets threads either poll
 * it or sleep until it rises.
 */
#include "util/quit.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dumvel::util::quit {
namespace {

struct Flag {
  std::atomic<bool> raised{false};
  std::mutex mutex;
  std::condition_variable changed;
};

Flag& flag() {
  // Never destroyed: threads left behind at exit may still ask.
  static Flag* f = new Flag;
  return *f;
}

}  // namespace

void request() {
  Flag& f = flag();
  {
    // Set under the mutex, or a waiter between its check and its sleep would miss the
    // notification.
    std::lock_guard lock(f.mutex);
    f.raised = true;
  }
  f.changed.notify_all();
}

void clear() {
  Flag& f = flag();
  std::lock_guard lock(f.mutex);
  f.raised = false;
}

bool requested() { return flag().raised.load(); }

bool wait_for(std::chrono::milliseconds d) {
  Flag& f = flag();
  std::unique_lock lock(f.mutex);
  return f.changed.wait_for(lock, d, [&] { return f.raised.load(); });
}

}  // namespace dumvel::util::quit
