// The service's live channel: one WebSocket at /v1/live held open on a thread of its own,
// every JSON text message handed to one callback, idle links kept alive with pings, lost
// links retried with growing waits. Nothing here names a WebSocket type: the socket work
// lives in one translation unit (live_socket.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "vendrix_client/error.hpp"
#include "vendrix_client/json.hpp"

namespace vendrix_client::client {
class Client;
}

namespace vendrix_client::live {

using namespace std::chrono_literals;

// A connection was opened.
struct Connected {
  bool operator==(const Connected&) const = default;
};
// A text message holding valid JSON, any JSON value.
struct Event {
  json::Value value;
  bool operator==(const Event&) const = default;
};
// An attempt failed or an open connection was lost; another attempt follows.
struct Disconnected {
  std::string reason;
  bool operator==(const Disconnected&) const = default;
};
// No usable sign-in: the channel has stopped for good.
struct Ended {
  bool operator==(const Ended&) const = default;
};
using LiveEvent = std::variant<Connected, Event, Disconnected, Ended>;

// Called on the channel's thread, one call at a time, never after the channel has stopped.
using Callback = std::function<void(LiveEvent)>;

// The channel's times; tests shorten them.
struct Timing {
  std::chrono::milliseconds connect{10'000};  // resolve, TCP, TLS and upgrade together
  std::chrono::milliseconds read{500};        // one receive once open; bounds how long a stop goes unseen
  std::chrono::milliseconds ping{25'000};     // since the last ping or the opening
  std::chrono::milliseconds first_wait{1'000};
  std::chrono::milliseconds longest_wait{30'000};
  std::chrono::milliseconds poll{100};        // the stop flag while waiting
  std::chrono::milliseconds settled{30'000};  // a connection open this long resets the waits
};

// The handle of one running channel. Stopping, or destroying the handle, sets the flag
// and waits for the thread; once either returns the callback is never called again.
class Live {
 public:
  Live() = default;
  Live(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  Live(Live&&) noexcept = default;
  Live& operator=(Live&& other) noexcept;
  ~Live() { stop(); }

  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// One open WebSocket connection; owns its socket.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // What one receive brought.
  struct Text {
    std::string text;
  };
  struct Other {};    // a binary frame
  struct Timeout {};  // nothing within the read time; the receive stays pending
  struct Closed {};   // the service sent a close frame
  struct Failed {
    std::string description;
  };
  using Received = std::variant<Text, Other, Timeout, Closed, Failed>;

  Received receive(std::chrono::milliseconds limit);
  // A ping with an empty payload; false when it could not be sent.
  bool ping(std::chrono::milliseconds limit);
  // A close frame without payload when the connection is still open from this side, then
  // the socket is dropped; failures are ignored.
  void close(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// What one text frame from the service tells: any valid JSON is an event (repeated keys
// folded, the last value winning); anything else is nothing, and the link stays.
std::optional<Event> read_frame(std::string_view text);

// The percent-encoding of query values (the path-segment rule of the transport).
std::string encode(std::string_view text);

// One connection attempt. A refused upgrade (401) is `session_expired`.
std::expected<Connection, Error> connect(const client::Client& client, std::string_view device, std::string_view name,
                                         const Timing& timing = {});

// The channel's whole work; returns when it ends or the flag is set.
void run(const client::Client& client, const std::string& device, const std::string& name,
         const std::atomic<bool>& stop, const Callback& callback, const Timing& timing = {});

}  // namespace vendrix_client::live

namespace vendrix_client {
using live::Live;
using live::LiveEvent;
}  // namespace vendrix_client
