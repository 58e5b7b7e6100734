#include "framework/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace framework {

namespace {

// Enough for the crash handler: it takes a backtrace and writes to a pipe.
constexpr std::size_t kStackBytes = 64 * 1024;

class SignalStack {
 public:
  SignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto least = static_cast<std::size_t>(std::max(::sysconf(_SC_MINSIGSTKSZ), 0L));
    size_ = (std::max(kStackBytes, 4 * least) + page_ - 1) / page_ * page_;
    void* mapped = ::mmap(nullptr, page_ + size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    // A guard page below the stack: a handler that overruns it faults instead of writing over memory.
    ::mprotect(mapped, page_, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(mapped) + page_;
    ss.ss_size = size_;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(mapped, page_ + size_);
      return;
    }
    base_ = mapped;
  }
  ~SignalStack() {
    if (base_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(base_, page_ + size_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* base_ = nullptr;
  std::size_t page_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

void ensure_signal_stack() { thread_local SignalStack stack; }

}  // namespace framework
