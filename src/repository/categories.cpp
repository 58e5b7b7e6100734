/*
 * Keeps (kind, name) rows, read through one mapper that takes id, kind and name by position, so a
 * select handed to it must list them in that order. Renaming a case type also rewrites other
 * tables, because they refer to the type by its name and not by its id. No transaction is opened
 * here, so a failure part way does not itself undo the statements before it.
 */
#include "repository/categories.hpp"

namespace dumvel::repository::categories {
namespace {

constexpr const char* kById = "SELECT id, kind, name FROM categories WHERE id = ?1";

std::string taken_text(const std::string& name) { return "категория «" + name + "» уже есть"; }

// A case type's name keys its cases, its file categories and its court index.
std::expected<void, db::DbError> carry_type_name(db::Connection& conn, const std::string& to, const std::string& from) {
  if (auto r = db::execute(conn, "UPDATE cases SET type = ?1 WHERE type = ?2", to, from); !r)
    return std::unexpected(r.error());
  // Rows under the new name can exist although no category bears it: remove deletes a type without
  // touching these.
  if (auto r = db::execute(conn, "UPDATE OR IGNORE file_categories SET case_type = ?1 WHERE case_type = ?2", to, from);
      !r)
    return std::unexpected(r.error());
  // What the update skipped the new type has already: drop the old name's copy.
  if (auto r = db::execute(conn, "DELETE FROM file_categories WHERE case_type = ?1", from); !r)
    return std::unexpected(r.error());
  if (auto r = db::execute(conn, "UPDATE OR IGNORE case_type_index_map SET case_type = ?1 WHERE case_type = ?2", to,
                           from);
      !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace

Category map(const db::Statement& row) { return Category{row.int64(0), row.text(1), row.text(2)}; }

std::expected<std::vector<Category>, db::DbError> list(db::Connection& conn, const std::string& kind) {
  return db::query_all(conn, "SELECT id, kind, name FROM categories WHERE kind = ?1 ORDER BY name COLLATE NOCASE", map,
                       kind);
}

std::expected<Category, db::DbError> create(db::Connection& conn, const std::string& kind, const std::string& name) {
  // An existing pair is skipped without an error, so the answer is looked up by kind and name, not
  // by the id of an insert.
  if (auto r = db::execute(conn, "INSERT OR IGNORE INTO categories (kind, name) VALUES (?1, ?2)", kind, name); !r)
    return std::unexpected(r.error());
  return db::query_row(conn, "SELECT id, kind, name FROM categories WHERE kind = ?1 AND name = ?2", map, kind, name);
}

std::expected<Category, db::DbError> rename(db::Connection& conn, std::int64_t id, const std::string& name) {
  auto current = db::query_row(conn, kById, map, id);
  if (!current) return current;
  // Without this return the row would find itself in the check below and an unchanged name would
  // be refused.
  if (current->name == name) return current;
  auto taken = db::query_row(conn, "SELECT EXISTS (SELECT 1 FROM categories WHERE kind = ?1 AND name = ?2)",
                             [](const db::Statement& s) { return s.boolean(0); }, current->kind, name);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return std::unexpected(db::DbError::message(taken_text(name)));
  if (auto r = db::execute(conn, "UPDATE categories SET name = ?1 WHERE id = ?2", name, id); !r)
    return std::unexpected(r.error());
  // `current` was read before the update and still holds the old name, by which the dependent rows
  // are found.
  if (current->kind == "case") {
    if (auto r = carry_type_name(conn, name, current->name); !r) return std::unexpected(r.error());
  }
  return db::query_row(conn, kById, map, id);
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  // Matching no row is still a success.
  if (auto r = db::execute(conn, "DELETE FROM categories WHERE id = ?1", id); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace dumvel::repository::categories
