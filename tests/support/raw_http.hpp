// Requests written byte for byte to a loopback server, as a hostile or careless client
// would send them, and the answer read raw until the server closes.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A connection to 127.0.0.1:`port`, or -1. The caller closes it.
int connect_loopback(int port);
// Everything the peer sends until it closes, or what came within 10 s.
std::string read_until_closed(int fd);
// Sends `request` on a new connection and returns the whole answer.
std::string raw_http(int port, const std::string& request);
// The status code of a raw answer ("HTTP/1.1 206 ..." -> 206), 0 for none.
int raw_status(const std::string& answer);
// What follows the head of a raw answer.
std::string raw_body(const std::string& answer);

// A hostile local client that holds a server's connections without ever finishing a
// request: `idle` connections that say nothing, and `trickling` ones that send a request
// head one byte every `pace`. It opens them in order, waiting at most a second in all for
// them to be made; all are closed when it is dropped.
class Loiterers {
 public:
  Loiterers(int port, int idle, int trickling, std::chrono::milliseconds pace = std::chrono::milliseconds(100));
  ~Loiterers();
  Loiterers(const Loiterers&) = delete;
  Loiterers& operator=(const Loiterers&) = delete;

  // The connections opened, idle ones first, in the order they were made (-1: refused).
  const std::vector<int>& fds() const { return fds_; }
  // Whether the server has closed connection `fd` (its end of the stream has arrived).
  static bool closed_by_peer(int fd);

 private:
  std::vector<int> fds_;
  std::jthread trickle_;
};

}  // namespace test_support
