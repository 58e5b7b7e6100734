/*
 * Keeps a cloud event stream going in the background, retrying after growing pauses. Each round
 * gets an access token on the blocking pool, streams with it, then waits. Every loop carries the
 * generation number it was started with; start and stop both advance the channel's number, which
 * wakes a waiting loop so that it can find itself outdated and return.
 */
#include "cloud/live.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>

#include "cloud/live_event.hpp"
#include "cloud/session.hpp"

namespace dumvel::cloud::live {
namespace {

using Access = vendrix_client::client::Access;

// The token step on the blocking pool; nothing when it did not complete (it threw, or the
// application ended before it could start).
std::optional<Said<Access>> token_step(const Handle& app) {
  // Shared because std::function needs a copyable callable and a packaged_task can only be moved.
  auto task = std::make_shared<std::packaged_task<Said<Access>()>>(
      [client = app.client] { return session::fresh_access_token(*client); });
  auto done = task->get_future();
  if (!app.spawn_blocking([task] { (*task)(); })) return std::nullopt;
  try {
    return done.get();
  } catch (...) {
    return std::nullopt;
  }
}

bool ends_loop(const std::string& text) { return text == session::kNotSignedIn || text == session::kSessionExpired; }

void say(const std::string& text) { std::fprintf(stderr, "cloud live: %s\n", text.c_str()); }

}  // namespace

std::uint64_t Channel::advance() {
  std::lock_guard lock(mutex_);
  // Changed under the mutex that wait() holds while testing its condition, so the wake-up cannot
  // fall between test and sleep. From 4, this stores and returns 5.
  const std::uint64_t next = generation.fetch_add(1) + 1;
  woken_.notify_all();
  return next;
}

bool Channel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Channel::wait(std::chrono::milliseconds real, std::uint64_t own) {
  std::unique_lock lock(mutex_);
  // A newer generation also ends the wait early, yet still gives true: false means closed, and
  // run() checks the generation itself.
  woken_.wait_for(lock, real, [&] { return closed_ || generation.load() != own; });
  return !closed_;
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  woken_.notify_all();
}

void Handle::emit(const framework::Json& payload) const {
  channel->while_open([&] { app->emit(kEventName, payload); });
}

bool Handle::spawn_blocking(std::function<void()> task) const {
  return channel->while_open([&] { app->runtime().spawn_blocking(std::move(task)); });
}

void start(framework::App& app) {
  const auto& state = app.state<LiveState>();
  const std::uint64_t own = state.channel->advance();
  Handle handle{&app, state.channel, app.try_state<vendrix_client::Client>(), app.try_state<db::Database>()};
  // Without a client no loop starts, but the advance above has already outdated an earlier one.
  if (!handle.client) return;
  app.runtime().spawn([handle = std::move(handle), own] { run(handle, own); });
}

void stop(framework::App& app) { app.state<LiveState>().channel->advance(); }

void run(const Handle& app, std::uint64_t own) {
  Channel& channel = *app.channel;
  // The loop's own: only a new start begins again at the first wait.
  std::chrono::milliseconds back_off = kFirstWait;
  for (;;) {
    if (!channel.current(own)) return;
    auto access = token_step(app);
    if (!access) return;
    if (!*access) {
      if (ends_loop(access->error())) return;
      say(access->error());
    } else {
      if (auto streamed = connect_and_stream(app, (*access)->server, (*access)->token, own); !streamed)
        say(streamed.error());
      if (!channel.current(own)) return;
    }
    if (!channel.wait(channel.clock().real(Clock::Span::back_off, back_off), own)) return;
    // Pauses run kFirstWait, twice that, four times that, up to kLongestWait.
    back_off = std::min(back_off * 2, kLongestWait);
  }
}

}  // namespace dumvel::cloud::live
