/*
 * Reads and writes the timeline rows of `events` as CaseEvent values. map decodes by column
 * position, so the select lists must keep its order, with case_id appended last in by_case. create
 * and update write first and then fetch the row through get. That read is what turns an unknown id
 * in update into an error, as an UPDATE that matches no row succeeds.
 */
#include "repository/events.hpp"

#include <string>

namespace dumvel::repository::events {

using db::models::CaseEvent;

namespace {
constexpr const char* kSelect = "SELECT id, type, title, date, time, description FROM events";
}

CaseEvent map(const db::Statement& row) {
  return CaseEvent{row.int64(0), row.text(1), row.text(2), row.text(3), row.optional_text(4), row.optional_text(5)};
}

std::expected<std::vector<CaseEvent>, db::DbError> list_for_case(db::Connection& conn, std::int64_t case_id) {
  // id stands for the order of insertion: of two events with the same date, the one with id 9
  // comes before the one with id 4.
  return db::query_all(conn, std::string(kSelect) + " WHERE case_id = ?1 ORDER BY date DESC, id DESC", map, case_id);
}

std::expected<db::Statement, db::DbError> by_case(db::Connection& conn) {
  return conn.prepare(
      "SELECT id, type, title, date, time, description, case_id FROM events "
      "ORDER BY case_id, date DESC, id DESC");
}

std::expected<CaseEvent, db::DbError> get(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, std::string(kSelect) + " WHERE id = ?1", map, id);
}

std::expected<CaseEvent, db::DbError> create(db::Connection& conn, std::int64_t case_id, const CaseEvent& event) {
  auto done = db::execute(conn,
                          "INSERT INTO events (case_id, type, title, date, time, description) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          case_id, event.type, event.title, event.date, event.time, event.description);
  if (!done) return std::unexpected(done.error());
  return get(conn, conn.last_insert_rowid());
}

std::expected<CaseEvent, db::DbError> update(db::Connection& conn, std::int64_t id, const CaseEvent& event) {
  // The id is the last parameter here, ?6, unlike in get and remove, where it is ?1.
  auto done = db::execute(conn,
                          "UPDATE events SET type = ?1, title = ?2, date = ?3, time = ?4, description = ?5 "
                          "WHERE id = ?6",
                          event.type, event.title, event.date, event.time, event.description, id);
  if (!done) return std::unexpected(done.error());
  return get(conn, id);
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  // An unknown id deletes nothing and still counts as success.
  auto done = db::execute(conn, "DELETE FROM events WHERE id = ?1", id);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace dumvel::repository::events
