// JSON nested far deeper than anything of ours, from every side that sends the program
// JSON: a service reply, a key import, a case text a colleague sealed, the organisations'
// key copy in the database and a live frame. Each is refused or dropped, the program stays
// up and other commands are answered meanwhile.
#include <thread>

#include "db/database.hpp"
#include "headless_service.hpp"
#include "lib/headless_run.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/team_keys.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"
#include "vendrix_e2e/vendrix_e2e.hpp"

namespace {

using framework::Json;
using test_support::Script;

// Sends over-deep JSON in through five entrances and checks after each that the program still
// answers. DeepJson signs in once and then sends batches of commands, where a status call beside
// the bad input shows the program is still up. DeepJsonLive keeps one service running, for input
// that comes over the live channel or is read from the database after a restart. Both take their
// input from nested(), at depths that kDepths lists or at the larger one alone.
const test_support::User kDeepAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
// Just past the program's bound, and what once overflowed a thread's stack.
constexpr std::size_t kDepths[] = {257, 100'000};

// Balanced and valid at any depth, e.g. nested(3) is "[[[1]]]", so a refusal comes from the depth
// and not from broken syntax.
std::string nested(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

class DeepJson : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    fake.add_user(kDeepAnna);
    auto signed_in = call1("plugin:vendrix|sign_in",
                           {{"server", fake.origin()}, {"email", kDeepAnna.email}, {"password", kDeepAnna.password}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
  }
  static std::string error_of(const Json& answer) {
    const Json& err = answer.value("err", Json());
    return err.is_object() ? err.value("message", "") : err.is_string() ? err.get<std::string>() : answer.dump();
  }

  // e2e and orgs are constructed from fake, so it must stay declared before them; it is also
  // destroyed after them.
  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  test_support::FakeOrgs orgs{fake};
};

// Two rules in one batch: a deep reply fails its own request with a plain message, and a request
// held up in the service does not block the one after it. A 200 whose body cannot be read is an
// unexpected reply, while a 500 is reported by its status.
TEST_F(DeepJson, AReplyIsRefusedWhileAnotherCommandIsAnswered) {
  struct Row {
    int status;
    const char* message;
  } rows[] = {{200, "Неожиданный ответ сервера"}, {500, "Сервер ответил 500"}};
  for (const auto& row : rows) {
    for (std::size_t depth : kDepths) {
      SCOPED_TRACE(std::to_string(row.status) + " at depth " + std::to_string(depth));
      fake.clear_log();
      // The deep reply is held until the other command has reached the service.
      auto latch = std::make_shared<test_support::Latch>();
      Script deep = Script::reply(row.status, nested(depth));
      deep.latch = latch;
      fake.script("GET", "/v1/deep", deep);
      fake.script("GET", "/v1/probe", Script::reply(200, R"({"fine":true})"));
      bool answered_meanwhile = false;
      // Runs beside call(), which blocks until the whole batch is answered. It waits for the deep
      // request to arrive, then up to 500 × 20 ms = 10 s for the probe. The latch is opened even
      // when the probe never came, so a failure releases the held reply too. answered_meanwhile
      // needs no lock because it is read after join().
      std::thread opener([&] {
        const bool held = latch->wait_arrived(1);
        for (int i = 0; i < 500 && fake.hits("/v1/probe") == 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answered_meanwhile = held && fake.hits("/v1/probe") == 1;
        latch->open();
      });
      auto answers = call({{"plugin:vendrix|request", {{"method", "GET"}, {"path", "/deep"}}},
                           {"plugin:vendrix|request", {{"method", "GET"}, {"path", "/probe"}}},
                           {"plugin:vendrix|status", Json::object()}});
      opener.join();
      EXPECT_TRUE(answered_meanwhile);
      EXPECT_EQ(error_of(answers[0]), row.message) << answers[0];
      // Ids in a batch count from 0, so the second command answers with id 1.
      EXPECT_EQ(answers[1], Json({{"id", 1}, {"ok", {{"fine", true}}}}));
      EXPECT_EQ(answers[2]["ok"]["signedIn"], true) << answers[2];
    }
  }
}

TEST_F(DeepJson, AKeyImportIsRefused) {
  for (std::size_t depth : kDepths) {
    // The wrapping object adds one level, so the smaller depth of 257 arrives here as 258.
    const std::string blob = R"({"v":1,"scopes":)" + nested(depth) + "}";
    auto answers = call({{"plugin:vendrix|e2e_import", {{"blob", blob}}}, {"plugin:vendrix|status", Json::object()}});
    EXPECT_EQ(answers[0]["err"],
              Json({{"code", "invalid"}, {"message", "Ключи команды в базе повреждены"}, {"status", 0}}))
        << depth;
    EXPECT_EQ(answers[1]["ok"]["signedIn"], true);
  }
}

TEST_F(DeepJson, ACaseTextAColleagueSealedIsNotRead) {
  orgs.add_org("t", "Коллегия", "buro", kDeepAnna.id);
  auto made = call1("create_cloud_org_case", {{"orgId", "t"}, {"data", {{"number", "А40-7/2026"}}}});
  ASSERT_TRUE(made.contains("ok")) << made;
  // Once a case has been made, the export holds the organisation's key, version 1. The test needs
  // that key to seal a text the way a colleague would.
  const Json keys = Json::parse(call1("plugin:vendrix|e2e_export", Json::object())["ok"].get<std::string>());
  auto key = vendrix_e2e::key_from_b64(keys["scopes"]["org:t"]["1"].get<std::string>());
  ASSERT_TRUE(key);

  for (std::size_t depth : kDepths) {
    const std::string text = nested(depth);
    // Sealed with the organisation's real key, so that it is the opened text that gets refused. A
    // wrong key would also give a locked case, but the nested JSON would then never be reached.
    const Json record = {{"id", "r-deep"},      {"org", "t"},       {"owner", "u-boris"},
                         {"visibility", "org"}, {"version", 1},     {"updated_at", "2026-12-16T07:00:00Z"},
                         {"updated_by", "u-boris"},
                         {"data", {{"e2e", vendrix_e2e::seal(key->key(), 1, "org:t", "dumvel.case",
                                                             vendrix_e2e::bytes_of(text))}}}};
    fake.script("GET", "/records", Script::reply(200, Json::array({record}).dump()));
    auto answers = call({{"list_cloud_org_cases", {{"orgId", "t"}}}, {"plugin:vendrix|status", Json::object()}});
    // Not read, and listed as a case that cannot be read rather than failing the listing.
    ASSERT_EQ(answers[0]["ok"].size(), 1u) << answers[0];
    EXPECT_EQ(answers[0]["ok"][0]["locked"], true) << depth;
    EXPECT_EQ(answers[0]["ok"][0]["data"], Json::object()) << depth;
    EXPECT_EQ(answers[1]["ok"]["signedIn"], true);
  }
  // The service's own listing still opens.
  auto listed = call1("list_cloud_org_cases", {{"orgId", "t"}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  EXPECT_EQ(listed["ok"].size(), 1u);
}

}  // namespace

namespace account_plugin::testing {
namespace {

using test_support::Script;

class DeepJsonLive : public HeadlessService {};

// Frames arrive in the order sent, so once the event for "6" is seen both deep frames have been
// dealt with, and no timed wait is needed. The list holds no event for them and no "disconnected",
// and the single connection shows that the channel was not reopened.
TEST_F(DeepJsonLive, AFrameIsDroppedAndTheChannelStays) {
  sign_in();
  test_support::FakeLive& ws = fake.live();
  ASSERT_TRUE(call("live_start", {{"device", "d"}, {"name", "n"}}).ok);
  // The channel must be up before the frames are sent, or there would be no connection to carry
  // them.
  ASSERT_EQ(wait_live(1), Json::array({{{"type", "connected"}}}));
  for (std::size_t depth : kDepths) ws.send_text(nested(depth));
  ws.send_text("6");
  auto seen = wait_live(2);
  EXPECT_EQ(Json(seen), Json::parse(R"([{"type":"connected"}, {"type":"event","event":6}])"));
  EXPECT_EQ(ws.connections().size(), 1u);
  EXPECT_TRUE(call("status").ok);
}

TEST_F(DeepJsonLive, TheOrganisationsKeyCopyIsIgnoredAtStartUp) {
  sign_in();
  test_support::FakeOrgs orgs{fake};
  app.stop();
  {
    // Written straight into the program's own database, with the same credentials store, while the
    // program is stopped. The enclosing block closes the database before restart() opens it again.
    auto db = dumvel::db::Database::open(app.data_dir(), platform::file_store(dir.path() + "/credentials"), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([](dumvel::db::Connection& c) {
      return dumvel::repository::team_keys::set(c, R"({"v":1,"scopes":)" + nested(100'000) + "}");
    }));
  }
  app.restart();
  // The first organisation command restores the copy; the program answers it and more.
  auto listed = app.call("list_cloud_orgs");
  EXPECT_TRUE(listed.ok) << listed.error();
  EXPECT_TRUE(call("status").ok);
}

}  // namespace
}  // namespace account_plugin::testing
