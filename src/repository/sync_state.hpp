// The local change counter and the origin of this database (table sync_state, row id 1).
// Bookkeeping: writes here never count as local changes.
// The database's write protocol reaches them through repository/bookkeeping.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository {

struct SyncState {
  std::int64_t local_changes = 0;
  std::string changed_since;
  std::string origin_device;
  bool operator==(const SyncState&) const = default;
};

namespace sync_state {

inline std::expected<SyncState, db::DbError> get(db::Connection& conn) {
  return db::query_row(conn, "SELECT local_changes, changed_since, origin_device FROM sync_state WHERE id = 1",
                       [](const db::Statement& s) { return SyncState{s.int64(0), s.text(1), s.text(2)}; });
}

// One more local change; `time` (RFC 3339, UTC) is kept only when no change was pending.
inline std::expected<void, db::DbError> note_change(db::Connection& conn, std::string_view time) {
  auto done = db::execute(conn,
                          "UPDATE sync_state SET local_changes = local_changes + 1, "
                          "changed_since = CASE WHEN changed_since = '' THEN ?1 ELSE changed_since END WHERE id = 1",
                          time);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, db::DbError> set_origin(db::Connection& conn, std::string_view name);
std::expected<void, db::DbError> clear_changes(db::Connection& conn);
// Takes n settled changes off the counter; none left empties changed_since.
std::expected<void, db::DbError> settle(db::Connection& conn, std::int64_t n);
// Whether any of cases, clients, reminders, events, templates, categories holds a row.
std::expected<bool, db::DbError> has_user_data(db::Connection& conn);

}  // namespace sync_state
}  // namespace dumvel::repository
