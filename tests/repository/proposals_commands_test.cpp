// The proposal commands through the real program on its encrypted database: proposals are
// stored as a sync run stores them, then reviewed one command at a time.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "case_fixture.hpp"
#include "repository/cases.hpp"
#include "sync_fixture.hpp"

namespace dumvel::sync_test {
namespace {

using framework::Json;

// Shared setup for the proposal tests. Data is first prepared through conn, then start() hands it
// to the application, and from there on the tests work only through commands. The order of the
// members matters: app is built from dir.path(), so dir has to be declared before it, and is also
// destroyed after it.
class ProposalCommands : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::AppSession app{dir.path()};
  db::Connection conn = records_test::fresh();
  Sourced s;
  std::int64_t hearing_id = 0;

  void SetUp() override {
    auto c = records_test::sample_case();
    // Replaces the sample's lower judge with an empty string before the case is stored, so the
    // lower instance proposal below starts from a known value.
    c.lower_judge = "";
    db::models::Hearing h;
    h.date = "2026-03-01";
    h.location = "Зал № 5";
    c.hearings = {h};
    auto stored = ok(repository::cases::create_full(conn, c));
    s.case_id = stored.id;
    s.source_id = add_source(conn, s.case_id);
    // The id is assigned when the case is stored, and the hearing_update proposal has to name it
    // in both its key and its payload.
    hearing_id = stored.hearings.at(0).id;
  }

  // Call this after the last write through conn, since the commands work on the application's own
  // database.
  void start() { records_test::plant(app, dir.path(), conn); }

  Json get_case() {
    auto got = app.call("get_case", {{"id", s.case_id}});
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(got.ok) << got.error();
    return got.value;
  }
  Json listed() {
    auto got = app.call("list_sync_proposals", {{"caseId", s.case_id}});
    EXPECT_TRUE(got.ok) << got.error();
    return got.value;
  }
  // Hands back the raw answer without checking it, since some tests expect the command to fail.
  test_support::Answer apply(std::int64_t id) { return app.call("apply_sync_proposal", {{"id", id}}); }
};

TEST_F(ProposalCommands, EachKindChangesTheCaseAndIsAccepted) {
  std::map<std::string, std::int64_t> ids;
  // Proposes the same fact twice. The first call yields the id that is kept for applying; the
  // second must yield 0, meaning that nothing was stored because the kind and key are already
  // known.
  auto both = [&](const std::string& kind, const std::string& key, const Json& payload) {
    ids[kind] = propose(conn, s, kind, key, payload);
    EXPECT_EQ(propose(conn, s, kind, key, payload), 0) << kind;  // a second run finds the same fact
  };
  both("number_set", "2-15/2026", {{"number", "2-15/2026"}});
  both("court_set", "Другой суд", {{"court", "Другой суд"}});
  both("judge_set", "Иванова И.И.", {{"judge", "Иванова И.И."}});
  // The key joins court, judge and number with bars, so the empty judge shows up as two bars in a
  // row.
  both("lower_instance_set", "Тверской суд||2-7/2025",
       {{"lower_court", "Тверской суд"}, {"lower_judge", ""}, {"lower_number", "2-7/2025"}});
  both("created_set", "2026-01-15", {{"created", "2026-01-15"}});
  // The key holds the hearing id as well as the result, which ties the proposal to one particular
  // hearing.
  both("hearing_update", std::to_string(hearing_id) + "|Отложено", {{"hearing_id", hearing_id}, {"result", "Отложено"}});
  both("hearing_add", "2026-05-01T11:00",
       {{"date", "2026-05-01"}, {"location", "Зал № 7"}, {"note", "Судебное заседание"}, {"time", "11:00"}});
  both("status_change", "closed", {{"status", "closed"}});
  both("event_add", "2026-01-15|Регистрация иска",
       {{"date", "2026-01-15"}, {"title", "Регистрация иска"}, {"type", "action"}});
  start();

  auto pending = listed();
  // Nine kinds were proposed twice each, and only the first of each pair may be stored.
  ASSERT_EQ(pending.size(), 9u);
  for (const auto& p : pending) EXPECT_EQ(p["state"], "pending");

  // The map iterates by kind name, so court_set is applied first and status_change last, whatever
  // the order in which they were proposed.
  for (const auto& [kind, id] : ids) {
    auto done = apply(id);
    ASSERT_TRUE(done.ok) << kind << ": " << done.error();
    EXPECT_TRUE(done.value.is_null());
  }

  // The file was saved by each write: a new run sees the changes.
  app.restart();
  auto c = get_case();
  EXPECT_EQ(c["number"], "2-15/2026");
  EXPECT_EQ(c["court"], "Другой суд");
  EXPECT_EQ(c["judge"], "Иванова И.И.");
  EXPECT_EQ(c["lowerCourt"], "Тверской суд");
  EXPECT_EQ(c["lowerJudge"], "");
  EXPECT_EQ(c["lowerNumber"], "2-7/2025");
  EXPECT_EQ(c["created"], "2026-01-15");
  EXPECT_EQ(c["status"], "closed");
  ASSERT_EQ(c["hearings"].size(), 2u);
  // Hearings are listed by date, so the original one of 2026-03-01 stays ahead of the one added
  // for 2026-05-01.
  EXPECT_EQ(c["hearings"][0]["id"], hearing_id);
  EXPECT_EQ(c["hearings"][0]["result"], "Отложено");
  // The new hearing's id is not known in advance and is taken from the answer. The payload carried
  // no result, which is stored as an empty string.
  EXPECT_EQ(c["hearings"][1], Json({{"id", c["hearings"][1]["id"]},
                                    {"date", "2026-05-01"},
                                    {"time", "11:00"},
                                    {"location", "Зал № 7"},
                                    {"note", "Судебное заседание"},
                                    {"result", ""}}));
  ASSERT_EQ(c["events"].size(), 1u);
  EXPECT_EQ(c["events"][0]["title"], "Регистрация иска");
  EXPECT_EQ(c["events"][0]["type"], "action");

  for (const auto& p : listed()) {
    EXPECT_EQ(p["state"], "accepted");
    EXPECT_TRUE(p.contains("resolvedAt"));
  }
  // An accepted proposal is settled for good: applying it a second time is refused.
  auto again = apply(ids["judge_set"]);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error(), "Предложение уже обработано");
}

TEST_F(ProposalCommands, RejectingSettlesWithoutChangingTheCase) {
  auto id = propose(conn, s, "judge_set", "Иванова И.И.", {{"judge", "Иванова И.И."}});
  start();

  auto rejected = app.call("reject_sync_proposal", {{"id", id}});
  ASSERT_TRUE(rejected.ok) << rejected.error();
  EXPECT_TRUE(rejected.value.is_null());
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "rejected");
  EXPECT_TRUE(list[0].contains("resolvedAt"));

  // Rejection is final as well, so a later apply fails and the judge keeps the sample's value.
  auto applied = apply(id);
  ASSERT_FALSE(applied.ok);
  EXPECT_EQ(applied.error(), "Предложение уже обработано");
  EXPECT_EQ(get_case()["judge"], "Петрова А.А.");

  // Rejecting again, or an id that names nothing, answers null and changes nothing.
  EXPECT_TRUE(app.call("reject_sync_proposal", {{"id", id}}).ok);
  EXPECT_TRUE(app.call("reject_sync_proposal", {{"id", 9999}}).ok);
  // Comparing the whole list also covers the state and the time of resolution recorded by the
  // first rejection.
  EXPECT_EQ(listed(), list);
  // Apply reports an unknown id, while reject accepts it quietly.
  auto missing = apply(9999);
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "sqlite error: Query returned no rows");
}

TEST_F(ProposalCommands, ApplyAllGoesOldestFirstAndAnswersTheCount) {
  // Both proposals set the same field but have different keys, so both are stored and the order in
  // which they are applied decides the final judge.
  auto older = propose(conn, s, "judge_set", "Старая", {{"judge", "Старая"}});
  auto newer = propose(conn, s, "judge_set", "Новая", {{"judge", "Новая"}});
  auto done = propose(conn, s, "number_set", "1", {{"number", "1"}});
  // Settled before the run, this proposal must be neither applied nor counted.
  ok(repository::sync::resolve_proposal(conn, done, repository::sync::kRejected));
  propose(conn, s, "number_set", "2-15/2026", {{"number", "2-15/2026"}});
  // With explicit dates, January is applied before February and the later value wins. The reverse
  // order would leave "Старая" as the judge.
  set_created_at(conn, older, "2026-01-01 10:00:00");
  set_created_at(conn, newer, "2026-02-01 10:00:00");
  start();

  auto all = app.call("apply_all_sync_proposals", {{"caseId", s.case_id}});
  ASSERT_TRUE(all.ok) << all.error();
  // Two judges and one number are counted: what matters is the number of proposals applied, not of
  // fields changed.
  EXPECT_EQ(all.value, Json(3));
  auto c = get_case();
  EXPECT_EQ(c["judge"], "Новая");
  EXPECT_EQ(c["number"], "2-15/2026");

  // Nothing is pending any more, which is a success with a count of 0 and not an error.
  auto none = app.call("apply_all_sync_proposals", {{"caseId", s.case_id}});
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_EQ(none.value, Json(0));
}

TEST_F(ProposalCommands, MissingValueIsAnErrorAndLeavesEverythingPending) {
  auto number = propose(conn, s, "number_set", "2-15/2026", {{"number", "2-15/2026"}});
  auto empty = propose(conn, s, "number_set", "", {{"number", ""}});
  // The key looks valid but the payload is empty, so the refusal below shows that the value is
  // taken from the payload.
  auto status = propose(conn, s, "status_change", "closed", {{"status", ""}});
  // An early date puts the valid number first, so there is already a change to undo when the empty
  // one fails.
  set_created_at(conn, number, "2026-01-01 10:00:00");
  start();

  auto one = apply(empty);
  ASSERT_FALSE(one.ok);
  EXPECT_EQ(one.error(), "number_set: empty number");
  auto closing = apply(status);
  ASSERT_FALSE(closing.ok);
  EXPECT_EQ(closing.error(), "status_change: empty status");

  auto all = app.call("apply_all_sync_proposals", {{"caseId", s.case_id}});
  ASSERT_FALSE(all.ok);
  EXPECT_EQ(all.error(), "number_set: empty number");
  // The failed write is undone whole: the number applied before the failure is back too.
  EXPECT_EQ(get_case()["number"], "2-1/2026");
  // This covers the two proposals that failed on their own as well: an error does not settle a
  // proposal, so it stays open for a later decision.
  for (const auto& p : listed()) EXPECT_EQ(p["state"], "pending") << p["id"];
}

// A crafted database image: a payload nested 100,000 levels deep is refused with one clear
// text by every command that reads it, and the program lives on.
TEST_F(ProposalCommands, APayloadNestedTooDeepIsRefusedWithoutACrash) {
  // Yields a well-formed array nested 100,000 deep, far beyond the 256 levels named in the
  // expected message.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The row is written with plain SQL, so the payload reaches the table as text without passing
  // through propose.
  ok(db::execute(conn,
                 "INSERT INTO sync_proposals (case_id, source_id, kind, dedup_key, payload) "
                 "VALUES (?1, ?2, 'number_set', 'deep', ?3)",
                 s.case_id, s.source_id, deep));
  // Read this before any other insert on conn, because SQLite keeps only the latest row id for
  // each connection.
  const auto id = conn.last_insert_rowid();
  start();

  const std::string refused = "сохранённые данные повреждены: JSON вложен глубже 256 уровней";
  // Listing and applying all fail as a whole because of this one row, and with the same text as
  // applying it alone.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"list_sync_proposals", {{"caseId", s.case_id}}},
           {"apply_sync_proposal", {{"id", id}}},
           {"apply_all_sync_proposals", {{"caseId", s.case_id}}}}) {
    auto answer = app.call(command, args);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.error(), refused) << command;
  }
  // Nothing was applied; the proposal can still be rejected, and then blocks no other.
  EXPECT_EQ(get_case()["number"], "2-1/2026");
  auto rejected = app.call("reject_sync_proposal", {{"id", id}});
  EXPECT_TRUE(rejected.ok) << rejected.error();
  auto none = app.call("apply_all_sync_proposals", {{"caseId", s.case_id}});
  ASSERT_TRUE(none.ok) << none.error();
  // A count of 0 without an error shows that the rejected row no longer gets in the way, even
  // though its payload is still too deep.
  EXPECT_EQ(none.value, Json(0));
}

}  // namespace
}  // namespace dumvel::sync_test
