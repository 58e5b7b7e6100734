// The database's copy of the organisation keys (table team_keys, row id 1): the key export
// text, so the keys travel in every copy of the database. An ordinary user table: a write
// counts as a local change and so reaches the next vault sync.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::team_keys {

// The stored text; empty when no copy was ever made.
std::expected<std::string, db::DbError> get(db::Connection& conn);
std::expected<void, db::DbError> set(db::Connection& conn, std::string_view blob);

}  // namespace dumvel::repository::team_keys
