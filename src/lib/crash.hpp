// Opt-in error reports: the reporter behind the three crash commands, the scrubbing that
// every event passes before it leaves, a small client for the error-tracking service, and
// reports of the back end's own failures (uncaught exceptions, fatal signals).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "framework/json.hpp"

namespace dumvel::crash {

using Event = framework::Json;

inline constexpr const char* kMarkerFileName = "crash-reports";
inline constexpr const char* kEnvironment = "production";

// The address built into this program ("" when reporting is off for the build).
std::string builtin_address();
// "dumvel@<version>".
std::string release();

// The eight rules, in order, over `text` (made valid UTF-8 first).
std::string scrub(std::string_view text);
// Drops user, server name, request and breadcrumbs; scrubs the message, exception values
// and string extras; strips absolute paths from stack frames. Never drops the event.
Event scrub_event(Event event);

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

class CrashReporter {
 public:
  // A blank address counts as none. Reporting starts at once when the marker file exists.
  CrashReporter(std::optional<std::string> address, std::optional<std::filesystem::path> marker);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Switches reporting on or off and keeps the marker file in step; answers whether an
  // address is configured.
  bool set_enabled(bool on);
  bool active() const;
  // The active client, or null.
  std::shared_ptr<Client> client() const;

 private:
  void drop_client_locked();

  std::optional<std::string> address_;
  std::optional<std::filesystem::path> marker_;
  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
};

// A programming error caught at a thread's edge (a command, a task): sent like an uncaught
// one while reporting is on; the program carries on. Does nothing while reporting is off.
void report_exception(const std::exception& error);

// The command bodies.
bool crash_report(CrashReporter& reporter, const std::string& kind, const std::string& message,
                  const std::optional<std::string>& stack);
std::optional<std::string> crash_feedback(CrashReporter& reporter, const std::string& text,
                                          const std::string& contact);
bool crash_set_enabled(CrashReporter& reporter, bool enabled);

}  // namespace dumvel::crash
