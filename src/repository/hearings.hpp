// Hearings of a case: added and edited by hand, added and given their published results by
// the court sync.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::hearings {

using db::models::Hearing;

// One row of "id, date, time, location, note, result".
Hearing map(const db::Statement& row);

// The case's hearings by date, then time (no time first); empty for an unknown case.
std::expected<std::vector<Hearing>, db::DbError> list_for_case(db::Connection& conn, std::int64_t case_id);
// Every case's hearings in one statement, by case id, each case's in list_for_case order; the
// case id is column 6.
std::expected<db::Statement, db::DbError> by_case(db::Connection& conn);
inline constexpr int kCaseColumn = 6;
// Stores the hearing under the case (its own id ignored) and answers the stored row.
std::expected<Hearing, db::DbError> create(db::Connection& conn, std::int64_t case_id, const Hearing& hearing);
// Rewrites date, time, location and note (never the result) and answers the stored row.
std::expected<Hearing, db::DbError> update(db::Connection& conn, std::int64_t id, const Hearing& hearing);
// Deletes the hearing; an unknown id changes nothing.
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);
// The result the court published; an unknown id changes nothing.
std::expected<void, db::DbError> set_result(db::Connection& conn, std::int64_t id, const std::string& result);

}  // namespace dumvel::repository::hearings
