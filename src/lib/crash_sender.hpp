// The sender: the error-tracking service's address, and the client that fills events in
// and posts them, queued on its own thread or at once when the process is about to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/crash_scrub.hpp"

namespace dumvel::crash {

inline constexpr int kMaxFrames = 64;

// A mangled name readable, or the name as it is.
std::string demangle(const char* name);
// Stack frames in the service's form, oldest first, leaving out the `skip` newest.
framework::Json frames_of(void* const* addresses, int count, int skip);
// This thread's stack, leaving out the `skip` newest frames.
framework::Json current_stack(int skip);

// The service address: scheme://KEY@HOST[:PORT]/[PREFIX/]PROJECT.
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with the port when one is given
  std::string prefix;
  std::string project;

  static std::optional<Dsn> parse(std::string_view address);
  std::string envelope_url() const;
  std::string auth_header() const;
};

struct ClientOptions {
  std::string release;
  std::string environment;
  // For one delivery, and again for flushing the queue on shutdown.
  std::chrono::milliseconds timeout{5000};
};

// Fills an event in (identifier, time, release, environment, contexts, a stack trace for
// events that carry none), passes it through scrub_event and posts it to the service.
class Client {
 public:
  Client(Dsn dsn, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the event for the sending thread; answers its identifier.
  std::string capture(Event event);
  // Sends on this thread and waits for the answer (used when the process is about to end).
  std::string capture_now(Event event);
  // Sends what is queued, then stops the sending thread. Later captures are dropped.
  void shutdown();

 private:
  std::string prepare(Event& event) const;
  void deliver(const Event& event) const;
  void send_loop();

  Dsn dsn_;
  ClientOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> queue_;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace dumvel::crash
