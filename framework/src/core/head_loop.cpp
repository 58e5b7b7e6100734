#include "head_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "framework/media_server.hpp"

namespace framework {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstByte = 2s;                 // from the connection to its first byte
constexpr auto kHeadTime = 10s;                 // from the connection to its whole head
constexpr auto kDrainTime = 1s;                 // for what the peer still sends after its answer
constexpr std::size_t kDrainMost = 64u << 10;   // and how much of it
constexpr int kAcceptsPerRound = 16;
constexpr auto kAcceptPause = 100ms;            // out of descriptors, with none of ours to give up

}  // namespace

std::expected<std::unique_ptr<HeadLoop>, std::string> HeadLoop::make(int listener, int wake) {
  Fd handback(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (handback.fd < 0) return std::unexpected(std::string("media server: eventfd: ") + std::strerror(errno));
  return std::unique_ptr<HeadLoop>(new HeadLoop(listener, wake, std::move(handback)));
}

HeadLoop::HeadLoop(int listener, int wake, Fd handback)
    : listener_(listener), wake_(wake), handback_(std::move(handback)) {}

void HeadLoop::run() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    const bool listening = now >= listen_again_;
    auto wake_at = listening ? Clock::time_point::max() : listen_again_;
    fds.assign({{wake_, POLLIN, 0}, {handback_.fd, POLLIN, 0}, {listening ? listener_ : -1, POLLIN, 0}});
    for (const Held& h : held_) {
      fds.push_back({h.conn.fd, POLLIN, 0});
      wake_at = std::min(wake_at, h.deadline);
    }
    const int timeout = wake_at == Clock::time_point::max()
                            ? -1
                            : static_cast<int>(std::max<std::int64_t>(
                                  0, std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count()));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if (n > 0) {
      // What the held connections sent goes first, then newcomers: a client whose head has
      // come is read before a crowd of new connections could push it out.
      for (std::size_t i = 0; i < held_.size(); ++i)
        if (fds[3 + i].revents != 0) held_[i].answered ? drain(held_[i]) : read(held_[i]);
      std::erase_if(held_, [](const Held& h) { return h.conn.fd < 0; });
      if (fds[1].revents != 0) take_answered();
      if (fds[2].revents != 0) accept_some();
    }
    const auto later = Clock::now();
    // Silent past its first-byte deadline, slow past its head deadline, or lingering: closed
    // without a word.
    std::erase_if(held_, [&](const Held& h) { return h.deadline <= later; });
  }
}

// A complete or too long head goes to the workers; the connection leaves the loop.
void HeadLoop::read(Held& h) {
  char buf[2048];
  const ssize_t n = ::recv(h.conn.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return h.conn.reset();
  if (h.head.empty()) h.deadline = h.since + kHeadTime;
  const std::size_t from = h.head.size() < 3 ? 0 : h.head.size() - 3;
  h.head.append(buf, static_cast<std::size_t>(n));
  const auto end = h.head.find("\r\n\r\n", from);
  const bool complete = end != std::string::npos && end + 4 <= kLargestRequestHead;
  if (!complete && h.head.size() < kLargestRequestHead) return;
  if (complete) h.head.resize(end + 4);
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(Head{std::move(h.conn), std::move(h.head), complete});
  }
  ready_cv_.notify_one();
}

void HeadLoop::drain(Held& h) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(h.conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return h.conn.reset();
    h.drained += static_cast<std::size_t>(n);
    if (h.drained >= kDrainMost) return h.conn.reset();
  }
}

void HeadLoop::take_answered() {
  std::uint64_t count = 0;
  (void)!::read(handback_.fd, &count, sizeof count);
  std::vector<Fd> answered;
  {
    std::lock_guard lock(mutex_);
    answered.swap(answered_);
  }
  const auto now = Clock::now();
  for (Fd& conn : answered)
    if (make_room()) held_.push_back(Held{std::move(conn), now, now + kDrainTime, {}, true, 0});
}

void HeadLoop::accept_some() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    Fd conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.fd < 0) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      // Out of descriptors: give up the connection held longest, or stop listening a moment
      // rather than spin on a listener that stays readable.
      if (errno != EAGAIN && !drop_oldest()) listen_again_ = Clock::now() + kAcceptPause;
      return;
    }
    if (!make_room()) continue;  // every place holds a head waiting for a worker: refused
    const auto now = Clock::now();
    held_.push_back(Held{std::move(conn), now, now + kFirstByte, {}, false, 0});
  }
}

// Room for one more connection, dropping the one held longest when the loop is full.
// Dropping the oldest rather than refusing the newcomer: a crowd that keeps reconnecting
// would otherwise hold every place for good and shut the player out, while a player sends
// its head as soon as it connects and is read within a round or two, so pushing it out
// takes more connections, faster, than a round of the loop accepts.
bool HeadLoop::make_room() {
  while (held_.size() + queued() >= kMediaWaiting)
    if (!drop_oldest()) return false;
  return true;
}

bool HeadLoop::drop_oldest() {
  if (held_.empty()) return false;
  held_.erase(std::min_element(held_.begin(), held_.end(),
                               [](const Held& a, const Held& b) { return a.since < b.since; }));
  return true;
}

std::size_t HeadLoop::queued() {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::optional<HeadLoop::Head> HeadLoop::next() {
  std::unique_lock lock(mutex_);
  ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
  if (stopping_) return std::nullopt;
  Head head = std::move(ready_.front());
  ready_.pop_front();
  return head;
}

void HeadLoop::linger(Fd conn) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    answered_.push_back(std::move(conn));
  }
  const std::uint64_t one = 1;
  (void)!::write(handback_.fd, &one, sizeof one);
}

void HeadLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_cv_.notify_all();
}

}  // namespace framework
