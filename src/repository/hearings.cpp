/*
 * Reads and writes the hearings of a case. map decodes a row by column position, and the selects
 * list their columns in that order. create stores a result along with the other fields, update
 * leaves it alone, and set_result is the one way here to change it afterwards. create and update
 * answer the row as read back from the table.
 */
#include "repository/hearings.hpp"

namespace dumvel::repository::hearings {
namespace {

constexpr const char* kById = "SELECT id, date, time, location, note, result FROM hearings WHERE id = ?1";

}  // namespace

Hearing map(const db::Statement& row) {
  Hearing h;
  h.id = row.int64(0);
  h.date = row.text(1);
  h.time = row.optional_text(2);
  h.location = row.text(3);
  h.note = row.optional_text(4);
  h.result = row.text(5);
  return h;
}

std::expected<std::vector<Hearing>, db::DbError> list_for_case(db::Connection& conn, std::int64_t case_id) {
  // SQLite sorts NULL before other values, so a hearing with no time leads its date; id settles
  // equal times.
  return db::query_all(conn,
                       "SELECT id, date, time, location, note, result\n"
                       "       FROM hearings WHERE case_id = ?1 ORDER BY date, time, id",
                       map, case_id);
}

std::expected<db::Statement, db::DbError> by_case(db::Connection& conn) {
  return conn.prepare(
      "SELECT id, date, time, location, note, result, case_id FROM hearings "
      "ORDER BY case_id, date, time, id");
}

std::expected<Hearing, db::DbError> create(db::Connection& conn, std::int64_t case_id, const Hearing& h) {
  auto inserted = db::execute(conn,
                              "INSERT INTO hearings (case_id, date, time, location, note, result)\n"
                              "       VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              case_id, h.date, h.time, h.location, h.note, h.result);
  if (!inserted) return std::unexpected(inserted.error());
  // The row id is the connection's latest, so no other insert may come between the two statements.
  return db::query_row(conn, kById, map, conn.last_insert_rowid());
}

std::expected<Hearing, db::DbError> update(db::Connection& conn, std::int64_t id, const Hearing& h) {
  // The result is the court's: no edit by hand replaces it.
  auto updated = db::execute(conn, "UPDATE hearings SET date = ?1, time = ?2, location = ?3, note = ?4 WHERE id = ?5",
                             h.date, h.time, h.location, h.note, id);
  if (!updated) return std::unexpected(updated.error());
  // The UPDATE succeeds even when no row matches; this read is what reports an unknown id.
  return db::query_row(conn, kById, map, id);
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  if (auto r = db::execute(conn, "DELETE FROM hearings WHERE id = ?1", id); !r) return std::unexpected(r.error());
  return {};
}

// Touches the result alone, so the fields edited by hand stay as they are.
std::expected<void, db::DbError> set_result(db::Connection& conn, std::int64_t id, const std::string& result) {
  if (auto r = db::execute(conn, "UPDATE hearings SET result = ?1 WHERE id = ?2", result, id); !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace dumvel::repository::hearings
