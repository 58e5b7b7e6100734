/*
 * Builds a case number from a court index, a counter kept in the database and a year. The index is
 * looked up by case type, the counter row for that index and year is raised, and its new value is
 * read back and formatted. The raise must come before the read, or the first number of a year
 * would find no row.
 */
#include "repository/case_number.hpp"

#include <fmt/format.h>

namespace dumvel::repository::case_number {

std::int64_t utc_year(std::chrono::system_clock::time_point now) {
  if (now < std::chrono::system_clock::time_point{}) return 1970;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  return static_cast<int>(std::chrono::year_month_day(day).year());
}

std::expected<std::string, db::DbError> generate(db::Connection& conn, const std::string& case_type) {
  return generate(conn, case_type, utc_year(std::chrono::system_clock::now()));
}

std::expected<std::string, db::DbError> generate(db::Connection& conn, const std::string& case_type,
                                                 std::int64_t year) {
  auto index = db::query_optional(conn, "SELECT index_code FROM case_type_index_map WHERE case_type = ?1",
                                  [](const db::Statement& s) { return s.text(0); }, case_type);
  if (!index) return std::unexpected(index.error());
  const std::string code = index->value_or(kDefaultIndex);
  // The first use of a pair stores 1, later ones add 1: index "2" in 2031 standing at 7 becomes 8
  // and yields "2-8/2031".
  auto bumped = db::execute(conn,
                            "INSERT INTO case_number_seq (index_code, year, seq) VALUES (?1, ?2, 1)\n"
                            "       ON CONFLICT(index_code, year) DO UPDATE SET seq = seq + 1",
                            code, year);
  if (!bumped) return std::unexpected(bumped.error());
  auto seq = db::query_row(conn, "SELECT seq FROM case_number_seq WHERE index_code = ?1 AND year = ?2",
                           [](const db::Statement& s) { return s.int64(0); }, code, year);
  if (!seq) return std::unexpected(seq.error());
  return fmt::format("{}-{}/{}", code, *seq, year);
}

}  // namespace dumvel::repository::case_number
