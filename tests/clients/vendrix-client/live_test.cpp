// The live channel against the fake's WebSocket: what it asks for, what it reports, how
// it stops, and how it waits between attempts.
#include <gtest/gtest.h>

#include <condition_variable>

#include "client_fixture.hpp"

namespace vendrix_client::testing {
namespace {

using namespace std::chrono_literals;
using live::Connected;
using live::Disconnected;
using live::Ended;
using live::Event;
using Clock = std::chrono::steady_clock;

// Short times, so a test sees several attempts quickly.
const live::Timing kFast{2000ms, 50ms, 300ms, 100ms, 400ms, 10ms, 30'000ms};

// Every notification with the instant it came.
class Recorder {
 public:
  // The lambda holds a bare this and runs on the channel's thread, so a Recorder has to outlive
  // the channel it was given to. Declaring the channel after it does that, as locals are destroyed
  // in reverse order. The event and its time go in under one lock, so the same index in both lists
  // is the same notification.
  live::Callback callback() {
    return [this](LiveEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      times_.push_back(Clock::now());
      changed_.notify_all();
    };
  }
  // Counts everything since the Recorder was made, not what is new: wait(3) after wait(1) needs
  // two more events. Events that came before the call count too, so nothing is missed between
  // sending and waiting. False means the limit ran out.
  bool wait(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  std::vector<LiveEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LiveEvent> events_;
  std::vector<Clock::time_point> times_;
};

std::string reason_of(const LiveEvent& e) {
  auto* d = std::get_if<Disconnected>(&e);
  return d ? d->reason : "<not disconnected>";
}

class LiveTest : public ClientTest {
 protected:
  void SetUp() override { sign_in(); }

  // Points the session at another server with a fresh token, so no refresh is needed.
  void point_at(const std::string& server) {
    auto state = client.lock();
    state->saved.server = server;
  }
  std::string token() { return client.access().value().token; }

  test_support::FakeLive& ws = fake.live();
  Recorder rec;
};

TEST_F(LiveTest, OpensTheChannelAndPassesEveryJsonText) {
  auto channel = client.listen("dev 1", "Ноут & Co", rec.callback(), kFast);
  ASSERT_TRUE(rec.wait(1));
  auto c = ws.connections().at(0);
  EXPECT_EQ(c.target, "/v1/live?program=dumvel&device=dev%201&name=%D0%9D%D0%BE%D1%83%D1%82%20%26%20Co");
  EXPECT_EQ(c.headers["authorization"], "Bearer " + token());
  EXPECT_EQ(c.headers["x-vendrix-client"], "dumvel/1.4.3");
  EXPECT_EQ(c.headers["host"], fake.origin().substr(7));

  ws.send_text("42");
  ws.send_text("not json");
  ws.send_binary(R"({"binary":true})");
  // A repeated key does not spoil the message: the last value stands, so this arrives as
  // keys_changed.
  ws.send_text(R"({"type":"case_updated","type":"keys_changed"})");
  ws.send_text("[1,\"два\"]");
  ASSERT_TRUE(rec.wait(4));
  // Of the five frames, the broken text and the binary one give no event, so with Connected four
  // are due. The pause gives a wrongly reported fifth time to show up before the lists are
  // compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.events(), (std::vector<LiveEvent>{Connected{}, Event{42}, Event{json::Value::parse(R"({"type":"keys_changed"})")},
                                                  Event{json::Value::parse("[1,\"два\"]")}}));
}

TEST_F(LiveTest, ALostConnectionIsReportedAndTriedAgain) {
  auto channel = client.listen("d", "n", rec.callback(), kFast);
  ASSERT_TRUE(rec.wait(1));
  ws.send_close();
  ASSERT_TRUE(rec.wait(3));
  auto events = rec.events();
  EXPECT_EQ(reason_of(events[1]), "сервер закрыл соединение");
  EXPECT_EQ(events[2], LiveEvent{Connected{}});
  const auto arrivals = ws.arrivals();
  EXPECT_GE(arrivals.at(1) - arrivals.at(0), kFast.first_wait);

  ws.drop();
  ASSERT_TRUE(rec.wait(4));
  EXPECT_TRUE(reason_of(rec.events()[3]).starts_with("соединение оборвалось: ")) << reason_of(rec.events()[3]);
}

TEST_F(LiveTest, AnIdleConnectionIsPinged) {
  auto channel = client.listen("d", "n", rec.callback(), kFast);
  // The predicate may run before the connection exists, hence the empty check ahead of c[0]. Two
  // pings show that pinging repeats.
  EXPECT_TRUE(ws.wait([](const auto& c) { return !c.empty() && c[0].pings >= 2; }));
}

TEST_F(LiveTest, StoppingWhileOpenSendsAnEmptyCloseAndNothingMore) {
  auto channel = client.listen("d", "n", rec.callback(), kFast);
  ASSERT_TRUE(rec.wait(1));
  const auto before = Clock::now();
  channel.stop();
  EXPECT_LT(Clock::now() - before, 600ms);
  EXPECT_TRUE(ws.wait([](const auto& c) { return c.at(0).close_payload.has_value(); }));
  EXPECT_EQ(ws.connections().at(0).close_payload, 0u);
  const std::size_t seen = rec.events().size();
  ws.send_text("1");
  // Time for a late text to be reported or a new connection to be made; the two counts after it
  // show that neither happened.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.events().size(), seen);
  EXPECT_EQ(ws.connections().size(), 1u);
}

TEST_F(LiveTest, StoppingWhileWaitingIsQuickAndAnEarlyStopSaysNothing) {
  live::Timing slow = kFast;
  // Long enough that stop lands inside the wait. The 50ms pause lets the thread get there after
  // its first report, and the 200ms bound then shows that stop cuts the 5s short.
  slow.first_wait = 5s;
  point_at("http://127.0.0.1:1");  // nothing listens there
  {
    auto channel = client.listen("d", "n", rec.callback(), slow);
    ASSERT_TRUE(rec.wait(1));
    std::this_thread::sleep_for(50ms);
    const auto before = Clock::now();
    channel.stop();
    EXPECT_LT(Clock::now() - before, 200ms);
  }
  EXPECT_EQ(rec.events().size(), 1u);

  // With stop set beforehand, run has to return on this thread without any event, not even Ended.
  std::atomic<bool> stop{true};
  Recorder none;
  live::run(client, "d", "n", stop, none.callback(), kFast);
  EXPECT_TRUE(none.events().empty());
}

TEST_F(LiveTest, SignedOutEndsOnce) {
  client.sign_out();
  std::atomic<bool> stop{false};
  // The stop flag stays false, so run has to return by itself: Ended is final, and no further
  // attempt follows it.
  live::run(client, "d", "n", stop, rec.callback(), kFast);
  EXPECT_EQ(rec.events(), std::vector<LiveEvent>{Ended{}});

  // A callback that throws ends its channel's thread, not the process.
  auto channel = client.listen("d", "n", [](LiveEvent) { throw std::runtime_error("callback"); }, kFast);
  // An exception leaving a thread's function would call std::terminate, so getting past this line
  // is the check.
  channel.stop();
}

TEST_F(LiveTest, ARefusedUpgradeRefreshesOnceBeforeItEnds) {
  fake.clear_log();
  // One refusal, then normal service: the 401 leads to a refresh and a second attempt with the new
  // token. The caller hears nothing of the refusal, as Connected is the first event.
  ws.refuse(1);
  {
    auto channel = client.listen("d", "n", rec.callback(), kFast);
    ASSERT_TRUE(rec.wait(1));
    EXPECT_EQ(rec.events(), std::vector<LiveEvent>{Connected{}});
    EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
    const auto c = ws.connections();
    EXPECT_EQ(c.at(0).status, 401);
    EXPECT_EQ(c.at(1).status, 101);
    EXPECT_NE(c.at(0).headers.at("authorization"), c.at(1).headers.at("authorization"));
  }

  Recorder again;
  fake.clear_log();
  // More refusals than run should use up. The way is 401, refresh, 401 again, Ended; a second
  // refresh would make the count below 2.
  ws.refuse(1000);
  std::atomic<bool> stop{false};
  live::run(client, "d", "n", stop, again.callback(), kFast);
  EXPECT_EQ(again.events(), std::vector<LiveEvent>{Ended{}});
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
  EXPECT_TRUE(client.status().signed_in);  // a refused upgrade does not end the session
}

TEST_F(LiveTest, ASlowUpgradeStillConnects) {
  // Longer than five of kFast's seven times but under its 2000ms, so an upgrade cut off by one of
  // the short ones would show here.
  ws.set_upgrade_delay(700ms);
  auto channel = client.listen("d", "n", rec.callback(), kFast);
  ASSERT_TRUE(rec.wait(1));
  EXPECT_EQ(rec.events()[0], LiveEvent{Connected{}});
}

TEST_F(LiveTest, AddressesOfEveryShape) {
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string server;
    std::string first;  // Connected, or the start of the Disconnected reason
  } cases[] = {
      {"http://localhost:" + port + "/some/path", "connected"},  // every address of the name is tried
      // The rule of every request, on the token's way too.
      {"HTTP://127.0.0.1:" + port, "connected"},
      {"http://anna@127.0.0.1:" + port, "connected"},
      {"http://live.localhost:" + port, "connected"},
      {"http://0x7f000001:" + port, "Пароль и сеанс аккаунта не передаются без шифрования"},
      {"http://127.0.0.1.evil.example:" + port, "Пароль и сеанс аккаунта не передаются без шифрования"},
      {"http://127.0.0.1:" + port + "@evil.example", "Пароль и сеанс аккаунта не передаются без шифрования"},
      {"ftp://127.0.0.1:" + port, "Адрес сервера: ftp://127.0.0.1:" + port},
      {"127.0.0.1:" + port, "Адрес сервера: 127.0.0.1:" + port},
      {"http://127.0.0.1:99999", "Адрес сервера: http://127.0.0.1:99999"},  // no such port: not an address
      // The brackets go before resolving: the address is found, nobody listens there.
      {"http://[::1]:" + port, "Не удалось связаться с сервером: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Recorder r;
    point_at(c.server);
    const std::size_t before = ws.connections().size();
    auto channel = client.listen("d", "n", r.callback(), kFast);
    ASSERT_TRUE(r.wait(1));
    auto first = r.events()[0];
    if (c.first == "connected") {
      EXPECT_EQ(first, LiveEvent{Connected{}});
      EXPECT_EQ(ws.connections().back().target.substr(0, 17), "/v1/live?program=");
      // The Host header is the host and port, never the user part.
      EXPECT_TRUE(ws.connections().back().headers["host"].ends_with(":" + port));
      EXPECT_EQ(ws.connections().back().headers["host"].find('@'), std::string::npos);
    } else {
      EXPECT_TRUE(reason_of(first).starts_with(c.first)) << reason_of(first);
      EXPECT_EQ(ws.connections().size(), before);
    }
  }
}

TEST_F(LiveTest, WaitsGrowBetweenFailedAttemptsAndAfterShortConnections) {
  // The real constants.
  point_at("http://127.0.0.1:1");
  {
    auto channel = client.listen("d", "n", rec.callback());
    // Four reports give three gaps of 1, 2 and 4 seconds, 7 in all, well inside the limit.
    ASSERT_TRUE(rec.wait(4, 15s));
  }
  auto t = rec.times();
  const std::chrono::milliseconds expected[] = {1000ms, 2000ms, 4000ms};
  for (int i = 0; i < 3; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t[i + 1] - t[i]);
    EXPECT_NEAR(gap.count(), expected[i].count(), 150) << i;
    EXPECT_EQ(reason_of(rec.events()[i]), "Не удалось связаться с сервером: Connection refused");
  }

  point_at(fake.origin());
  ws.set_close_on_accept(true);
  {
    Recorder r;
    auto channel = client.listen("d", "n", r.callback());
    ASSERT_TRUE(ws.wait_connections(3, 10s));
  }
  auto a = ws.arrivals();
  // If a short connection reset the wait, both gaps would be about 1s and their ratio 1. Growing
  // from 1s to 2s gives 2, clear of the 1.5 asked for.
  EXPECT_GT(a[2] - a[1], (a[1] - a[0]) * 3 / 2);
}

// Each failing case breaks one thing, the certificate's name or the trusted root, so both are
// shown to be checked. A plain TEST, as every case needs a TLS fake of its own.
TEST(LiveTls, VerifiesTheServerAgainstTheTestRoot) {
  struct Case {
    std::string names;
    bool trusted;
    bool connects;
  } cases[] = {
      {"IP:127.0.0.1,DNS:localhost", true, true},
      {"DNS:elsewhere.test", true, false},
      {"IP:127.0.0.1,DNS:localhost", false, false},
  };
  for (const auto& c : cases) {
    test_support::FakeService fake({.tls = true, .leaf_names = c.names});
    fake.add_user(kAnna);
    auto issued = fake.issue(kAnna.id);
    client::Settings settings;
    if (c.trusted) settings.extra_ca_file = fake.ca_file();
    Client client = Client(program(), std::make_shared<MemoryStore>()).with_settings(settings);
    {
      // The session is written straight in, since signing in over HTTPS would depend on the same
      // certificate. An hour's expiry means that listen needs no refresh first. The block lets go
      // of the lock before listen.
      auto state = client.lock();
      state->saved = Saved{fake.origin(), kAnna.email, kAnna.display_name, kAnna.id, issued.refresh};
      state->access = issued.access;
      state->expiry = client.now() + 1h;
    }
    Recorder r;
    // A refused certificate ends the attempt at once; only a handshake that succeeds needs
    // the time, which a loaded machine under the sanitizers can stretch past kFast's.
    live::Timing timing = kFast;
    timing.connect = 30s;
    auto channel = client.listen("d", "n", r.callback(), timing);
    ASSERT_TRUE(r.wait(1, timing.connect + 10s));
    if (c.connects) {
      EXPECT_EQ(r.events()[0], LiveEvent{Connected{}}) << reason_of(r.events()[0]);
    } else {
      EXPECT_TRUE(reason_of(r.events()[0]).starts_with("Не удалось связаться с сервером: ")) << reason_of(r.events()[0]);
    }
  }
}

}  // namespace
}  // namespace vendrix_client::testing
