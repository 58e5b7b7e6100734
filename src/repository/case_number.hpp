// Internal case numbers in the court format "<index>-<counter>/<year>", one counter per
// court index and year.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::case_number {

// The index of a case type without a row in case_type_index_map.
inline constexpr const char* kDefaultIndex = "2";

// The calendar year of the UTC date of `now`; 1970 for a time before the epoch.
std::int64_t utc_year(std::chrono::system_clock::time_point now);

// Consumes the next number of the type's index in the current UTC year.
std::expected<std::string, db::DbError> generate(db::Connection& conn, const std::string& case_type);
// The same for a given year.
std::expected<std::string, db::DbError> generate(db::Connection& conn, const std::string& case_type,
                                                 std::int64_t year);

}  // namespace dumvel::repository::case_number
