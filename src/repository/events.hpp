// The table `events`: a case's timeline. Dates and times are stored exactly as given.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::events {

// A row of "id, type, title, date, time, description".
db::models::CaseEvent map(const db::Statement& row);

// Newest date first; within a date the later insert first (the time of day plays no part).
std::expected<std::vector<db::models::CaseEvent>, db::DbError> list_for_case(db::Connection& conn,
                                                                             std::int64_t case_id);
// Every case's events in one statement, by case id, each case's in list_for_case order; the
// case id is column 6.
std::expected<db::Statement, db::DbError> by_case(db::Connection& conn);
inline constexpr int kCaseColumn = 6;
std::expected<db::models::CaseEvent, db::DbError> get(db::Connection& conn, std::int64_t id);
// Inserts for the case (the record's id is ignored) and reads the row back; an unknown
// case gives the foreign-key error.
std::expected<db::models::CaseEvent, db::DbError> create(db::Connection& conn, std::int64_t case_id,
                                                         const db::models::CaseEvent& event);
// Sets all five fields and reads the row back; an unknown id gives the no-row error.
std::expected<db::models::CaseEvent, db::DbError> update(db::Connection& conn, std::int64_t id,
                                                         const db::models::CaseEvent& event);
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);

}  // namespace dumvel::repository::events
