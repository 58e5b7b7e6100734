// The table `documents`: records that point at the user's files by path. The files
// themselves are never copied, moved, read or deleted here.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::documents {

// A row of "id, name, type, size, uploaded, category, path"; NULL path is none.
db::models::DocFile map(const db::Statement& row);

// The case's documents in the order of registration (ascending id).
std::expected<std::vector<db::models::DocFile>, db::DbError> list_for_case(db::Connection& conn,
                                                                           std::int64_t case_id);
// Every case's documents in one statement, by case id, each case's in list_for_case order; the
// case id is column 7.
std::expected<db::Statement, db::DbError> by_case(db::Connection& conn);
inline constexpr int kCaseColumn = 7;
std::expected<db::models::DocFile, db::DbError> get(db::Connection& conn, std::int64_t id);
// Registers the record as sent (its id ignored), offers its category on the case's type,
// and reads the row back; an unknown case gives the foreign-key error.
std::expected<db::models::DocFile, db::DbError> create(db::Connection& conn, std::int64_t case_id,
                                                       const db::models::DocFile& doc);
// Renames (name trimmed) and recategorises (category as given); unknown id: the no-row error.
std::expected<db::models::DocFile, db::DbError> update(db::Connection& conn, std::int64_t id, std::string_view name,
                                                       const std::string& category);
// Deletes the record; the file stays.
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);
// Whether some document carries exactly this path (byte for byte; NULL never matches).
std::expected<bool, db::DbError> is_registered_path(db::Connection& conn, std::string_view path);

}  // namespace dumvel::repository::documents
