// The cloud commands and the start-up adoption, through the headless program.
#include <filesystem>

#include "db/database.hpp"
#include "lib/headless_run.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cloud_account.hpp"
#include "support/fake_service/fake_vault.hpp"

namespace {

using framework::Json;
const test_support::User kAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
constexpr const char* kPass = "длинный пароль синхронизации";

class CloudCommands : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    fake.add_user(kAnna);
  }
  Json sign_in() {
    return {"plugin:vendrix|sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", kAnna.password}}};
  }
  test_support::FakeService fake;
  test_support::FakeVault vault{fake};
};

TEST_F(CloudCommands, TheAccountViewFollowsTheSession) {
  auto fresh = call1("get_cloud_account", Json::object());
  EXPECT_EQ(fresh["ok"], Json::parse(R"({"serverUrl":"","email":"","connected":false,"lastSyncedVersion":0,"lastSyncedAt":""})"))
      << fresh;
  ASSERT_TRUE(call({{"plugin:vendrix|sign_in", sign_in()[1]}})[0].contains("ok"));
  auto a = call({{"cloud_session_changed", Json::object()}});
  EXPECT_EQ(a[0]["ok"]["connected"], true) << a[0];
  EXPECT_EQ(a[0]["ok"]["email"], kAnna.email);
  auto synced = call1("cloud_sync_now", {{"passphrase", kPass}});
  EXPECT_EQ(synced["ok"], Json::parse(R"({"kind":"pushed","version":1})")) << synced;
  EXPECT_EQ(call1("get_cloud_account", Json::object())["ok"]["lastSyncedVersion"], 1);

  // A choice with a capital letter is refused before anything is sent.
  fake.clear_log();
  auto refused = call1("cloud_resolve_sync_conflict", {{"passphrase", kPass}, {"choice", "KeepLocal"}, {"remoteVersion", 1}});
  ASSERT_TRUE(refused["err"].is_string()) << refused;
  EXPECT_NE(refused["err"].get<std::string>().find("`choice`"), std::string::npos);
  // (The run's live channel may have refreshed the token at start-up: only the vault counts.)
  EXPECT_TRUE(fake.log("/vault/dumvel").empty());

  // Marks left by another account are cleared while this one is signed in.
  {
    auto db = dumvel::db::Database::open(data_dir(), platform::file_store(root() + "/keys"), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([](dumvel::db::Connection& c) {
      return dumvel::repository::cloud_account::set_account(c, "https://other.example", "boris@example.test");
    }));
  }
  auto switched = call1("cloud_session_changed", Json::object());
  EXPECT_EQ(switched["ok"]["connected"], true) << switched;
  EXPECT_EQ(switched["ok"]["lastSyncedVersion"], 0);

  ASSERT_TRUE(call({{"plugin:vendrix|sign_out", Json::object()}})[0].contains("ok"));
  auto out = call1("cloud_session_changed", Json::object());
  EXPECT_EQ(out["ok"]["connected"], false) << out;
  EXPECT_EQ(out["ok"]["lastSyncedVersion"], 0);
  EXPECT_EQ(out["ok"]["lastSyncedAt"], "");
}

// A number asked for and then not used (the new case cancelled) gives the next sync nothing
// to push; the counter still reaches the file, so the next run goes on from it.
TEST_F(CloudCommands, ACaseNumberAloneIsNoLocalChange) {
  ASSERT_TRUE(call({{"plugin:vendrix|sign_in", sign_in()[1]}})[0].contains("ok"));
  ASSERT_EQ(call1("cloud_session_changed", Json::object())["ok"]["connected"], true);
  auto pushed = call1("cloud_sync_now", {{"passphrase", kPass}});
  ASSERT_EQ(pushed["ok"], Json::parse(R"({"kind":"pushed","version":1})")) << pushed;

  const Json civil = {{"caseType", "Гражданское"}};
  auto first = call1("generate_case_number", civil);
  ASSERT_TRUE(first["ok"].is_string()) << first;
  EXPECT_TRUE(first["ok"].get<std::string>().starts_with("2-1/"));
  auto then = call({{"generate_case_number", civil}, {"cloud_sync_now", {{"passphrase", kPass}}}});
  ASSERT_TRUE(then[0]["ok"].is_string()) << then[0];
  EXPECT_TRUE(then[0]["ok"].get<std::string>().starts_with("2-2/"));
  EXPECT_EQ(then[1]["ok"], Json::parse(R"({"kind":"upToDate","version":1})")) << then[1];
  EXPECT_EQ(vault.copy(kAnna.id)->version, 1);
}

TEST_F(CloudCommands, StartUpMovesAnOlderSessionToTheClient) {
  call({});  // the first run makes the database
  auto put = [&](const std::string& server) {
    auto db = dumvel::db::Database::open(data_dir(), platform::file_store(root() + "/keys"), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([&](dumvel::db::Connection& c) {
      return dumvel::repository::cloud_account::put(c, {server, kAnna.email, "", fake.issue(kAnna.id).refresh, 0, ""});
    }));
  };
  put("http://example.com");  // refused: plain http to a public host
  testing::internal::CaptureStderr();
  EXPECT_EQ(call1("plugin:vendrix|status", Json::object())["ok"]["signedIn"], false);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("The earlier session was not moved to the account: "),
            std::string::npos);

  put(fake.origin());
  auto status = call1("plugin:vendrix|status", Json::object());
  EXPECT_EQ(status["ok"]["signedIn"], true) << status;
  EXPECT_EQ(status["ok"]["email"], kAnna.email);
  auto db = dumvel::db::Database::open(data_dir(), platform::file_store(root() + "/keys"), dumvel::repository::bookkeeping::hooks()).value();
  auto row = db->read([](dumvel::db::Connection& c) { return dumvel::repository::cloud_account::get(c); }).value();
  EXPECT_EQ(row.refresh_token, "");
}

}  // namespace
