/*
 * Keeps templates, file bytes included, in the templates table. Listing and creating answer with
 * summaries built by map_summary, which leave the content out; get_content alone loads the bytes.
 * The updates and the delete end in done, so an id that matches no row is not reported as an
 * error.
 */
#include "repository/templates.hpp"

#include <sqlite3.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace dumvel::repository::templates {

namespace {

constexpr const char* kSelectById = "SELECT id, name, file_name, created_at FROM templates WHERE id = ?1";

// Scans the result columns from the left and takes the first exact, case-sensitive match, so
// callers do not depend on the order of the SELECT list.
std::optional<int> column(const db::Statement& row, std::string_view name) {
  for (int col = 0; col < row.column_count(); ++col) {
    const char* column_name = sqlite3_column_name(row.raw(), col);
    if (column_name != nullptr && name == column_name) return col;
  }
  return std::nullopt;
}

std::expected<void, db::DbError> done(std::expected<std::int64_t, db::DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

// All four names are resolved before any value is read, so a missing column is reported ahead of a
// wrongly typed id.
std::expected<TemplateSummary, db::DbError> map_summary(const db::Statement& row) {
  int cols[4];
  const char* names[4] = {"id", "name", "file_name", "created_at"};
  for (int i = 0; i < 4; ++i) {
    auto col = column(row, names[i]);
    if (!col) return std::unexpected(db::DbError::sqlite(fmt::format("Invalid column name: {}", names[i])));
    cols[i] = *col;
  }
  // SQLite's integer read converts silently, NULL becoming 0, so the stored type is checked first.
  // The index in the message is the column's place in the result row.
  if (sqlite3_column_type(row.raw(), cols[0]) != SQLITE_INTEGER)
    return std::unexpected(db::DbError::sqlite("Invalid column type at index " + std::to_string(cols[0])));
  return TemplateSummary{row.int64(cols[0]), row.text(cols[1]), row.text(cols[2]), row.text(cols[3])};
}

std::expected<std::vector<TemplateSummary>, db::DbError> list(db::Connection& conn) {
  // The id breaks ties, so templates with the same created_at keep a stable order, higher id
  // first.
  return db::query_all(conn, "SELECT id, name, file_name, created_at FROM templates ORDER BY created_at DESC, id DESC",
                       map_summary);
}

std::expected<TemplateSummary, db::DbError> create(db::Connection& conn, const std::string& name,
                                                   const std::string& file_name, std::span<const std::uint8_t> content,
                                                   const std::string& created_at) {
  auto inserted = db::execute(conn, "INSERT INTO templates (name, file_name, content, created_at) VALUES (?1, ?2, ?3, ?4)",
                              name, file_name, content, created_at);
  if (!inserted) return std::unexpected(inserted.error());
  // The rowid belongs to the connection's latest insert, so no other insert may come between the
  // two statements. Reading the row back returns what was stored.
  return db::query_row(conn, kSelectById, map_summary, conn.last_insert_rowid());
}

std::expected<db::Bytes, db::DbError> get_content(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, "SELECT content FROM templates WHERE id = ?1",
                       [](const db::Statement& s) { return s.blob(0); }, id);
}

std::expected<void, db::DbError> replace_content(db::Connection& conn, std::int64_t id, const std::string& file_name,
                                                 std::span<const std::uint8_t> content) {
  // Arguments bind by position: id is ?1 although the WHERE clause comes last in the text.
  return done(db::execute(conn, "UPDATE templates SET file_name = ?2, content = ?3 WHERE id = ?1", id, file_name,
                          content));
}

std::expected<void, db::DbError> rename(db::Connection& conn, std::int64_t id, const std::string& name) {
  return done(db::execute(conn, "UPDATE templates SET name = ?2 WHERE id = ?1", id, name));
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  return done(db::execute(conn, "DELETE FROM templates WHERE id = ?1", id));
}

}  // namespace dumvel::repository::templates
