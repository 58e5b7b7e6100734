// User-editable name lists: case types (kind "case") and document categories (kind
// "document"). Renaming a case type carries the name to everything keyed by it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::categories {

using db::models::Category;

// One row of "id, kind, name".
Category map(const db::Statement& row);

// The categories of a kind by name (NOCASE).
std::expected<std::vector<Category>, db::DbError> list(db::Connection& conn, const std::string& kind);
// Inserts the pair unless it exists; answers the stored row either way.
std::expected<Category, db::DbError> create(db::Connection& conn, const std::string& kind, const std::string& name);
// Renames (refused when the kind already has the name); a case type's cases, file
// categories and court index follow.
std::expected<Category, db::DbError> rename(db::Connection& conn, std::int64_t id, const std::string& name);
// Deletes the row only; an unknown id changes nothing.
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);

}  // namespace dumvel::repository::categories
