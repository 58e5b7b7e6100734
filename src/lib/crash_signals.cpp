#include "lib/crash_signals.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "framework/failure.hpp"
#include "framework/runtime.hpp"
#include "framework/signal_stack.hpp"

namespace dumvel::crash {

using framework::Json;

namespace {

// The client that failures go to; null while reporting is off. The signal handler reads
// only the flag, which is lock-free.
std::atomic<std::shared_ptr<Client>> g_current;
std::atomic<bool> g_reporting{false};

// 0: no failure yet; 1: a failure is being reported; 2: reported (or given up).
std::atomic<int> g_crash_state{0};
std::atomic<int> g_note_write{-1};
std::atomic<int> g_ack_read{-1};
constexpr int kFatalWaitMs = 8000;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
std::mutex g_install_mutex;
pid_t g_watcher_pid = 0;

// What the signal handler can say without allocating: the signal and the raw stack.
struct CrashNote {
  int signal;
  int count;
  void* frames[kMaxFrames];
};

Event signal_event(const CrashNote& note) {
  const char* abbrev = sigabbrev_np(note.signal);
  const std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : fmt::format("signal {}", note.signal);
  const char* description = sigdescr_np(note.signal);
  Json mechanism{{"type", "signalhandler"},
                 {"handled", false},
                 {"meta", Json{{"signal", Json{{"number", note.signal}, {"name", name}}}}}};
  // Frame 0 is the handler itself.
  Json ex{{"type", name},
          {"value", description != nullptr ? description : name},
          {"mechanism", mechanism},
          {"stacktrace", Json{{"frames", frames_of(note.frames, note.count, 1)}}}};
  return Event{{"level", "fatal"}, {"exception", Json{{"values", Json::array({ex})}}}};
}

Event terminate_event() {
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    type = demangle(t->name());
    value.clear();
    try {
      throw;
    } catch (const std::exception& e) {
      value = e.what();
    } catch (...) {
    }
  }
  Json ex{{"type", type},
          {"value", value},
          {"mechanism", Json{{"type", "terminate"}, {"handled", false}}},
          {"stacktrace", Json{{"frames", current_stack(2)}}}};
  return Event{{"level", "fatal"}, {"exception", Json{{"values", Json::array({ex})}}}};
}

void on_terminate() {
  int expected = 0;
  if (g_crash_state.compare_exchange_strong(expected, 1)) {
    if (auto client = g_current.load()) {
      try {
        client->capture_now(terminate_event());
      } catch (...) {
      }
    }
    g_crash_state = 2;
  }
  (g_previous_terminate != nullptr ? g_previous_terminate : std::abort)();
}

void wait_ms(int ms) { ::poll(nullptr, 0, ms); }

// Async-signal-safe: hands the note to the watcher thread over a pipe and waits, bounded,
// for its answer; then the signal goes where it went before.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  int expected = 0;
  if (g_crash_state.compare_exchange_strong(expected, 1)) {
    const int note_fd = g_note_write.load();
    const int ack_fd = g_ack_read.load();
    if (g_reporting.load() && note_fd >= 0 && ack_fd >= 0) {
      CrashNote note{};
      note.signal = sig;
      note.count = backtrace(note.frames, kMaxFrames);
      if (::write(note_fd, &note, sizeof note) == static_cast<ssize_t>(sizeof note)) {
        pollfd p{ack_fd, POLLIN, 0};
        ::poll(&p, 1, kFatalWaitMs);
      }
    }
    g_crash_state = 2;
  } else {
    // Another thread is reporting its failure: give it the time to finish.
    for (int waited = 0; g_crash_state.load() == 1 && waited < kFatalWaitMs; waited += 50) wait_ms(50);
  }
  ::sigaction(sig, &g_previous[sig], nullptr);
  errno = saved_errno;
  ::raise(sig);
}

void watch(int note_fd, int ack_fd) {
  framework::set_current_thread_name("crash");
  for (;;) {
    CrashNote note{};
    ssize_t n = ::read(note_fd, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (n == static_cast<ssize_t>(sizeof note)) {
      if (auto client = g_current.load()) {
        try {
          client->capture_now(signal_event(note));
        } catch (...) {
        }
      }
    }
    const char done = 1;
    [[maybe_unused]] auto w = ::write(ack_fd, &done, 1);
  }
}

// The watcher thread of this process (a forked child starts its own, with fresh pipes).
void ensure_watcher_locked() {
  if (g_watcher_pid == ::getpid()) return;
  int notes[2];
  int acks[2];
  if (::pipe2(notes, O_CLOEXEC) != 0) return;
  if (::pipe2(acks, O_CLOEXEC) != 0) {
    ::close(notes[0]);
    ::close(notes[1]);
    return;
  }
  try {
    // Lives as long as the process: it sleeps in read() until a signal handler writes.
    std::thread(watch, notes[0], acks[1]).detach();
  } catch (const std::system_error&) {
    for (int fd : {notes[0], notes[1], acks[0], acks[1]}) ::close(fd);
    return;
  }
  g_note_write = notes[1];
  g_ack_read = acks[0];
  g_watcher_pid = ::getpid();
}

void install_failure_handlers() {
  std::lock_guard lock(g_install_mutex);
  static bool installed = false;
  ensure_watcher_locked();
  if (installed) return;
  installed = true;
  // backtrace() loads its unwinder on first use; do that here, not in a signal handler.
  void* warm[1];
  backtrace(warm, 1);
  framework::ensure_signal_stack();
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  // Errors the framework catches at a command's or task's edge are reported too.
  framework::set_failure_hook([](const std::exception& e) { report_exception(e); });
}

}  // namespace

void make_current(const std::shared_ptr<Client>& client) {
  install_failure_handlers();
  g_current.store(client);
  g_reporting = true;
}

void release_current(const Client* client) {
  auto current = g_current.load();
  if (current.get() == client && g_current.compare_exchange_strong(current, nullptr)) g_reporting = false;
}

void report_exception(const std::exception& error) {
  auto client = g_current.load();
  if (!client) return;
  Json ex{{"type", demangle(typeid(error).name())},
          {"value", error.what()},
          {"mechanism", Json{{"type", "caught"}, {"handled", true}}},
          {"stacktrace", Json{{"frames", current_stack(1)}}}};
  client->capture(Event{{"level", "error"}, {"exception", Json{{"values", Json::array({ex})}}}});
}

}  // namespace dumvel::crash
