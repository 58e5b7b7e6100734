// A process-wide setting that start-up or a test replaces while other threads read it:
// readers get a copy, so a replacement never changes a value in use.
#pragma once

#include <mutex>
#include <utility>

namespace dumvel::util {

template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace dumvel::util
