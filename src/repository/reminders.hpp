// The table `reminders`: a case's tasks. Texts are stored exactly as given; an empty time
// means no time of day.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::reminders {

// A row of "id, title, date, time, done, priority".
db::models::Reminder map(const db::Statement& row);

// By date, time (no time first), then order of insertion; done ones stay in place.
std::expected<std::vector<db::models::Reminder>, db::DbError> list_for_case(db::Connection& conn,
                                                                            std::int64_t case_id);
// Every case's reminders in one statement, by case id, each case's in list_for_case order; the
// case id is column 6.
std::expected<db::Statement, db::DbError> by_case(db::Connection& conn);
inline constexpr int kCaseColumn = 6;
std::expected<db::models::Reminder, db::DbError> get(db::Connection& conn, std::int64_t id);
// Inserts an open reminder and reads it back; an unknown case gives the foreign-key error.
std::expected<db::models::Reminder, db::DbError> create(db::Connection& conn, std::int64_t case_id,
                                                        std::string_view title, std::string_view date,
                                                        std::string_view time, std::string_view priority);
// Sets the four texts (`done` stays) and reads the row back; unknown id: the no-row error.
std::expected<db::models::Reminder, db::DbError> update(db::Connection& conn, std::int64_t id,
                                                        std::string_view title, std::string_view date,
                                                        std::string_view time, std::string_view priority);
std::expected<void, db::DbError> set_done(db::Connection& conn, std::int64_t id, bool done);
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);

}  // namespace dumvel::repository::reminders
