// The application's live channel through the headless program against the fake service,
// on a clock 50 times faster than the wall's.
#include <algorithm>
#include <fstream>
#include <thread>
#include <set>

#include "live_run.hpp"
#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/team_keys.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"
#include "support/fake_service/fake_vault.hpp"
#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/store.hpp"

namespace live_test {
namespace {

const test_support::User kAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};

class LiveChannel : public LiveRun {
 protected:
  void SetUp() override {
    LiveRun::SetUp();
    fake.add_user(kAnna);
  }
  // Anna's session kept from an earlier run: the start-up's own loop is the one that
  // connects. (A sign-in during the run would race the start-up loop's token step, and
  // either loop could open the first connection.)
  void launch_signed_in() {
    const vendrix_client::Saved saved{fake.origin(), kAnna.email, kAnna.display_name, kAnna.id,
                                      fake.issue(kAnna.id).refresh};
    ASSERT_TRUE(platform::Keychain(platform::file_store(root() + "/keys"), "com.morvanek.dumvel", "vendrix-session")
                    .set_text(saved.to_text()));
    launch();
  }
  test_support::FakeLive& live() { return fake.app_live(); }
  // Connections that were upgraded.
  std::size_t opened() {
    auto all = live().connections();
    return std::count_if(all.begin(), all.end(), [](const auto& c) { return c.status == 101; });
  }
  bool wait_opened(std::size_t count) {
    return live().wait([&](const auto& all) {
      return std::size_t(std::count_if(all.begin(), all.end(), [](const auto& c) { return c.status == 101; })) >= count;
    });
  }

  // The database's copy of the team keys, read after the run.
  std::string stored_team_keys() {
    finish();
    auto db = dumvel::db::Database::open(data_dir(), platform::file_store(root() + "/keys"), dumvel::repository::bookkeeping::hooks()).value();
    return db->read([](dumvel::db::Connection& c) { return dumvel::repository::team_keys::get(c); }).value();
  }

  test_support::FakeService fake;
};

TEST_F(LiveChannel, SignedOutAtStartUpNothingConnectsAndNothingIsSaid) {
  testing::internal::CaptureStderr();
  launch();
  EXPECT_FALSE(call("plugin:vendrix|status")["ok"]["signedIn"]);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("cloud live:"), std::string::npos);
  EXPECT_TRUE(live().connections().empty());
}

TEST_F(LiveChannel, OneUpgradeAtLiveWithOnlyTheBearerOfOurOwn) {
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  std::this_thread::sleep_for(dumvel::cloud::live::kTick / kScale * 2);
  ASSERT_EQ(live().connections().size(), 1u);
  const auto c = live().connections().at(0);
  EXPECT_EQ(c.target, "/live");  // no query
  EXPECT_EQ(c.user, kAnna.id);
  std::set<std::string> names;
  for (const auto& [name, value] : c.headers) names.insert(name);
  // The WebSocket handshake's own headers and the bearer: no client name, no subprotocol.
  EXPECT_EQ(names, (std::set<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                          "sec-websocket-version", "upgrade"}));
  EXPECT_TRUE(c.headers.at("authorization").starts_with("Bearer "));
  EXPECT_TRUE(fake.live().connections().empty());  // the service client's channel is another one
}

// Frames pushed in order, and what the front end hears of each (nothing for junk).
TEST_F(LiveChannel, PushedFramesBecomeTheirPayloadsAndJunkLeavesTheSocketOpen) {
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  struct Case {
    std::string frame;
    std::optional<std::string> payload;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"vault.updated","module":"dumvel","subject":{"type":"vault","module":"dumvel"},"hint":{"version":12}})",
       R"({"type":"personal_snapshot_updated","version":12})"},
      {R"({"kind":"record.created","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"},"org":"o1"})",
       R"({"type":"case_created","caseId":"c1","orgId":"o1"})"},
      {R"({"kind":"record.created","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c2"},"org":null})",
       R"({"type":"case_created","caseId":"c2","orgId":""})"},
      {R"({"kind":"record.updated","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"},"hint":{"version":7}})",
       R"({"type":"case_updated","caseId":"c1","version":7})"},
      {R"({"kind":"record.updated","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"},"hint":{"version":7.5}})",
       R"({"type":"case_updated","caseId":"c1","version":0})"},
      {R"({"kind":"record.updated","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"},"hint":{"version":"7"}})",
       R"({"type":"case_updated","caseId":"c1","version":0})"},
      {R"({"kind":"record.updated","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"},"hint":{"version":-3}})",
       R"({"type":"case_updated","caseId":"c1","version":-3})"},
      {R"({"kind":"record.updated","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"},"hint":{"version":9223372036854775808}})",
       R"({"type":"case_updated","caseId":"c1","version":0})"},
      {R"({"kind":"record.shared","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c3","extra":1},"more":[]})",
       R"({"type":"case_shared","caseId":"c3"})"},
      {R"({"kind":"record.unshared","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c3"}})",
       R"({"type":"case_unshared","caseId":"c3"})"},
      {R"({"kind":"record.deleted","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c3"}})",
       R"({"type":"case_deleted","caseId":"c3"})"},
      // Another program's module, another kind of record, a foreign vault, an unknown verb.
      {R"({"kind":"record.updated","module":"vendrix-notes","subject":{"type":"record","kind":"dumvel.case","id":"c1"}})", {}},
      {R"({"kind":"record.updated","module":"dumvel","subject":{"type":"record","kind":"dumvel.note","id":"c1"}})", {}},
      {R"({"kind":"vault.updated","module":"dumvel","subject":{"type":"vault","module":"notes"}})", {}},
      {R"({"kind":"record.archived","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c1"}})", {}},
      {R"({"kind":"device.added","module":"dumvel","subject":{"type":"device","id":"d1"}})", {}},
      // Unreadable: a key given twice, a subject without type, no module, not an object, not JSON.
      {R"({"kind":"record.deleted","kind":"record.deleted","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"c9"}})", {}},
      {R"({"kind":"record.deleted","module":"dumvel","subject":{"type":"record","type":"record","kind":"dumvel.case","id":"c9"}})", {}},
      {R"({"kind":"record.deleted","module":"dumvel","subject":{"kind":"dumvel.case","id":"c9"}})", {}},
      {R"({"kind":"record.deleted","subject":{"type":"record","kind":"dumvel.case","id":"c9"}})", {}},
      {R"(["record.deleted"])", {}},
      {"это не JSON", {}},
      {std::string(300, '[') + std::string(300, ']'), {}},
  };
  std::vector<Json> expected;
  for (const auto& c : cases) {
    live().send_text(c.frame);
    if (c.payload) expected.push_back(Json::parse(*c.payload));
  }
  live().send_binary(R"({"kind":"record.deleted","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"b"}})");
  live().send_ping("p");
  const std::string last =
      R"({"kind":"record.deleted","module":"dumvel","subject":{"type":"record","kind":"dumvel.case","id":"last"}})";
  live().send_text(last);
  expected.push_back(Json::parse(R"({"type":"case_deleted","caseId":"last"})"));

  auto seen = wait_live_events(expected.size());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(live_events(), expected);
  const auto c = live().connections();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].gone);
  EXPECT_EQ(c[0].pongs, 1);  // the socket answered the ping; we wrote nothing else
}

TEST_F(LiveChannel, AKeyChangeOfAnOrganisationSyncsItsKeysThenTellsTheFrontEnd) {
  test_support::FakeE2e e2e(fake);
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  fake.clear_log();
  auto e2e_hits = [&] {
    int n = 0;
    for (const auto& r : fake.log()) n += r.path.starts_with("/v1/e2e/scopes/") ? 1 : 0;
    return n;
  };
  // The personal scope: no sync, no event. Then another program's change of org 42's keys,
  // and a scope "org:" with nothing after it, which the service client refuses.
  live().send_text(R"({"kind":"keys.changed","module":"dumvel","subject":{"type":"keys","scope":"me:dumvel"}})");
  live().send_text(R"({"kind":"keys.changed","module":"vendrix-notes","subject":{"type":"keys","scope":"org:42"}})");
  auto seen = wait_live_events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Json::parse(R"({"type":"keys_changed","orgId":"42"})"));
  EXPECT_GE(e2e_hits(), 1);
  for (const auto& r : fake.log()) {
    if (r.path.starts_with("/v1/e2e/scopes/")) {
      EXPECT_NE(r.path.find("42"), std::string::npos) << r.path;
    }
  }
  EXPECT_TRUE(e2e.scopes.contains("org:42"));

  const int before = e2e_hits();
  live().send_text(R"({"kind":"keys.changed","module":"dumvel","subject":{"type":"keys","scope":"org:"}})");
  seen = wait_live_events(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], Json::parse(R"({"type":"keys_changed","orgId":""})"));
  EXPECT_EQ(e2e_hits(), before);
  // The successful sync wrote the organisation's new key into the database's copy.
  EXPECT_NE(stored_team_keys().find("org:42"), std::string::npos);
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(LiveChannel, AFloodOfKeyChangesIsAtMostTwoSyncsAndCommandsAreStillAnswered) {
  test_support::FakeE2e e2e(fake);
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  const std::string frame = R"({"kind":"keys.changed","module":"dumvel","subject":{"type":"keys","scope":"org:42"}})";
  // One sync alone, to learn the path it asks for.
  fake.clear_log();
  live().send_text(frame);
  ASSERT_EQ(wait_live_events(1).size(), 1u);
  std::string scope_path;
  for (const auto& r : fake.log())
    if (r.method == "GET" && r.path.starts_with("/v1/e2e/scopes/")) scope_path = r.path;
  ASSERT_FALSE(scope_path.empty());

  // The next sync is held at the service while 10,000 more changes arrive behind it.
  auto latch = std::make_shared<test_support::Latch>();
  test_support::Script held = test_support::Script::pass();
  held.latch = latch;
  fake.script("GET", scope_path, held);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_kib();
  for (int i = 0; i < 10'000; ++i) live().send_text(frame);
  // A frame of another kind after the flood: once it is heard, every change was read.
  live().send_text(R"({"kind":"vault.updated","module":"dumvel","subject":{"type":"vault","module":"dumvel"},"hint":{"version":9}})");
  ASSERT_TRUE(latch->wait_arrived(1));
  ASSERT_EQ(wait_live_events(2).size(), 2u);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("plugin:vendrix|status")["ok"]["signedIn"]);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  latch->open();

  // The held sync and the one marked behind it, then nothing more.
  EXPECT_EQ(wait_live_events(4).size(), 4u);
  std::this_thread::sleep_for(500ms);
  const auto seen = live_events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Json::parse(R"({"type":"keys_changed","orgId":"42"})")), 3);
  EXPECT_LT(peak_kib() - before, 64 * 1024);  // KiB
}

TEST_F(LiveChannel, AKeySyncThatFailsStillTellsTheFrontEnd) {
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  fake.clear_log();
  live().send_text(R"({"kind":"keys.changed","module":"dumvel","subject":{"type":"keys","scope":"org:7"}})");
  auto seen = wait_live_events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Json::parse(R"({"type":"keys_changed","orgId":"7"})"));
  EXPECT_FALSE(fake.log().empty());  // it asked; the fake has no key routes here
  EXPECT_EQ(stored_team_keys(), "");  // and nothing was written back
}

// The fake announces changes as the service does; the program's own changes come back.
TEST_F(LiveChannel, TheServicesAnnouncementsReachTheFrontEnd) {
  test_support::FakeVault vault(fake);
  test_support::FakeE2e e2e(fake);
  test_support::FakeOrgs orgs(fake);
  orgs.add_org("o-1", "Коллегия", "kollegia", kAnna.id);
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  auto synced = call("cloud_sync_now", {{"passphrase", "длинный пароль синхронизации"}});
  ASSERT_EQ(synced["ok"]["kind"], "pushed") << synced;
  auto created = call("create_cloud_org_case", {{"orgId", "o-1"}, {"data", {{"number", "А40-7/2026"}}}});
  ASSERT_TRUE(created.contains("ok")) << created;
  const std::string id = created["ok"]["id"];
  auto updated = call("update_cloud_org_case", {{"orgId", "o-1"},
                                                {"caseId", id},
                                                {"data", {{"number", "А40-8/2026"}}},
                                                {"baseVersion", created["ok"]["version"]}});
  ASSERT_TRUE(updated.contains("ok")) << updated;
  const auto seen = wait_live_events(3);
  EXPECT_EQ(seen, (std::vector<Json>{Json::parse(R"({"type":"personal_snapshot_updated","version":1})"),
                                     Json{{"type", "case_created"}, {"caseId", id}, {"orgId", "o-1"}},
                                     Json{{"type", "case_updated"}, {"caseId", id}, {"version", 2}}}));
}

TEST_F(LiveChannel, AfterSignOutTheConnectionEndsAtTheNextTickWithoutACloseFrame) {
  launch_signed_in();
  ASSERT_TRUE(wait_opened(1));
  ASSERT_TRUE(call("plugin:vendrix|sign_out").contains("ok"));
  ASSERT_TRUE(call("cloud_session_changed").contains("ok"));
  const auto tick = dumvel::cloud::live::kTick / kScale;
  ASSERT_TRUE(live().wait([](const auto& all) { return all.at(0).gone; }, tick * 4));
  std::this_thread::sleep_for(tick * 3);
  const auto all = live().connections();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].close_payload.has_value());
}

TEST_F(LiveChannel, ConnectionsClosedAtOnceMeetTheLoopsGrowingWaits) {
  live().set_close_on_accept(true);
  launch_signed_in();
  ASSERT_TRUE(wait_opened(6));
  const auto waits = clock->waits();
  ASSERT_GE(waits.size(), 5u);
  const std::vector<std::chrono::milliseconds> first(waits.begin(), waits.begin() + 5);
  EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s}));
  const auto at = live().arrivals();
  for (std::size_t i = 0; i + 1 < 6; ++i) EXPECT_GE(at[i + 1] - at[i], first[i] / kScale) << i;
}

TEST_F(LiveChannel, TheApplicationsEndDoesNotWaitForAConnectNeverAnswered) {
  clock->full_opening = true;
  live().set_never_answer(true);
  launch_signed_in();
  ASSERT_TRUE(live().wait_connections(1));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // the bound is 20 s
}

TEST_F(LiveChannel, FailedAttemptsAreALineEachAndARetry) {
  testing::internal::CaptureStderr();
  live().set_never_answer(true);
  launch_signed_in();
  // The black hole is left within the bound, then a refused upgrade, then a connection
  // that the service drops.
  ASSERT_TRUE(live().wait_connections(1));
  live().set_never_answer(false);
  live().refuse(1);
  ASSERT_TRUE(wait_opened(1));
  live().drop();
  ASSERT_TRUE(wait_opened(2));
  finish();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = err.find("cloud live: "); at != std::string::npos; at = err.find("cloud live: ", at + 1))
    lines.push_back(err.substr(at, err.find('\n', at) - at));
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0], "cloud live: время ожидания истекло");
  const auto all = live().connections();
  EXPECT_EQ(all.at(1).status, 401);
  EXPECT_EQ(all.at(2).status, 101);
  EXPECT_GE(live().arrivals().at(1) - live().arrivals().at(0), dumvel::cloud::live::kOpening / kScale);
}

}  // namespace
}  // namespace live_test
