// The organisation and shared-case commands through the headless program.
#include "db/database.hpp"
#include "lib/headless_run.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/sync_state.hpp"
#include "repository/team_keys.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"

namespace {

using framework::Json;
// Anna is the user SetUp() signs in, so she becomes the owner of what the tests create. Boris gets
// no session here and serves only as the colleague.
const test_support::User kOrgAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
const test_support::User kBoris{"u-boris", "boris@example.test", "пароль-бориса", "Борис", true, {"dumvel"}};

// Each test starts signed in as Anna against its own fake service. The ASSERT in SetUp() matters:
// a fatal failure there makes gtest skip the test body, so a broken sign-in is reported once and
// not as a string of odd answers.
class OrgCommands : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    fake.add_user(kOrgAnna);
    fake.add_user(kBoris);
    auto signed_in = call1("plugin:vendrix|sign_in",
                           {{"server", fake.origin()}, {"email", kOrgAnna.email}, {"password", kOrgAnna.password}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
  }
  // Reads the program's data directory directly, past the commands, so a test can check what they
  // stored. The key store must be the file under root().
  std::shared_ptr<dumvel::db::Database> open_db() {
    return dumvel::db::Database::open(data_dir(), platform::file_store(root() + "/keys"), dumvel::repository::bookkeeping::hooks()).value();
  }
  // Must stay declared before the two members below, which are built from it: members are
  // constructed in this order and destroyed in reverse.
  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  test_support::FakeOrgs service{fake};
};

TEST_F(OrgCommands, AnOrganisationAndItsSharedCase) {
  // Answers come back in the order of the commands, so the listing at index 1 already holds the
  // organisation made at index 0.
  auto made = call({{"create_cloud_org", {{"name", " Коллегия "}, {"kind", "kollegia"}}},
                    {"list_cloud_orgs", Json::object()}});
  ASSERT_TRUE(made[0].contains("ok")) << made[0];
  const std::string org = made[0]["ok"]["id"];
  // The name keeps its outer spaces, unlike the case number further down, which is trimmed.
  EXPECT_EQ(made[0]["ok"], Json({{"id", org}, {"name", " Коллегия "}, {"kind", "kollegia"}, {"role", "owner"},
                                 {"createdAt", "2026-12-16T06:00:00Z"}}));
  EXPECT_EQ(made[1]["ok"], Json::array({made[0]["ok"]}));
  service.add_member(org, kBoris.id);

  auto created = call({{"create_cloud_org_case", {{"orgId", org}, {"data", {{"number", " А40-7/2026 "}}}}}});
  ASSERT_TRUE(created[0].contains("ok")) << created[0];
  const Json view = created[0]["ok"];
  const std::string id = view["id"];
  // Two changes are made to the fields on the way in: the number loses its outer spaces, and the
  // missing status becomes "в работе".
  EXPECT_EQ(view["data"], Json({{"number", "А40-7/2026"}, {"status", "в работе"}}));
  EXPECT_EQ(view["locked"], false);
  EXPECT_EQ(view["ownerUserId"], kOrgAnna.id);

  // The key this desktop made is in its database now, and that write was counted.
  std::int64_t changes = 0;
  {
    // The block closes this handle before the next commands run.
    auto db = open_db();
    const std::string blob = db->read([](dumvel::db::Connection& c) { return dumvel::repository::team_keys::get(c); }).value();
    // Keys are filed by scope and then by version, so the organisation's first key sits under
    // "org:<id>" and "1".
    EXPECT_NE(blob.find("\"org:" + org + "\":{\"1\":"), std::string::npos) << blob;
    EXPECT_EQ(blob.find("user:"), std::string::npos) << blob;
    changes = db->read([](dumvel::db::Connection& c) { return dumvel::repository::sync_state::get(c); }).value().local_changes;
  }

  // Order matters in this batch. The listing runs before the updates and must equal the view from
  // creation. The first update raises the version by one, which makes the same baseVersion stale
  // for the second.
  auto rest = call({{"list_cloud_org_cases", {{"orgId", org}}},
                    {"update_cloud_org_case", {{"orgId", org}, {"caseId", id}, {"data", {{"number", "2-1/2024"}}},
                                               {"baseVersion", view["version"]}}},
                    {"update_cloud_org_case", {{"orgId", org}, {"caseId", id}, {"data", Json::object()},
                                               {"baseVersion", view["version"]}}},
                    {"list_cloud_org_members", {{"orgId", org}}},
                    {"share_cloud_org_case", {{"caseId", id}, {"email", kBoris.email}}},
                    {"unshare_cloud_org_case", {{"caseId", id}, {"userId", kBoris.id}}},
                    {"unshare_cloud_org_case", {{"caseId", id}, {"userId", "../x"}}},
                    {"create_cloud_org_case", {{"orgId", org}, {"data", "строка"}}}});
  EXPECT_EQ(rest[0]["ok"], Json::array({view})) << rest[0];
  EXPECT_EQ(rest[1]["ok"], view["version"].get<std::int64_t>() + 1) << rest[1];
  EXPECT_EQ(rest[2]["err"], "дело уже изменили — обновите список и попробуйте снова");
  EXPECT_EQ(rest[3]["ok"][1]["email"], kBoris.email) << rest[3];
  EXPECT_EQ(rest[4]["ok"], nullptr) << rest[4];
  EXPECT_EQ(rest[5]["ok"], nullptr) << rest[5];
  EXPECT_EQ(rest[6]["err"], "некорректный идентификатор");
  // The data must be an object; a bare string is refused.
  EXPECT_EQ(rest[7]["err"], "поля дела не разобраны");

  // No new key: the copy was not written again.
  auto db = open_db();
  EXPECT_EQ(db->read([](dumvel::db::Connection& c) { return dumvel::repository::sync_state::get(c); }).value().local_changes,
            changes);
}

// SetUp() has signed in, so the test signs out first. The organisation "t" was never created, yet
// the answer is about the session.
TEST_F(OrgCommands, SignedOut) {
  ASSERT_TRUE(call1("plugin:vendrix|sign_out", Json::object()).contains("ok"));
  auto answers = call({{"list_cloud_orgs", Json::object()}, {"list_cloud_org_cases", {{"orgId", "t"}}}});
  EXPECT_EQ(answers[0]["err"], "сначала войдите в аккаунт VENDRIX");
  EXPECT_EQ(answers[1]["err"], "сначала войдите в аккаунт VENDRIX");
}

}  // namespace
