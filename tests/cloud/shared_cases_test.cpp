// Two and three desktops around one organisation's shared case, with the service's copy
// opened independently by the key taken from a database.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/vault.hpp"
#include "handlers/cloud_orgs.hpp"
#include "org_desktop.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_orgs.hpp"
#include "support/fake_service/fake_vault.hpp"
#include "support/python_script.hpp"

namespace dumvel::cloud {
namespace {

namespace h = handlers::cloud_orgs;
using orgs::Json;
using testing::Desktop;
using testing::kAnna;
using testing::kBoris;

constexpr const char* kPass = "длинный пароль синхронизации";

class SharedCases : public ::testing::Test {
 protected:
  SharedCases() {
    fake.add_user(kAnna);
    fake.add_user(kBoris);
  }
  // A's organisation with Boris in it, and one case of A's shared with him.
  void make_case() {
    auto org = a.as_process([&] { return h::create_cloud_org(a.client, "Коллегия", "kollegia"); });
    ASSERT_TRUE(org) << org.error();
    org_id = org->org.id;
    service.add_member(org_id, kBoris.id);
    const Json form = {{"number", " А40-12345/2026 "}, {"client", "ООО «Ромашка»"}, {"court", ""}};
    auto made = a.as_process([&] { return h::create_cloud_org_case(a.client, *a.db, org_id, {form}); });
    ASSERT_TRUE(made) << made.error();
    case_id = made->team_case.id;
    plain = made->team_case.data;
    ASSERT_TRUE(h::share_cloud_org_case(a.client, case_id, kBoris.email));
  }
  // The desktop's listing of the organisation's cases, run as its own process.
  std::vector<h::TeamCaseView> list(Desktop& d) {
    auto listed = d.as_process([&] { return h::list_cloud_org_cases(d.client, *d.db, org_id); });
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<h::TeamCaseView>{});
  }
  // The plain text the record data opens to with the key in `copy`, opened by Python.
  std::string independent_open(const std::string& copy, const Json& data) {
    const std::string copy_file = a.dir.path() / "copy.json", data_file = a.dir.path() / "data.json";
    std::ofstream(copy_file) << copy;
    std::ofstream(data_file) << data.dump();
    auto run = test_support::run_python("tests/cloud/case_opener.py", {copy_file, org_id, data_file});
    return run.code == 0 && run.lines.size() == 1 ? run.lines[0] : "failed: " + run.err;
  }

  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  test_support::FakeOrgs service{fake};
  test_support::FakeVault vault{fake};
  Desktop a{fake, kAnna};
  Desktop b{fake, kBoris};
  std::string org_id, case_id;
  Json plain;
};

TEST_F(SharedCases, ASecondDesktopOpensTheCaseOnceTheOwnersProgramGrantsTheKey) {
  ASSERT_NO_FATAL_FAILURE(make_case());
  auto waiting = list(b);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(Json(waiting[0])["locked"], true);
  EXPECT_EQ(Json(waiting[0])["data"], Json::object());
  EXPECT_EQ(b.blob(), "");

  // A's program grants the key to B's waiting device in its next key sync.
  ASSERT_TRUE(a.client.e2e_sync("org:" + org_id));
  auto opened = list(b);
  ASSERT_EQ(opened.size(), 1u);
  const Json view = opened[0];
  EXPECT_EQ(view["locked"], false);
  EXPECT_EQ(orgs::plain_text(view["data"]), orgs::plain_text(plain));
  EXPECT_EQ(view["id"], case_id);
  EXPECT_EQ(view["ownerUserId"], kAnna.id);
  EXPECT_NE(b.blob().find("\"org:" + org_id + "\""), std::string::npos);  // B's database keeps it now

  // The service holds only the sealed text; the key from A's database opens it elsewhere.
  const Json stored = service.record(case_id).value().data;
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored.contains("e2e"));
  EXPECT_EQ(independent_open(a.blob(), stored),
            R"({"client":"ООО «Ромашка»","court":"","number":"А40-12345/2026","status":"в работе"})");
}

TEST_F(SharedCases, AThirdDesktopThatPulledTheVaultOpensTheCasesWithTheOwnerAway) {
  ASSERT_NO_FATAL_FAILURE(make_case());
  ASSERT_EQ(sync_now(*a.db, a.client, kPass).value().kind, SyncOutcome::Kind::pushed);
  // From here on nothing of A's runs.

  // One desktop lists the cases before its first pull (its restore is spent on an empty copy)...
  Desktop early{fake, kAnna};
  auto before = list(early);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].team_case.locked);
  auto pulled = sync_now(*early.db, early.client, kPass);
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->kind, SyncOutcome::Kind::pulled);  // listing wrote nothing that asks for a conflict
  (void)list(early);  // keeps the pulled keys and merges them
  auto after = list(early);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].team_case.locked);
  EXPECT_EQ(orgs::plain_text(after[0].team_case.data), orgs::plain_text(plain));
  EXPECT_EQ(early.blob(), a.blob());

  // ...another pulls first and opens them at once.
  Desktop late{fake, kAnna};
  ASSERT_EQ(sync_now(*late.db, late.client, kPass).value().kind, SyncOutcome::Kind::pulled);
  auto listed = list(late);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].team_case.locked);
  EXPECT_EQ(orgs::plain_text(listed[0].team_case.data), orgs::plain_text(plain));
}

}  // namespace
}  // namespace dumvel::cloud
