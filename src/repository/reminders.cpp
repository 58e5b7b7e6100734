/*
 * Runs the SQL for reminders, turning rows into Reminder values by column position. The writes
 * that answer a Reminder run their statement first and then read the row back through get, so the
 * caller receives what the table holds. The other writes answer only success or the database
 * error.
 */
#include "repository/reminders.hpp"

#include <string>

namespace dumvel::repository::reminders {

using db::models::Reminder;

namespace {
// The column order is a contract with map, which reads by index: a column added or moved here must
// be moved there and in by_case too.
constexpr const char* kSelect = "SELECT id, title, date, time, done, priority FROM reminders";

// Drops the changed-row count, so a write that matches no row still counts as success.
std::expected<void, db::DbError> discard(std::expected<std::int64_t, db::DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}
}  // namespace

Reminder map(const db::Statement& row) {
  return Reminder{row.int64(0), row.text(1), row.text(2), row.text(3), row.boolean(4), row.text(5)};
}

std::expected<std::vector<Reminder>, db::DbError> list_for_case(db::Connection& conn, std::int64_t case_id) {
  return db::query_all(conn, std::string(kSelect) + " WHERE case_id = ?1 ORDER BY date, time, id", map, case_id);
}

// The first six columns repeat kSelect's order, so map can read these rows as well; case_id comes
// last to leave indexes 0 to 5 unshifted.
std::expected<db::Statement, db::DbError> by_case(db::Connection& conn) {
  return conn.prepare(
      "SELECT id, title, date, time, done, priority, case_id FROM reminders "
      "ORDER BY case_id, date, time, id");
}

std::expected<Reminder, db::DbError> get(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, std::string(kSelect) + " WHERE id = ?1", map, id);
}

std::expected<Reminder, db::DbError> create(db::Connection& conn, std::int64_t case_id, std::string_view title,
                                            std::string_view date, std::string_view time,
                                            std::string_view priority) {
  auto done = db::execute(conn,
                          "INSERT INTO reminders (case_id, title, date, time, done, priority) "
                          "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                          case_id, title, date, time, priority);
  if (!done) return std::unexpected(done.error());
  // The rowid belongs to the connection's latest insert, so no other insert may run on conn before
  // this read.
  return get(conn, conn.last_insert_rowid());
}

std::expected<Reminder, db::DbError> update(db::Connection& conn, std::int64_t id, std::string_view title,
                                            std::string_view date, std::string_view time,
                                            std::string_view priority) {
  // An unknown id updates zero rows without an error here; it is the get below that fails.
  auto done = db::execute(conn, "UPDATE reminders SET title = ?1, date = ?2, time = ?3, priority = ?4 WHERE id = ?5",
                          title, date, time, priority, id);
  if (!done) return std::unexpected(done.error());
  return get(conn, id);
}

std::expected<void, db::DbError> set_done(db::Connection& conn, std::int64_t id, bool done) {
  // Parameters bind by number, not by place in the text: id is ?1 although ?2 appears first.
  return discard(db::execute(conn, "UPDATE reminders SET done = ?2 WHERE id = ?1", id, done));
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  return discard(db::execute(conn, "DELETE FROM reminders WHERE id = ?1", id));
}

}  // namespace dumvel::repository::reminders
