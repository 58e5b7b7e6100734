/*
 * Reads and overwrites the one text in row 1 of team_keys; set updates and never inserts, so both
 * functions rely on that row already being there.
 */
#include "repository/team_keys.hpp"

namespace dumvel::repository::team_keys {

std::expected<std::string, db::DbError> get(db::Connection& conn) {
  return db::query_row(conn, "SELECT blob FROM team_keys WHERE id = 1", [](const db::Statement& s) { return s.text(0); });
}

std::expected<void, db::DbError> set(db::Connection& conn, std::string_view blob) {
  auto changed = db::execute(conn, "UPDATE team_keys SET blob = ?1 WHERE id = 1", blob);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace dumvel::repository::team_keys
