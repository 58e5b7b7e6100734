// One live WebSocket of the fake service (the service client's at /v1/live, the
// application's own at /live): what each connection asked and did, and what the test makes
// the service do (push frames, ping, close, drop, refuse, delay, never answer).
// The socket side (fake_io.cpp) calls the hooks at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class FakeLive {
 public:
  struct Connection {
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string user;                             // the bearer's user ("" for none)
    int status = 0;                               // 101, the refusal, or 0 when never answered
    int pings = 0;
    int pongs = 0;
    std::optional<std::size_t> close_payload;     // the client's close frame: its payload length
    bool gone = false;                            // the socket has ended
  };

  // ---- what the service does ---------------------------------------------------------
  // The next `count` upgrades are answered 401 whatever the bearer.
  void refuse(int count);
  // Waits this long before answering an upgrade.
  void set_upgrade_delay(std::chrono::milliseconds delay);
  // Sends a close frame right after each upgrade.
  void set_close_on_accept(bool close);
  // Leaves every upgrade from now on unanswered, its socket open (a black hole).
  void set_never_answer(bool never);
  // To the newest connection, once this side has opened it (waited for up to 5 s):
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_ping(const std::string& payload = {});
  void send_close();
  void drop();  // the TCP connection, without a close frame
  // A text frame to every open connection of `user`, as the service tells its owners.
  void send_to_user(const std::string& user, const std::string& text);

  // ---- what happened -------------------------------------------------------------------
  std::vector<Connection> connections() const;
  // Waits until `pred` holds over the connections; false on timeout.
  bool wait(const std::function<bool(const std::vector<Connection>&)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The connections upgraded and not yet gone.
  std::vector<Connection> open_connections() const;
  // When each upgrade request arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

  // ---- hooks of the socket side ------------------------------------------------------
  enum class Kind { text, binary, ping, close, drop };
  struct Command {
    Kind kind;
    std::string payload;
  };
  using Sink = std::function<void(Command)>;
  struct Decision {
    int status = 101;
    std::chrono::milliseconds delay{0};
    bool close_at_once = false;
    bool never = false;  // leave the upgrade unanswered
  };
  // A new upgrade request of `user` ("" when its bearer is not valid). Returns its index
  // and what to answer.
  std::pair<std::size_t, Decision> arrived(std::string target, std::map<std::string, std::string> headers,
                                           std::string user);
  void opened(std::size_t index, Sink sink);
  void pinged(std::size_t index);
  void ponged(std::size_t index);
  void client_closed(std::size_t index, std::size_t payload);
  void ended(std::size_t index);

 private:
  void to_newest(Command command);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::map<std::size_t, Sink> sinks_;
  int refuse_ = 0;
  std::chrono::milliseconds delay_{0};
  bool close_on_accept_ = false;
  bool never_answer_ = false;
};

}  // namespace test_support
