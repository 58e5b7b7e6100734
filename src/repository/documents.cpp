/*
 * Reads and writes the rows of `documents` and keeps the case type's file categories in step with
 * them. Rows become DocFile values through map, by column position. A write that sets a category
 * goes first, then the category is offered to file_categories::ensure, and the row is read back
 * through get, so the caller receives what the table holds. A failing step returns its error at
 * once and the later steps don't run.
 */
#include "repository/documents.hpp"

#include <string>

#include "repository/file_categories.hpp"
#include "util/unicode.hpp"

namespace dumvel::repository::documents {

using db::models::DocFile;

namespace {
// map reads these columns by position, so a change of order here must be made in map and by_case
// as well.
constexpr const char* kSelect = "SELECT id, name, type, size, uploaded, category, path FROM documents";
}

DocFile map(const db::Statement& row) {
  return DocFile{row.int64(0), row.text(1), row.text(2), row.text(3), row.text(4), row.text(5), row.optional_text(6)};
}

std::expected<std::vector<DocFile>, db::DbError> list_for_case(db::Connection& conn, std::int64_t case_id) {
  return db::query_all(conn, std::string(kSelect) + " WHERE case_id = ?1 ORDER BY id", map, case_id);
}

std::expected<db::Statement, db::DbError> by_case(db::Connection& conn) {
  // case_id comes last so that columns 0 to 6 keep the order map expects.
  return conn.prepare(
      "SELECT id, name, type, size, uploaded, category, path, case_id FROM documents "
      "ORDER BY case_id, id");
}

std::expected<DocFile, db::DbError> get(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, std::string(kSelect) + " WHERE id = ?1", map, id);
}

std::expected<DocFile, db::DbError> create(db::Connection& conn, std::int64_t case_id, const DocFile& doc) {
  auto done = db::execute(conn,
                          "INSERT INTO documents (case_id, name, type, size, uploaded, category, path) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          case_id, doc.name, doc.type, doc.size, doc.uploaded, doc.category, doc.path);
  if (!done) return std::unexpected(done.error());
  // Taken before ensure runs: ensure may insert a category row, and the connection would then
  // report that row's id.
  const std::int64_t id = conn.last_insert_rowid();
  if (auto offered = file_categories::ensure(conn, case_id, doc.category); !offered) {
    return std::unexpected(offered.error());
  }
  return get(conn, id);
}

std::expected<DocFile, db::DbError> update(db::Connection& conn, std::int64_t id, std::string_view name,
                                           const std::string& category) {
  auto done = db::execute(conn, "UPDATE documents SET name = ?2, category = ?3 WHERE id = ?1", id,
                          util::unicode::trim(name), category);
  if (!done) return std::unexpected(done.error());
  // An UPDATE that matches no row is no error, so an unknown id first shows here.
  auto case_id = db::query_row(conn, "SELECT case_id FROM documents WHERE id = ?1",
                               [](const db::Statement& s) { return s.int64(0); }, id);
  if (!case_id) return std::unexpected(case_id.error());
  if (auto offered = file_categories::ensure(conn, *case_id, category); !offered) {
    return std::unexpected(offered.error());
  }
  return get(conn, id);
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  auto done = db::execute(conn, "DELETE FROM documents WHERE id = ?1", id);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<bool, db::DbError> is_registered_path(db::Connection& conn, std::string_view path) {
  // EXISTS yields one row of 0 or 1 even when nothing matches, so an unregistered path is false
  // and not the no-row error.
  return db::query_row(conn, "SELECT EXISTS(SELECT 1 FROM documents WHERE path = ?1)",
                       [](const db::Statement& s) { return s.boolean(0); }, path);
}

}  // namespace dumvel::repository::documents
