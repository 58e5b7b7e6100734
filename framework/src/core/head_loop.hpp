// The media server's connections while no worker serves them, on one thread with one poll:
// it accepts them, reads each request head as its bytes come, hands complete heads to the
// workers, and after an answer reads what the peer still sends until it closes. Here a
// connection costs a descriptor and no thread, so clients that connect and say nothing, say
// it a byte at a time, or never close after their answer hold no worker. Each has a short
// deadline for its first byte and a longer one for its whole head; how many are held is
// bounded, and the one held longest makes way for a newcomer.
//
//   auto loop = HeadLoop::make(listener, wake);        // descriptors outlive it
//   std::thread([&] { (*loop)->run(); });              // until `wake` is readable
//   while (auto head = (*loop)->next()) { ...answer...; (*loop)->linger(std::move(head->conn)); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fd.hpp"

namespace framework {

class HeadLoop {
 public:
  struct Head {
    Fd conn;
    std::string text;  // up to and including its blank line; else the head was too long
    bool complete = false;
  };

  static std::expected<std::unique_ptr<HeadLoop>, std::string> make(int listener, int wake);

  // The loop, until `wake` is readable.
  void run();
  // For workers: the next head, or nullopt once the server stops.
  std::optional<Head> next();
  // For workers: takes back a connection whose whole answer went out and whose sending
  // side is shut, to read what the peer still sends until it closes (closing with unread
  // bytes would reset the connection and could lose the answer).
  void linger(Fd conn);
  // Ends every wait in next().
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Fd conn;
    Clock::time_point since;  // accepted, or answered
    Clock::time_point deadline;
    std::string head;
    bool answered = false;
    std::size_t drained = 0;
  };

  HeadLoop(int listener, int wake, Fd handback);
  void read(Held& h);
  void drain(Held& h);
  void take_answered();
  void accept_some();
  bool make_room();
  bool drop_oldest();
  std::size_t queued();

  const int listener_;
  const int wake_;
  Fd handback_;  // an eventfd: linger() has a connection for the loop
  std::vector<Held> held_;  // the loop thread's alone
  Clock::time_point listen_again_{};  // after running out of descriptors

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::deque<Head> ready_;
  std::vector<Fd> answered_;
  bool stopping_ = false;
};

}  // namespace framework
