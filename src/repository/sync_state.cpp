/*
 * Maintains the single bookkeeping row of sync_state (id 1) and tells whether the database holds
 * user rows. The writers pass their result through done, which keeps an error and drops the count.
 * They only update, so row 1 must exist beforehand.
 */
#include "repository/sync_state.hpp"

namespace dumvel::repository::sync_state {
namespace {

std::expected<void, db::DbError> done(std::expected<std::int64_t, db::DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

std::expected<void, db::DbError> set_origin(db::Connection& conn, std::string_view name) {
  return done(db::execute(conn, "UPDATE sync_state SET origin_device = ?1 WHERE id = 1", name));
}

std::expected<void, db::DbError> clear_changes(db::Connection& conn) {
  return done(db::execute(conn, "UPDATE sync_state SET local_changes = 0, changed_since = '' WHERE id = 1"));
}

std::expected<void, db::DbError> settle(db::Connection& conn, std::int64_t n) {
  // SQLite evaluates both expressions on the row as it was, so the CASE sees the old counter. With
  // 5 changes, n = 3 leaves 2 and keeps changed_since; n = 7 leaves 0 and empties it.
  return done(db::execute(conn,
                          "UPDATE sync_state SET local_changes = MAX(local_changes - ?1, 0), "
                          "changed_since = CASE WHEN local_changes - ?1 > 0 THEN changed_since ELSE '' END "
                          "WHERE id = 1",
                          n));
}

std::expected<bool, db::DbError> has_user_data(db::Connection& conn) {
  return db::query_row(conn,
                       "SELECT EXISTS (SELECT 1 FROM cases) OR EXISTS (SELECT 1 FROM clients) "
                       "OR EXISTS (SELECT 1 FROM reminders) OR EXISTS (SELECT 1 FROM events) "
                       "OR EXISTS (SELECT 1 FROM templates) OR EXISTS (SELECT 1 FROM categories)",
                       [](const db::Statement& s) { return s.boolean(0); });
}

}  // namespace dumvel::repository::sync_state
