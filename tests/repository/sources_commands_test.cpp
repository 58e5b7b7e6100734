// The case source, judicial act and court instance commands through the real program on its
// encrypted database.
#include <gtest/gtest.h>

#include <string>

#include "case_fixture.hpp"
#include "sync_fixture.hpp"

namespace dumvel::sync_test {
namespace {

using framework::Json;

// One message answers every refused link, whatever the reason for the refusal.
inline constexpr const char* kLinkMessage =
    "Ссылка должна вести на карточку дела на сайте суда (sudrf.ru, msudrf.ru, mos-gorsud.ru, kad.arbitr.ru)";
// Commands pass the database's own error through when the case does not exist.
inline constexpr const char* kNoCase = "sqlite error: FOREIGN KEY constraint failed";

// Each test first prepares rows in a plain in-memory connection, then calls start(), which puts
// that database under the running program. From there on it talks to the program through commands.
// The directory is declared before the session that is built on its path.
class SourceCommands : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::AppSession app{dir.path()};
  db::Connection conn = records_test::fresh();
  std::int64_t case_id = 0;
  std::int64_t other_case = 0;

  void SetUp() override {
    case_id = records_test::add_case(conn, {});
    other_case = records_test::add_case(conn, {});
  }
  // The image is taken at this moment, so rows added to conn afterwards never reach the program.
  // Ids noted earlier stay valid, as the image carries the rows with their ids.
  void start() { records_test::plant(app, dir.path(), conn); }

  // A failure is recorded without ending the test, and the value is returned in either case.
  Json ok_call(const std::string& cmd, const Json& args) {
    auto got = app.call(cmd, args);
    EXPECT_TRUE(got.ok) << cmd << ": " << got.error();
    return got.value;
  }
  std::string err_call(const std::string& cmd, const Json& args) {
    auto got = app.call(cmd, args);
    EXPECT_FALSE(got.ok) << cmd << " answered " << got.value.dump();
    return got.error();
  }
  Json attach(std::int64_t id, const Json& input) { return ok_call("attach_case_source", {{"caseId", id}, {"input", input}}); }
};

// Attaching goes from no link through a null and a blank one to a full one. The accepted link has
// outer spaces and a host in capitals, so the check allows for both while the stored text keeps
// them.
TEST_F(SourceCommands, AttachChecksOnlyANonBlankLinkAndStoresTheInputAsGiven) {
  start();
  // With an empty input the provider falls back to a default and the link is null.
  auto plain = attach(case_id, Json::object());
  EXPECT_EQ(plain["provider"], "gas_pravosudie");
  EXPECT_TRUE(plain["cardUrl"].is_null());
  EXPECT_EQ(plain["caseId"], case_id);
  EXPECT_EQ(plain["lastStatus"], "");
  EXPECT_TRUE(plain["lastSyncAt"].is_null());

  EXPECT_TRUE(attach(case_id, {{"cardUrl", nullptr}})["cardUrl"].is_null());
  EXPECT_EQ(attach(case_id, {{"cardUrl", "  \t"}})["cardUrl"], "  \t");

  auto linked = attach(case_id, {{"provider", "mos_gorsud"},
                                 {"cardUrl", " https://MOS-GORSUD.ru/mgs/cases/1 "},
                                 {"courtCode", "77OS0000"},
                                 {"externalNumber", "33-1/2026"},
                                 {"uid", "77OS0000-01-2026-000001-11"}});
  EXPECT_EQ(linked["id"], plain["id"]);  // replaced in place
  EXPECT_EQ(linked["provider"], "mos_gorsud");
  EXPECT_EQ(linked["cardUrl"], " https://MOS-GORSUD.ru/mgs/cases/1 ");  // untrimmed
  EXPECT_EQ(linked["courtCode"], "77OS0000");
  EXPECT_EQ(linked["externalNumber"], "33-1/2026");
  EXPECT_EQ(linked["uid"], "77OS0000-01-2026-000001-11");

  // In order: a host not on the list, a wrong scheme, a user name before the host, a host that
  // merely ends in the letters of an allowed one, a subdomain of kad.arbitr.ru, and text that is
  // no link. Subdomains are not refused everywhere: sud.sudrf.ru is accepted in the next test.
  for (const char* bad : {"https://example.org/card", "ftp://sudrf.ru/card", "https://user@sudrf.ru/card",
                          "https://notsudrf.ru/card", "https://a.kad.arbitr.ru/Card/1", "не ссылка"}) {
    EXPECT_EQ(err_call("attach_case_source", {{"caseId", case_id}, {"input", {{"cardUrl", bad}}}}), kLinkMessage)
        << bad;
  }
  EXPECT_EQ(ok_call("get_case_source", {{"caseId", case_id}}), linked);  // untouched by the refusals

  // The empty input has no link to refuse, so the call gets as far as the database and fails on
  // the foreign key.
  EXPECT_EQ(err_call("attach_case_source", {{"caseId", 999}, {"input", Json::object()}}), kNoCase);
  EXPECT_NE(err_call("attach_case_source", {{"caseId", case_id}}).find("missing required key input"),
            std::string::npos);
}

// Attaching again keeps the source's row and id, which its proposals hang on, but resets what the
// last check left behind: status, message, time and snapshot.
TEST_F(SourceCommands, ReattachingKeepsTheSourceAndItsPendingProposalsAndClearsTheLastCheck) {
  Sourced s{case_id, add_source(conn, case_id)};
  // Written directly to stand for a finished check, so that there is something to clear.
  ok(db::execute(conn,
                 "UPDATE case_sources SET last_status = 'ok', last_message = 'новых предложений: 1', "
                 "last_sync_at = datetime('now'), snapshot = '{}' WHERE id = ?1",
                 s.source_id));
  auto pending = propose(conn, s, "judge_set", "Иванова", {{"judge", "Иванова"}});
  auto rejected = propose(conn, s, "court_set", "Суд", {{"court", "Суд"}});
  ok(repository::sync::resolve_proposal(conn, rejected, repository::sync::kRejected));
  start();

  auto before = ok_call("get_case_source", {{"caseId", case_id}});
  EXPECT_EQ(before["lastStatus"], "ok");
  EXPECT_TRUE(before["lastSyncAt"].is_string());

  // A different link is given, yet the id must stay the same and both proposals must keep their
  // states.
  auto after = attach(case_id, {{"cardUrl", "https://sud.sudrf.ru/modules.php?name=sud_delo&case_id=2"}});
  EXPECT_EQ(after["id"], s.source_id);
  EXPECT_EQ(after["lastStatus"], "");
  EXPECT_EQ(after["lastMessage"], "");
  EXPECT_TRUE(after["lastSyncAt"].is_null());
  auto listed = ok_call("list_sync_proposals", {{"caseId", case_id}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], pending);
  EXPECT_EQ(listed[0]["state"], "pending");
  EXPECT_EQ(listed[1]["state"], "rejected");

  // The snapshot is checked in the stored database, so the program is stopped before that is read.
  // Only this case has a source, so the query without a condition meets a single row.
  app.stop();
  auto stored = records_test::read_back(app, dir.path());
  EXPECT_EQ(records_test::scalar(stored, "SELECT snapshot IS NULL FROM case_sources"), 1);
}

// Proposals belong to the source and go with it, whether pending or accepted. Acts and instances
// are recorded against the case itself and stay.
TEST_F(SourceCommands, DetachDropsEveryProposalOfTheSourceButNotActsOrInstances) {
  Sourced s{case_id, add_source(conn, case_id)};
  // The second case is the control: its source and its proposal must survive the detach of the
  // first.
  Sourced other{other_case, add_source(conn, other_case)};
  propose(conn, s, "judge_set", "Иванова", {{"judge", "Иванова"}});
  auto accepted = propose(conn, s, "court_set", "Суд", {{"court", "Суд"}});
  ok(repository::sync::resolve_proposal(conn, accepted, repository::sync::kAccepted));
  propose(conn, other, "judge_set", "Иванова", {{"judge", "Иванова"}});
  ok(repository::sync::insert_act(conn, case_id, "2026-01-01", "Решение", "https://sudrf.ru/act/1", true));
  ok(repository::sync::upsert_instance(conn, case_id, {.instance_label = "Первая инстанция"}));
  start();

  auto all = ok_call("list_case_sources", Json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["caseId"], case_id);
  EXPECT_EQ(all[1]["caseId"], other_case);

  EXPECT_TRUE(ok_call("detach_case_source", {{"caseId", case_id}}).is_null());
  // After the detach the source reads as null and the proposals as an empty array, not as errors.
  EXPECT_TRUE(ok_call("get_case_source", {{"caseId", case_id}}).is_null());
  EXPECT_EQ(ok_call("list_sync_proposals", {{"caseId", case_id}}), Json::array());
  EXPECT_EQ(ok_call("list_sync_proposals", {{"caseId", other_case}}).size(), 1u);
  EXPECT_EQ(ok_call("list_judicial_acts", {{"caseId", case_id}}).size(), 1u);
  EXPECT_EQ(ok_call("list_case_instances", {{"caseId", case_id}}).size(), 1u);
  EXPECT_EQ(ok_call("list_case_sources", Json::object()).size(), 1u);

  EXPECT_TRUE(ok_call("detach_case_source", {{"caseId", case_id}}).is_null());  // nothing left: no error
}

// An act marked as coming from the court accepts only a new note, while one added by hand takes
// every field of an update.
TEST_F(SourceCommands, ActsFromTheCourtKeepTheirFactsAndHandAddedOnesChangeWhole) {
  ok(repository::sync::insert_act(conn, case_id, "2026-03-01", "Решение", "https://sudrf.ru/act/1", true));
  const auto court_act = conn.last_insert_rowid();
  start();

  auto add = [&](const std::string& date, const std::string& title, const std::string& url) {
    return ok_call("add_judicial_act", {{"caseId", case_id}, {"date", date}, {"title", title}, {"url", url}});
  };
  EXPECT_TRUE(add("2026-04-10", " Определение ", "https://sudrf.ru/act/2").is_null());
  add("2026-04-11", "Другое", "https://sudrf.ru/act/2");  // same address: dropped
  // Blank addresses do not count as equal, so both rows stay. With the court's act and the first
  // one added by hand that makes the four listed below.
  add("", "Без адреса", "");
  add("", "Без адреса", "");
  EXPECT_EQ(err_call("add_judicial_act", {{"caseId", 999}, {"date", ""}, {"title", "x"}, {"url", ""}}), kNoCase);

  auto acts = ok_call("list_judicial_acts", {{"caseId", case_id}});
  ASSERT_EQ(acts.size(), 4u);
  // The newest date comes first and empty dates come last; between two equal dates the higher id
  // leads.
  EXPECT_EQ(acts[0]["date"], "2026-04-10");
  EXPECT_EQ(acts[0]["title"], " Определение ");  // stored as given
  EXPECT_EQ(acts[0]["fromCourt"], false);
  EXPECT_EQ(acts[1]["id"], court_act);
  EXPECT_EQ(acts[1]["fromCourt"], true);
  EXPECT_EQ(acts[2]["date"], "");
  EXPECT_GT(acts[2]["id"].get<std::int64_t>(), acts[3]["id"].get<std::int64_t>());
  const auto hand_act = acts[0]["id"].get<std::int64_t>();

  // Sends the same date, title and note for either kind of act, so the differing results come from
  // the act's origin alone. The spaces and line break around the note are trimmed.
  auto update = [&](std::int64_t id, const std::string& url) {
    return app.call("update_judicial_act", {{"id", id},
                                            {"date", "2027-01-01"},
                                            {"title", "Новое"},
                                            {"url", url},
                                            {"note", "  обжаловать\n"}});
  };
  auto court = update(court_act, "https://sudrf.ru/other");
  ASSERT_TRUE(court.ok) << court.error();
  EXPECT_EQ(court.value, (Json{{"id", court_act}, {"date", "2026-03-01"}, {"title", "Решение"},
                               {"url", "https://sudrf.ru/act/1"}, {"fromCourt", true}, {"note", "обжаловать"}}));
  auto hand = update(hand_act, "https://sudrf.ru/act/3");
  ASSERT_TRUE(hand.ok) << hand.error();
  EXPECT_EQ(hand.value, (Json{{"id", hand_act}, {"date", "2027-01-01"}, {"title", "Новое"},
                              {"url", "https://sudrf.ru/act/3"}, {"fromCourt", false}, {"note", "обжаловать"}}));

  // The address belongs to the court's act of the same case. Adding a taken address is dropped
  // silently, but changing an act to one is an error, and the row keeps its former address.
  auto clash = update(hand_act, "https://sudrf.ru/act/1");
  EXPECT_FALSE(clash.ok);
  EXPECT_EQ(clash.error(), "sqlite error: UNIQUE constraint failed: judicial_acts.case_id, judicial_acts.url");
  EXPECT_EQ(ok_call("list_judicial_acts", {{"caseId", case_id}})[0]["url"], "https://sudrf.ru/act/3");
  EXPECT_EQ(update(999, "").error(), "sqlite error: Query returned no rows");

  // The court's act can be deleted too, and deleting it a second time is no error. Three of the
  // four acts remain.
  EXPECT_TRUE(ok_call("delete_judicial_act", {{"id", court_act}}).is_null());
  EXPECT_TRUE(ok_call("delete_judicial_act", {{"id", court_act}}).is_null());
  EXPECT_EQ(ok_call("list_judicial_acts", {{"caseId", case_id}}).size(), 3u);
}

// Court code and number together identify an instance. When both match, the stored row is
// overwritten; with the number empty there is nothing to match on, so a new row is added.
TEST_F(SourceCommands, InstancesWithCourtAndNumberAreUpdatedInPlaceOthersAdded) {
  start();
  // The court name, result and result address are built from the label, so a field left over from
  // an earlier write would show.
  auto add = [&](const std::string& label, const std::string& code, const std::string& number,
                 const std::string& date) {
    return app.call("add_case_instance", {{"caseId", case_id},
                                          {"label", label},
                                          {"courtCode", code},
                                          {"courtName", label + " суд"},
                                          {"number", number},
                                          {"date", date},
                                          {"result", "итог " + label},
                                          {"resultUrl", "/doc/" + label}});
  };
  ASSERT_TRUE(add("Первая", "77RS0001", "2-5/2026", "2026-01-10").ok);
  ASSERT_TRUE(add("Апелляция", "77RS0001", "2-5/2026", "2026-02-10").ok);  // same court and number
  ASSERT_TRUE(add("Без номера", "77RS0001", "", "2026-03-10").ok);
  ASSERT_TRUE(add("Без номера", "77RS0001", "", "2026-03-10").ok);  // typed by hand: kept twice
  ASSERT_TRUE(add("Пустая", "", "", "").ok);
  auto missing = app.call("add_case_instance", {{"caseId", 999}, {"label", ""}, {"courtCode", ""}, {"courtName", ""},
                                                {"number", ""}, {"date", ""}, {"result", ""}, {"resultUrl", ""}});
  EXPECT_EQ(missing.error(), kNoCase);

  // Five successful adds leave four rows, because the second replaced the first. They are listed
  // by date, newest first: the two of 2026-03-10, then 2026-02-10, then the one without a date.
  auto listed = ok_call("list_case_instances", {{"caseId", case_id}});
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["instanceLabel"], "Без номера");
  EXPECT_EQ(listed[2]["instanceLabel"], "Апелляция");
  // The whole row is compared to show that the update replaced the label, date, court name and
  // result together. The id is taken from the answer itself, so it is not tested here.
  EXPECT_EQ(listed[2], (Json{{"id", listed[2]["id"]}, {"instanceLabel", "Апелляция"}, {"courtCode", "77RS0001"},
                             {"courtName", "Апелляция суд"}, {"instanceNumber", "2-5/2026"}, {"date", "2026-02-10"},
                             {"result", "итог Апелляция"}, {"resultUrl", "/doc/Апелляция"}}));
  EXPECT_EQ(listed[3]["date"], "");

  // An unknown id is accepted as well and removes nothing, so the two calls take away one row and
  // three remain.
  EXPECT_TRUE(ok_call("delete_case_instance", {{"id", listed[2]["id"]}}).is_null());
  EXPECT_TRUE(ok_call("delete_case_instance", {{"id", 999}}).is_null());
  EXPECT_EQ(ok_call("list_case_instances", {{"caseId", case_id}}).size(), 3u);
}

}  // namespace
}  // namespace dumvel::sync_test
