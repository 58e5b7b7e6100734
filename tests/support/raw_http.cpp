/*
 * Speaks to a loopback server over plain POSIX sockets, so that tests decide exactly which bytes
 * go out and see what comes back. One path sends a request, gathers the answer into a string until
 * the server closes, and leaves it to small text helpers to cut out status and body. The other
 * opens a crowd of non-blocking connections and keeps them open, with a background thread feeding
 * some of them. A descriptor of -1 stands for a connection that failed, and sends and closes skip
 * it.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace test_support {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd) {
  std::string out;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 200 ms at a time, so that a silent server still brings control back to the
    // deadline check.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both end the read
    // and keep what has come so far.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string raw_http(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string answer;
  // The sending side stays open afterwards, so a server that keeps the connection alive costs the
  // full 10 s. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
  // would end the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

int raw_status(const std::string& answer) {
  // "HTTP/1.1 " takes nine characters, so the code is at 9 to 11 and the answer needs at least 12.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string raw_body(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

namespace {

// Connects without waiting: a server that does not accept leaves the connection pending
// in the system, where the kernel keeps trying it, as a crowd of clients would.
int connect_at_once(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until connection `fd` is made, or `deadline` has passed.
void await_connected(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    // Any result but a timeout ends the wait, a refused connection included; less than a whole
    // millisecond left counts as none.
    if (fd < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 0) return;
  }
}

}  // namespace

Loiterers::Loiterers(int port, int idle, int trickling, std::chrono::milliseconds pace) {
  // One after another, each made before the next while the second lasts: the server
  // meets them in this order.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; i < idle + trickling; ++i) {
    fds_.push_back(connect_at_once(port));
    await_connected(fds_.back(), deadline);
  }
  if (trickling == 0) return;
  // The thread works on its own copy of the last `trickling` descriptors; the idle ones before
  // them are never written to.
  const std::vector<int> slow(fds_.end() - trickling, fds_.end());
  trickle_ = std::jthread([slow, pace](std::stop_token stop) {
    // No empty line ends this head, and starting over after its last line break makes none either,
    // so the request stays unfinished however long it runs.
    constexpr std::string_view kHead = "GET /0123456789abcdef0123456789abcdef/x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t at = 0; !stop.stop_requested(); at = (at + 1) % kHead.size()) {
      // A byte that a connection cannot take at once is dropped, so one stalled connection does
      // not hold up the others.
      for (int fd : slow)
        if (fd >= 0) (void)::send(fd, kHead.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(pace);
    }
  });
}

Loiterers::~Loiterers() {
  trickle_ = {};  // stopped and joined before its connections close
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

bool Loiterers::closed_by_peer(int fd) {
  char buf[256];
  for (;;) {
    // The end of the stream shows only after pending bytes are read, so they are thrown away here
    // and lost to later readers.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;  // an answer before the end
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

}  // namespace test_support
