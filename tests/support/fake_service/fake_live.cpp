/*
 * Keeps the record of one live WebSocket route and passes the test's orders to its connections.
 * The socket side reports each upgrade through `arrived`, which decides the answer, then registers
 * a sink through `opened` and finishes with `ended`. Each of these changes wakes the waiting test
 * threads, and one mutex guards all state. A connection's index is its position in `connections_`,
 * where entries are never removed, so an index stays valid after the connection has gone.
 */
#include "support/fake_service/fake_live.hpp"

namespace test_support {

void FakeLive::refuse(int count) {
  std::lock_guard lock(mutex_);
  refuse_ = count;
}

void FakeLive::set_upgrade_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void FakeLive::set_close_on_accept(bool close) {
  std::lock_guard lock(mutex_);
  close_on_accept_ = close;
}

void FakeLive::set_never_answer(bool never) {
  std::lock_guard lock(mutex_);
  never_answer_ = never;
}

void FakeLive::send_text(const std::string& text) { to_newest({Kind::text, text}); }
void FakeLive::send_binary(const std::string& bytes) { to_newest({Kind::binary, bytes}); }
void FakeLive::send_ping(const std::string& payload) { to_newest({Kind::ping, payload}); }
void FakeLive::send_close() { to_newest({Kind::close, {}}); }
void FakeLive::drop() { to_newest({Kind::drop, {}}); }

void FakeLive::to_newest(Command command) {
  Sink sink;
  {
    // The client may see the upgrade before this side has finished accepting it: wait
    // for the newest connection to be open (or gone).
    std::unique_lock lock(mutex_);
    // The newest connection is looked up again at each wake-up, so one that arrives during the
    // wait becomes the target.
    const bool settled = changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      if (connections_.empty()) return false;
      const std::size_t newest = connections_.size() - 1;
      return sinks_.contains(newest) || connections_[newest].gone;
    });
    if (!settled) return;
    const auto found = sinks_.find(connections_.size() - 1);
    // The newest connection was refused or has ended: the command is dropped without notice, as it
    // is after the timeout.
    if (found == sinks_.end()) return;
    sink = found->second;
  }
  // Called without the lock: a sink may briefly hold the last reference to its session, whose
  // destructor calls `ended` and takes the mutex.
  sink(std::move(command));
}

void FakeLive::send_to_user(const std::string& user, const std::string& text) {
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mutex_);
    // Sinks are copied under the lock and called after it, for the same reason as in `to_newest`.
    for (const auto& [index, sink] : sinks_)
      if (connections_[index].user == user) sinks.push_back(sink);
  }
  for (const auto& sink : sinks) sink({Kind::text, text});
}

std::vector<FakeLive::Connection> FakeLive::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// `pred` runs with the mutex held, so it must look only at its argument; calling a locking method
// of this object from it would deadlock.
bool FakeLive::wait(const std::function<bool(const std::vector<Connection>&)>& pred,
                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pred(connections_); });
}

bool FakeLive::wait_connections(std::size_t count, std::chrono::milliseconds limit) const {
  return wait([count](const auto& c) { return c.size() >= count; }, limit);
}

std::vector<FakeLive::Connection> FakeLive::open_connections() const {
  std::lock_guard lock(mutex_);
  std::vector<Connection> open;
  for (std::size_t i = 0; i < connections_.size(); ++i)
    if (sinks_.contains(i)) open.push_back(connections_[i]);
  return open;
}

std::vector<std::chrono::steady_clock::time_point> FakeLive::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::pair<std::size_t, FakeLive::Decision> FakeLive::arrived(std::string target,
                                                             std::map<std::string, std::string> headers,
                                                             std::string user) {
  std::lock_guard lock(mutex_);
  Decision d;
  d.delay = delay_;
  d.close_at_once = close_on_accept_;
  d.never = never_answer_;
  // Never answering takes precedence and uses up no refusal. A request without a valid user does
  // use one: after `refuse(2)`, one such request leaves a single refusal.
  if (d.never) {
    d.status = 0;  // no answer at all
  } else if (user.empty() || refuse_ > 0) {
    d.status = 401;
    if (refuse_ > 0) --refuse_;
  }
  connections_.push_back({std::move(target), std::move(headers), std::move(user), d.status});
  arrivals_.push_back(std::chrono::steady_clock::now());
  changed_.notify_all();
  // The new entry is the last one, so its index is the size minus one; the lock keeps another
  // arrival from coming between.
  return {connections_.size() - 1, d};
}

void FakeLive::opened(std::size_t index, Sink sink) {
  std::lock_guard lock(mutex_);
  sinks_[index] = std::move(sink);
  changed_.notify_all();
}

void FakeLive::pinged(std::size_t index) {
  std::lock_guard lock(mutex_);
  ++connections_.at(index).pings;
  changed_.notify_all();
}

void FakeLive::ponged(std::size_t index) {
  std::lock_guard lock(mutex_);
  ++connections_.at(index).pongs;
  changed_.notify_all();
}

void FakeLive::client_closed(std::size_t index, std::size_t payload) {
  std::lock_guard lock(mutex_);
  connections_.at(index).close_payload = payload;
  changed_.notify_all();
}

void FakeLive::ended(std::size_t index) {
  std::lock_guard lock(mutex_);
  // A refused connection has no sink, and erasing a missing index does nothing. The entry itself
  // stays, with its counts, for the test to read.
  sinks_.erase(index);
  connections_.at(index).gone = true;
  changed_.notify_all();
}

}  // namespace test_support
