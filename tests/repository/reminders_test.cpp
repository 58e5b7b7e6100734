/*
 * Runs the reminder functions of the repository straight on an in-memory database, with no app
 * session around them. Each test makes its own database and first adds a case, because a reminder
 * has to belong to an existing one. The checks cover list order, which call may change the done
 * flag, and what unknown ids lead to.
 */
#include <gtest/gtest.h>

#include "case_fixture.hpp"
#include "repository/reminders.hpp"

namespace dumvel::records_test {
namespace {

namespace reminders = repository::reminders;
using db::models::Reminder;

std::vector<std::string> reminder_titles(const std::vector<Reminder>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.title);
  return out;
}

// The rows go in out of order, and the two 09:00 rows tie, so only insertion order can put
// "morning" before "morning too". An empty time sorts ahead of 09:00 on the same date.
TEST(Reminders, ByDateThenTimeWithNoTimeFirstThenInsertion) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  for (auto [title, date, time] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"evening", "2026-03-10", "18:30"},
           {"morning", "2026-03-10", "09:00"},
           {"no time", "2026-03-10", ""},
           {"day before", "2026-03-09", "23:00"},
           {"morning too", "2026-03-10", "09:00"}}) {
    ok(reminders::create(conn, id, title, date, time, "medium"));
  }
  auto listed = ok(reminders::list_for_case(conn, id));
  EXPECT_EQ(reminder_titles(listed),
            (std::vector<std::string>{"day before", "no time", "morning", "morning too", "evening"}));

  // Done ones stay in their place.
  ok(reminders::set_done(conn, listed[2].id, true));
  auto again = ok(reminders::list_for_case(conn, id));
  EXPECT_EQ(reminder_titles(again), reminder_titles(listed));
  EXPECT_TRUE(again[2].done);
  // A case without reminders, even one that does not exist, lists as empty and gives no error.
  EXPECT_TRUE(ok(reminders::list_for_case(conn, 999)).empty());
}

TEST(Reminders, CreateIsOpenAndDoneOnlyChangesThroughSetDone) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  // The title keeps its outer spaces and the priority takes free text: neither is normalised on
  // the way in.
  const Reminder stored = ok(reminders::create(conn, id, " Позвонить ", "2026-03-10", "", "срочно"));
  EXPECT_EQ(stored, (Reminder{stored.id, " Позвонить ", "2026-03-10", "", false, "срочно"}));

  ok(reminders::set_done(conn, stored.id, true));
  // The reminder is done at this point, and update has no argument for that flag, so the expected
  // true shows it survives an edit.
  const Reminder updated = ok(reminders::update(conn, stored.id, "Перезвонить", "2026-03-11", "10:00", "low"));
  EXPECT_EQ(updated, (Reminder{stored.id, "Перезвонить", "2026-03-11", "10:00", true, "low"}));
  ok(reminders::set_done(conn, stored.id, false));
  EXPECT_FALSE(ok(reminders::get(conn, stored.id)).done);
}

TEST(Reminders, UnknownIdsAndCases) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  const std::string no_rows = "sqlite error: Query returned no rows";
  EXPECT_EQ(reminders::get(conn, 5).error().display(), no_rows);
  EXPECT_EQ(reminders::update(conn, 5, "t", "d", "", "p").error().display(), no_rows);
  // Only one case was added, so id + 1 names none and the foreign key refuses the row.
  EXPECT_EQ(reminders::create(conn, id + 1, "t", "d", "", "p").error().display(),
            "sqlite error: FOREIGN KEY constraint failed");
  // Unlike get and update, these two succeed when the id matches no row.
  ok(reminders::set_done(conn, 5, true));
  ok(reminders::remove(conn, 5));
  EXPECT_EQ(count_rows(conn, "reminders"), 0);
}

}  // namespace
}  // namespace dumvel::records_test
