/*
 * Checks how case events are ordered, stored, updated and removed through the repository. Helpers
 * build events with a fixed type and reduce a list to its titles, so that order can be compared
 * directly. Optional fields matter throughout: an absent time or description must stay distinct
 * from an empty one, both in the record and in its JSON.
 */
#include <gtest/gtest.h>

#include "case_fixture.hpp"
#include "repository/events.hpp"

namespace dumvel::records_test {
namespace {

namespace events = repository::events;
using db::models::CaseEvent;

CaseEvent event(std::string title, std::string date, std::optional<std::string> time = std::nullopt,
                std::optional<std::string> description = std::nullopt) {
  return CaseEvent{0, "note", std::move(title), std::move(date), std::move(time), std::move(description)};
}

std::vector<std::string> titles(const std::vector<CaseEvent>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.title);
  return out;
}

TEST(Events, NewestDateFirstThenLaterInsertWhateverTheTime) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  const auto other = add_case(conn, {"Петров"});
  // A, B and C share a date and come back as C, B, A, the reverse of insertion. Sorting by time in
  // either direction would give another order, since B has no time and A has the latest.
  ok(events::create(conn, id, event("A", "2026-03-05", "18:00")));
  ok(events::create(conn, id, event("earlier day", "2026-03-04", "23:59")));
  ok(events::create(conn, id, event("B", "2026-03-05")));
  ok(events::create(conn, other, event("other case", "2026-03-06")));
  ok(events::create(conn, id, event("C", "2026-03-05", "08:00")));
  ok(events::create(conn, id, event("later day", "2026-03-06")));
  EXPECT_EQ(titles(ok(events::list_for_case(conn, id))),
            (std::vector<std::string>{"later day", "C", "B", "A", "earlier day"}));
  EXPECT_TRUE(ok(events::list_for_case(conn, 999)).empty());
}

TEST(Events, OptionalTimeAndDescriptionReadBackAsStored) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  CaseEvent in = event("Иск подан", "2026-03-01");
  in.id = 555;
  // The id sent in the record is ignored and a new one assigned.
  const CaseEvent bare = ok(events::create(conn, id, in));
  EXPECT_NE(bare.id, 555);
  EXPECT_EQ(bare.time, std::nullopt);
  EXPECT_EQ(bare.description, std::nullopt);
  // Absent optionals are left out of the JSON altogether, not written as null.
  const auto json = nlohmann::ordered_json(bare);
  EXPECT_FALSE(json.contains("time"));
  EXPECT_FALSE(json.contains("description"));

  // Empty strings must survive as present values and not collapse into nullopt.
  const CaseEvent empty = ok(events::create(conn, id, event("x", "2026-03-01", "", "")));
  EXPECT_EQ(empty.time, "");
  EXPECT_EQ(empty.description, "");
}

TEST(Events, UpdateSetsAllFiveFieldsAndKeepsTheCase) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  const auto stored = ok(events::create(conn, id, event("old", "2026-01-01", "10:00", "d")));
  // The record carries a wrong id, so the row must be chosen by the separate argument. The two
  // nullopt values must clear the stored "10:00" and "d", not leave them as they were.
  CaseEvent in{stored.id + 100, "hearing", " new ", "2026-02-02", std::nullopt, std::nullopt};
  const CaseEvent after = ok(events::update(conn, stored.id, in));
  EXPECT_EQ(after, (CaseEvent{stored.id, "hearing", " new ", "2026-02-02", std::nullopt, std::nullopt}));
  EXPECT_EQ(ok(events::list_for_case(conn, id)).size(), 1u);
}

TEST(Events, UnknownIdsAndCases) {
  auto conn = fresh();
  const auto id = add_case(conn, {"Иванов"});
  EXPECT_EQ(events::update(conn, 77, event("x", "2026-01-01")).error().display(),
            "sqlite error: Query returned no rows");
  // Only one case was added, so id + 1 names none and the foreign key rejects the event.
  EXPECT_EQ(events::create(conn, id + 1, event("x", "2026-01-01")).error().display(),
            "sqlite error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count_rows(conn, "events"), 0);
  // Removing an unknown id succeeds quietly, unlike update, which reports that no row was found.
  ok(events::remove(conn, 77));
  const auto stored = ok(events::create(conn, id, event("x", "2026-01-01")));
  ok(events::remove(conn, stored.id));
  EXPECT_EQ(count_rows(conn, "events"), 0);
}

}  // namespace
}  // namespace dumvel::records_test
