/*
 * Checks hearings both directly in the repository and through application commands. The main rules
 * are the order by date and time, the assignment of new ids on create, and an update that edits a
 * hearing but leaves its result alone, since set_result writes that separately. The command test
 * follows two hearings from creation through update and deletion to a restart, so its later checks
 * depend on the earlier answers.
 */
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "repository/hearings.hpp"

namespace dumvel::records_test {
namespace {

namespace hearings = repository::hearings;
using db::models::Hearing;
using framework::Json;

// Leaves id, note and result at their defaults; tests that care about them set them afterwards.
Hearing hearing(std::string date, std::optional<std::string> time, std::string location = "зал 1") {
  Hearing h;
  h.date = std::move(date);
  h.time = std::move(time);
  h.location = std::move(location);
  return h;
}

TEST(Hearings, OrderByDateThenTimeWithoutTimeFirst) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  auto late = ok(hearings::create(conn, id, hearing("2024-05-02", "10:00")));
  auto timed = ok(hearings::create(conn, id, hearing("2024-05-01", "10:00")));
  auto empty = ok(hearings::create(conn, id, hearing("2024-05-01", "")));
  auto none = ok(hearings::create(conn, id, hearing("2024-05-01", std::nullopt)));
  auto early = ok(hearings::create(conn, id, hearing("2024-05-01", "09:30")));
  std::vector<std::int64_t> order;
  for (const auto& h : ok(hearings::list_for_case(conn, id))) order.push_back(h.id);
  // Within one date, SQLite sorts NULL before text and the empty string before any other text,
  // which gives none, empty, 09:30, 10:00. The rows were inserted in a different order, so
  // insertion order cannot pass by accident.
  EXPECT_EQ(order, (std::vector<std::int64_t>{none.id, empty.id, early.id, timed.id, late.id}));
  EXPECT_TRUE(ok(hearings::list_for_case(conn, 999)).empty());
}

TEST(Hearings, CreateStoresTheRecordUnderANewId) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  Hearing in = hearing("2024-05-01", std::nullopt);
  in.id = 555;
  // An empty note must be read back as present, while the absent time stays nullopt.
  in.note = "";
  in.result = "отложено";
  auto stored = ok(hearings::create(conn, id, in));
  EXPECT_NE(stored.id, 555);
  EXPECT_EQ(stored.note, std::optional<std::string>(""));
  EXPECT_EQ(stored.time, std::nullopt);
  EXPECT_EQ(stored.result, "отложено");

  auto orphan = hearings::create(conn, 999, in);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "sqlite error: FOREIGN KEY constraint failed");
}

TEST(Hearings, UpdateKeepsThePublishedResult) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  auto h = ok(hearings::create(conn, id, hearing("2024-05-01", "10:00")));
  ok(hearings::set_result(conn, h.id, "иск удовлетворён"));
  Hearing edit = hearing("2024-06-01", std::nullopt, "зал 2");
  edit.id = 12345;
  edit.note = "взять паспорт";
  // An edit that carries an empty result must not wipe the one set above; the id 12345 is ignored
  // in the same way.
  edit.result = "";
  auto stored = ok(hearings::update(conn, h.id, edit));
  EXPECT_EQ(stored.id, h.id);
  EXPECT_EQ(stored.date, "2024-06-01");
  EXPECT_EQ(stored.time, std::nullopt);
  EXPECT_EQ(stored.location, "зал 2");
  EXPECT_EQ(stored.note, "взять паспорт");
  EXPECT_EQ(stored.result, "иск удовлетворён");

  auto missing = hearings::update(conn, 999, edit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
  // Both calls accept an unknown id without an error, unlike update just above.
  ok(hearings::set_result(conn, 999, "x"));
  ok(hearings::remove(conn, 999));
}

TEST(Hearings, DeletingTheCaseDeletesItsHearings) {
  auto conn = fresh();
  auto id = add_case(conn, {"X"});
  ok(hearings::create(conn, id, hearing("2024-05-01", "10:00")));
  ok(db::execute(conn, "DELETE FROM cases WHERE id = ?1", id));
  EXPECT_TRUE(ok(hearings::list_for_case(conn, id)).empty());
  // Counting the whole table shows that the rows are really gone, not merely unreachable through
  // the deleted case.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM hearings"), 0);
}

TEST(HearingCommands, HearingsThroughTheBridge) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  auto ids = plant_cases(app, dir.path(), {{"X"}});
  const auto case_id = ids[0];

  auto added = app.call("add_hearing", {{"caseId", case_id},
                                        {"hearing", {{"id", 77}, {"date", "2024-05-01"}, {"location", "зал 3"}}}});
  ASSERT_TRUE(added.ok) << added.error();
  // The answer leaves out time and note, which were not sent, but fills in result as an empty
  // string. The id is copied from the answer because it is assigned on create; the next check
  // shows that it is not the 77 that was sent.
  EXPECT_EQ(added.value, (Json{{"id", added.value["id"]}, {"date", "2024-05-01"}, {"location", "зал 3"}, {"result", ""}}));
  EXPECT_NE(added.value["id"], 77);

  auto second = app.call("add_hearing", {{"caseId", case_id},
                                         {"hearing", {{"id", 0}, {"date", "2024-05-01"}, {"time", ""},
                                                      {"location", ""}, {"result", "отложено"}}}});
  ASSERT_TRUE(second.ok) << second.error();
  EXPECT_EQ(second.value["time"], "");
  EXPECT_EQ(second.value["result"], "отложено");

  auto listed = app.call("list_hearings", {{"caseId", case_id}});
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 2u);
  // Both hearings share a date, so the one without a time comes before the one whose time is
  // empty.
  EXPECT_EQ(listed.value[0], added.value);
  EXPECT_FALSE(listed.value[0].contains("time"));

  // The outer id selects the row. The record names the other hearing's id and an empty result, and
  // neither may take effect.
  auto updated = app.call("update_hearing", {{"id", second.value["id"]},
                                             {"hearing", {{"id", added.value["id"]}, {"date", "2024-04-01"},
                                                          {"time", "11:00"}, {"location", "зал 5"}, {"result", ""}}}});
  ASSERT_TRUE(updated.ok) << updated.error();
  EXPECT_EQ(updated.value["id"], second.value["id"]);
  EXPECT_EQ(updated.value["result"], "отложено");

  // Location is required, while time, note and result could be left out of the first call.
  auto missing_field = app.call("add_hearing", {{"caseId", case_id}, {"hearing", {{"id", 0}, {"date", "2024-05-01"}}}});
  EXPECT_FALSE(missing_field.ok);
  EXPECT_NE(missing_field.error().find("missing field `location`"), std::string::npos) << missing_field.error();

  auto orphan = app.call("add_hearing", {{"caseId", 999}, {"hearing", added.value}});
  EXPECT_EQ(orphan.error(), "sqlite error: FOREIGN KEY constraint failed");
  auto no_row = app.call("update_hearing", {{"id", 999}, {"hearing", added.value}});
  EXPECT_EQ(no_row.error(), "sqlite error: Query returned no rows");

  auto removed = app.call("delete_hearing", {{"id", added.value["id"]}});
  ASSERT_TRUE(removed.ok);
  EXPECT_TRUE(removed.value.is_null());
  // Deleting the same hearing twice is not an error.
  auto again = app.call("delete_hearing", {{"id", added.value["id"]}});
  EXPECT_TRUE(again.ok);

  app.restart();
  auto after = app.call("list_hearings", {{"caseId", case_id}});
  ASSERT_TRUE(after.ok);
  ASSERT_EQ(after.value.size(), 1u);
  // Only the second hearing is left, and it matches the update answer in full, including the
  // result that the update did not touch.
  EXPECT_EQ(after.value[0], updated.value);
}

}  // namespace
}  // namespace dumvel::records_test
