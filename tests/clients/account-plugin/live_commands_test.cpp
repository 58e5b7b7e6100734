// The live channel bridge through the headless program: what reaches /v1/live, the
// "vendrix://live" payloads in order, and that a stopped channel says nothing more.
#include "headless_service.hpp"

namespace account_plugin::testing {
namespace {

using namespace std::chrono_literals;

class LiveCommands : public HeadlessService {
 protected:
  test_support::FakeLive& ws = fake.live();
};

TEST_F(LiveCommands, StartsOneChannelAndForwardsWhatItReports) {
  sign_in();
  fake.add_org("o", "Коллегия", "dumvel", kAnna.id);
  auto started = call("live_start", {{"device", "dev 1"}, {"name", "Ноут & Co"}});
  ASSERT_TRUE(started.ok && started.value.is_null()) << started.value.dump();
  ASSERT_EQ(wait_live(1), Json::array({{{"type", "connected"}}}));
  EXPECT_EQ(ws.connections().at(0).target,
            "/v1/live?program=dumvel&device=dev%201&name=%D0%9D%D0%BE%D1%83%D1%82%20%26%20Co");

  // Whoever holds a channel open is present.
  auto present = call("presence", {{"org", "o"}});
  EXPECT_EQ(present.value, Json::parse(R"([{"user":"u-anna","program":"dumvel","device":"dev 1","name":"Ноут & Co",
                                            "since":"2024-03-01T00:00:00Z"}])"));

  ws.send_text("5");
  ws.send_text("not json");
  ws.send_text(R"({"type":"org_changed"})");
  ws.send_close();
  auto seen = wait_live(5);
  EXPECT_EQ(Json(seen), Json::parse(R"([{"type":"connected"}, {"type":"event","event":5},
      {"type":"event","event":{"type":"org_changed"}}, {"type":"disconnected","reason":"сервер закрыл соединение"},
      {"type":"connected"}])"));

  // A second start stops the first channel before its own connects.
  ASSERT_TRUE(call("live_start", {{"device", "dev 2"}, {"name", "n"}}).ok);
  ASSERT_TRUE(ws.wait_connections(3));
  // Stopped from this side with a close frame without payload.
  EXPECT_TRUE(ws.wait([](const auto& c) { return c.at(1).close_payload == std::optional<std::size_t>(0); }));
  ASSERT_EQ(wait_live(6).size(), 6u);
  ws.send_text("6");
  ASSERT_EQ(wait_live(7).back(), Json::parse(R"({"type":"event","event":6})"));

  ASSERT_TRUE(call("live_stop").ok);
  ws.send_text("7");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(live_events().size(), 7u);
  EXPECT_EQ(ws.connections().size(), 3u);
  EXPECT_TRUE(call("live_stop").ok);  // nothing runs: still null
}

TEST_F(LiveCommands, SignedOutStartsAndEnds) {
  auto started = call("live_start", {{"device", "d"}, {"name", "n"}});
  EXPECT_TRUE(started.ok && started.value.is_null());
  EXPECT_EQ(wait_live(1), Json::array({{{"type", "ended"}}}));
  EXPECT_TRUE(ws.connections().empty());
}

TEST_F(LiveCommands, AMissingNameStartsAndStopsNothing) {
  sign_in();
  ASSERT_TRUE(call("live_start", {{"device", "d"}, {"name", "n"}}).ok);
  ASSERT_EQ(wait_live(1).size(), 1u);
  auto refused = call("live_start", {{"device", "d"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_string());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ws.connections().size(), 1u);
  EXPECT_FALSE(ws.connections().at(0).close_payload.has_value());  // the running channel stays
  EXPECT_EQ(live_events().size(), 1u);
}

// A service that takes the connection and never answers the upgrade: stopping, replacing
// the channel and quitting give the opening up at once, and a stopped channel says nothing.
TEST_F(LiveCommands, AnUpgradeNeverAnsweredHoldsNoStopRestartOrExit) {
  sign_in();
  ws.set_never_answer(true);
  const auto timed = [](auto&& run) {
    const auto before = std::chrono::steady_clock::now();
    run();
    return std::chrono::steady_clock::now() - before;
  };
  ASSERT_TRUE(call("live_start", {{"device", "d"}, {"name", "n"}}).ok);
  ASSERT_TRUE(ws.wait_connections(1));
  EXPECT_LT(timed([&] { EXPECT_TRUE(call("live_stop").ok); }), 1s);

  ASSERT_TRUE(call("live_start", {{"device", "d"}, {"name", "n"}}).ok);
  ASSERT_TRUE(ws.wait_connections(2));
  EXPECT_LT(timed([&] { EXPECT_TRUE(call("live_start", {{"device", "d"}, {"name", "n"}}).ok); }), 1s);
  ASSERT_TRUE(ws.wait_connections(3));
  EXPECT_TRUE(live_events().empty());
  EXPECT_LT(timed([&] { EXPECT_EQ(app.stop(), 0); }), 1s);
}

}  // namespace
}  // namespace account_plugin::testing
