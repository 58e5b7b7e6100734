/*
 * Works out which document categories a case offers, and changes them. A name comes from the fixed
 * common list or from rows kept per case type, while hiding is kept per case; combine puts the
 * three together. effective reads those parts for one case, and Catalog holds them for the whole
 * table, so that many cases can be answered without further queries. add and hide write first and
 * then answer the new effective list, while ensure writes without building one.
 */
#include "repository/file_categories.hpp"

#include <algorithm>
#include <set>

namespace dumvel::repository::file_categories {
namespace {

// Where the table keeps the pair unique, OR IGNORE makes a name the type already has a no-op, so
// add and ensure need no lookup first.
constexpr const char* kInsertTypeName = "INSERT OR IGNORE INTO file_categories (case_type, name) VALUES (?1, ?2)";

template <class P>
std::expected<std::vector<std::string>, db::DbError> collect(db::Connection& conn, const std::string& sql,
                                                             const P& param) {
  return db::query_all(conn, sql, [](const db::Statement& s) { return s.text(0); }, param);
}

}  // namespace

bool is_common(std::string_view name) { return std::find(COMMON.begin(), COMMON.end(), name) != COMMON.end(); }

std::expected<std::string, db::DbError> case_type(db::Connection& conn, std::int64_t case_id) {
  return db::query_row(conn, "SELECT type FROM cases WHERE id = ?1", [](const db::Statement& s) { return s.text(0); },
                       case_id);
}

std::expected<std::vector<std::string>, db::DbError> names(db::Connection& conn, const std::string& sql,
                                                           std::int64_t case_id) {
  return collect(conn, sql, case_id);
}

std::expected<std::vector<std::string>, db::DbError> names(db::Connection& conn, const std::string& sql,
                                                           const std::string& case_type) {
  return collect(conn, sql, case_type);
}

// A hidden name or a repeat is dropped, whichever list it comes from. With own {"A", "Переписка"}
// and hidden {"Решения"} the result is the first four common names, then "A".
std::vector<std::string> combine(const std::vector<std::string>& own, const std::vector<std::string>& hidden) {
  const std::set<std::string> skip(hidden.begin(), hidden.end());
  std::vector<std::string> out;
  auto offer = [&](std::string_view name) {
    std::string text(name);
    // Names are compared byte for byte, so two that differ in letter case both stay.
    if (skip.contains(text) || std::find(out.begin(), out.end(), text) != out.end()) return;
    out.push_back(std::move(text));
  };
  for (auto name : COMMON) offer(name);
  for (const auto& name : own) offer(name);
  return out;
}

std::expected<std::vector<std::string>, db::DbError> effective(db::Connection& conn, std::int64_t case_id) {
  // Read first: it gives the key for the type's own names, and it makes an unknown case an error
  // instead of a plain list of common names.
  auto type = case_type(conn, case_id);
  if (!type) return std::unexpected(type.error());
  auto hidden = names(conn, "SELECT name FROM case_hidden_file_categories WHERE case_id = ?1", case_id);
  if (!hidden) return std::unexpected(hidden.error());
  auto own = names(conn, "SELECT name FROM file_categories WHERE case_type = ?1 ORDER BY name COLLATE NOCASE, name",
                   *type);
  if (!own) return std::unexpected(own.error());
  return combine(*own, *hidden);
}

std::vector<std::string> Catalog::effective(std::int64_t case_id, const std::string& type) const {
  // Stands in for a type with no names or a case that hides none, since a missing map entry is an
  // ordinary state here.
  static const std::vector<std::string> none;
  const auto own_names = own.find(type);
  const auto hidden_names = hidden.find(case_id);
  return combine(own_names == own.end() ? none : own_names->second,
                 hidden_names == hidden.end() ? none : hidden_names->second);
}

std::expected<Catalog, db::DbError> catalog(db::Connection& conn) {
  Catalog c;
  auto own = db::query_all(conn, "SELECT case_type, name FROM file_categories ORDER BY name COLLATE NOCASE, name",
                           [](const db::Statement& s) { return std::pair(s.text(0), s.text(1)); });
  if (!own) return std::unexpected(own.error());
  // Rows arrive sorted by name across the types, and appending keeps that order within a type.
  for (auto& [type, name] : *own) c.own[type].push_back(std::move(name));
  auto hidden = db::query_all(conn, "SELECT case_id, name FROM case_hidden_file_categories",
                              [](const db::Statement& s) { return std::pair(s.int64(0), s.text(1)); });
  if (!hidden) return std::unexpected(hidden.error());
  for (auto& [id, name] : *hidden) c.hidden[id].push_back(std::move(name));
  return c;
}

std::expected<std::vector<std::string>, db::DbError> add(db::Connection& conn, std::int64_t case_id,
                                                         const std::string& name) {
  auto type = case_type(conn, case_id);
  if (!type) return std::unexpected(type.error());
  // A common name gets no row for the type, but the case may have hidden it, so the delete below
  // runs for it too.
  if (!is_common(name)) {
    if (auto r = db::execute(conn, kInsertTypeName, *type, name); !r) return std::unexpected(r.error());
  }
  if (auto r = db::execute(conn, "DELETE FROM case_hidden_file_categories WHERE case_id = ?1 AND name = ?2", case_id,
                           name);
      !r)
    return std::unexpected(r.error());
  return effective(conn, case_id);
}

std::expected<std::vector<std::string>, db::DbError> hide(db::Connection& conn, std::int64_t case_id,
                                                          const std::string& name) {
  // Common names can be hidden as well, because combine filters both sources.
  if (auto r = db::execute(conn, "INSERT OR IGNORE INTO case_hidden_file_categories (case_id, name) VALUES (?1, ?2)",
                           case_id, name);
      !r)
    return std::unexpected(r.error());
  return effective(conn, case_id);
}

std::expected<void, db::DbError> ensure(db::Connection& conn, std::int64_t case_id, const std::string& name) {
  if (name.empty() || is_common(name)) return {};
  auto type = case_type(conn, case_id);
  if (!type) return std::unexpected(type.error());
  if (auto r = db::execute(conn, kInsertTypeName, *type, name); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace dumvel::repository::file_categories
