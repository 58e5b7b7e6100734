/*
 * Checks that a case number is an index, a dash, a counter, a slash and a year, and that every
 * pair of index and year counts on its own. Most tests call the generator straight on a fresh
 * connection with a given year, so the expected numbers are fixed. The last test goes through a
 * running session and restarts it, because the counters must live in the database file and not in
 * memory.
 */
#include <gtest/gtest.h>

#include "records_fixture.hpp"
#include "repository/case_number.hpp"
#include "repository/categories.hpp"

namespace dumvel::records_test {
namespace {

namespace numbers = repository::case_number;
using namespace std::chrono;

sys_seconds at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(CaseNumber, YearIsTheCalendarYearOfTheUtcDate) {
  // A count of days divided by 365.25 would give 2022 for the first of January 2023.
  EXPECT_EQ(numbers::utc_year(at(2023, 1, 1)), 2023);
  EXPECT_EQ(numbers::utc_year(at(2022, 12, 31, 23, 59, 59)), 2022);
  EXPECT_EQ(numbers::utc_year(at(2024, 12, 31, 23, 59, 59)), 2024);
  EXPECT_EQ(numbers::utc_year(at(2025, 1, 1)), 2025);
  // A moment before 1970 answers 1970 and not its own calendar year.
  EXPECT_EQ(numbers::utc_year(at(1969, 6, 1)), 1970);
}

TEST(CaseNumber, CountersPerIndexAndYear) {
  auto conn = fresh();
  struct Call {
    std::string type;
    std::int64_t year;
    std::string number;
  };
  // The order of the calls matters, since each one moves a counter. Civil, labour and family cases
  // and the empty type share index 2 and so run from 2-1 to 2-5. The 2027 call starts at 1 and
  // leaves the 2026 counter alone, so the last call gives 1-3.
  for (const Call& call : {Call{"Уголовное", 2026, "1-1/2026"}, Call{"Уголовное", 2026, "1-2/2026"},
                           Call{"Гражданское", 2026, "2-1/2026"}, Call{"Трудовое", 2026, "2-2/2026"},
                           Call{"Гражданское", 2026, "2-3/2026"}, Call{"Семейное", 2026, "2-4/2026"},
                           Call{"", 2026, "2-5/2026"}, Call{"Административное", 2026, "2а-1/2026"},
                           Call{"Уголовное", 2027, "1-1/2027"}, Call{"Уголовное", 2026, "1-3/2026"}}) {
    EXPECT_EQ(ok(numbers::generate(conn, call.type, call.year)), call.number) << call.type << " " << call.year;
  }
  // The row holds the last number handed out, not the next one.
  EXPECT_EQ(scalar(conn, "SELECT seq FROM case_number_seq WHERE index_code = '1' AND year = 2026"), 3);
}

TEST(CaseNumber, CurrentYearByDefault) {
  auto conn = fresh();
  const auto year = numbers::utc_year(system_clock::now());
  EXPECT_EQ(ok(numbers::generate(conn, "Уголовное")), "1-1/" + std::to_string(year));
}

TEST(CaseNumber, IndexFollowsARenamedType) {
  auto conn = fresh();
  auto type = ok(repository::categories::create(conn, "case", "Административное"));
  ok(repository::categories::rename(conn, type.id, "КАС"));
  // The index 2а moved to the new name with the rename. The old name is then unknown and falls
  // back to index 2, whose counter is still untouched.
  EXPECT_EQ(ok(numbers::generate(conn, "КАС", 2026)), "2а-1/2026");
  EXPECT_EQ(ok(numbers::generate(conn, "Административное", 2026)), "2-1/2026");
}

// A number handed out survives a restart and is never handed out again.
TEST(CaseNumberCommands, NumbersSurviveARestart) {
  // Declared before the session that works in it, so it is destroyed after the session.
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  const auto year = "/" + std::to_string(numbers::utc_year(system_clock::now()));
  auto number = [&](const std::string& type) {
    auto r = app.call("generate_case_number", {{"caseType", type}});
    EXPECT_TRUE(r.ok) << r.error();
    return r.value.get<std::string>();
  };
  EXPECT_EQ(number("Уголовное"), "1-1" + year);
  EXPECT_EQ(number("Уголовное"), "1-2" + year);
  EXPECT_EQ(number("Административное"), "2а-1" + year);
  app.restart();
  EXPECT_EQ(number("Уголовное"), "1-3" + year);
  EXPECT_EQ(number("Гражданское"), "2-1" + year);
  auto missing = app.call("generate_case_number", framework::Json::object());
  EXPECT_FALSE(missing.ok);
}

}  // namespace
}  // namespace dumvel::records_test
