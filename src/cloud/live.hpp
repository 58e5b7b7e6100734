// The application's own live channel (/live): while someone is signed in, one WebSocket
// whose events become "cloud-live-event" payloads or key syncs (live_event.hpp).
//
// A generation counter decides which loop runs: `start` and `stop` each raise it by one,
// and a loop started at generation g is current while the counter still reads g. A
// superseded loop ends at its next check: before a token step, after a connection, or at a
// connection's 15 s tick. The loops run detached on the runtime; when the application
// ends, its LiveState goes with its other states and takes every loop's waits and
// connection down with it, so the runtime's wait for its tasks at exit is short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/database.hpp"
#include "framework/app.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::cloud {

namespace live {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kFirstWait = 2s;
inline constexpr std::chrono::milliseconds kLongestWait = 30s;
inline constexpr std::chrono::milliseconds kTick = 15s;
// Resolving, connecting, TLS and the upgrade together: a black-holed connect is a failed
// attempt, not a loop stalled for ever.
inline constexpr std::chrono::milliseconds kOpening = 20s;

// How long the channel's spans really last; tests shrink them.
class Clock {
 public:
  enum class Span { back_off, tick, opening };
  virtual ~Clock() = default;
  virtual std::chrono::milliseconds real(Span, std::chrono::milliseconds nominal) const { return nominal; }
};

// At most one run per scope at a time and one mark behind it: further asks while a run
// is going only set the mark, so a flood of asks is at most two runs.
class Coalesced {
 public:
  // True when the caller is to start the run; otherwise the scope is marked.
  bool begin(const std::string& scope);
  // After a run: true when the scope was marked meanwhile (the mark is taken and the caller
  // runs once more), else the scope is free again.
  bool again(const std::string& scope);

 private:
  std::mutex mutex_;
  std::map<std::string, bool> running_;  // scope → marked
};

// What LiveState shares with every loop it started.
class Channel {
 public:
  explicit Channel(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // Never reset; only ever raised by one (wrapping).
  std::atomic<std::uint64_t> generation{0};

  // The organisations' key syncs, across the loops.
  Coalesced key_syncs;

  const Clock& clock() const { return *clock_; }
  // The next generation, for `start` and `stop`.
  std::uint64_t advance();
  bool current(std::uint64_t own) const { return !closed() && generation.load() == own; }
  bool closed() const;
  // A back-off wait of `real` time; false when the application ended meanwhile. A
  // superseded loop is woken at once: it would only end at the check that follows.
  bool wait(std::chrono::milliseconds real, std::uint64_t own);
  // Runs `f` unless the application has ended, holding the end off until `f` returns.
  template <class F>
  bool while_open(F&& f) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    f();
    return true;
  }
  // The application's end.
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool closed_ = false;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace live

// Managed state (start-up step 3). The application's registry is its only owner: when the
// registry goes at exit, every loop ends.
struct LiveState {
  explicit LiveState(std::shared_ptr<const live::Clock> clock = std::make_shared<live::Clock>())
      : channel(std::make_shared<live::Channel>(std::move(clock))) {}
  ~LiveState() { channel->close(); }
  LiveState(const LiveState&) = delete;
  LiveState& operator=(const LiveState&) = delete;

  std::shared_ptr<live::Channel> channel;
};

namespace live {

// What a loop holds of the application, taken when it starts: it never looks states up in
// a registry that may be going.
struct Handle {
  framework::App* app = nullptr;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<const vendrix_client::Client> client;
  std::shared_ptr<db::Database> db;

  // "cloud-live-event" to every window; dropped once the application has ended.
  void emit(const framework::Json& payload) const;
  // `task` on the runtime's blocking pool, detached; false once the application has ended.
  bool spawn_blocking(std::function<void()> task) const;
};

// A new generation and its loop, detached.
void start(framework::App& app);
// A new generation and no loop: a running one ends at its next check.
void stop(framework::App& app);

// The reconnecting loop of generation `own`.
void run(const Handle& app, std::uint64_t own);

// One connection: opens, reads until superseded (at a tick), closed, ended or broken, and
// drops it without a close frame. Success is an ordinary end; the error is the line's text.
std::expected<void, std::string> connect_and_stream(const Handle& app, const std::string& server,
                                                    const std::string& token, std::uint64_t own);

}  // namespace live
}  // namespace dumvel::cloud
