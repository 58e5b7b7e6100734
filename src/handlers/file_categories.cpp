/*
 * Reads and changes the file category names of a case, with one repository call per command and
 * storage errors turned into text by shown. Only adding has a check of its own, made before write
 * access is asked for.
 */
#include "handlers/file_categories.hpp"

#include "handlers/db_text.hpp"
#include "repository/file_categories.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::file_categories {

namespace repo = repository::file_categories;

std::expected<Names, std::string> list_file_categories(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::effective(c, case_id); }));
}

std::expected<Names, std::string> add_file_category(db::Database& db, std::int64_t case_id, const std::string& name) {
  // A name of three spaces becomes empty and is refused below without touching the database.
  const std::string trimmed(util::unicode::trim(name));
  // An empty name would become a category of every case of the type.
  if (trimmed.empty()) return std::unexpected(std::string(repo::kBlankName));
  return shown(db.write([&](db::Connection& c) { return repo::add(c, case_id, trimmed); }));
}

std::expected<Names, std::string> hide_file_category(db::Database& db, std::int64_t case_id,
                                                     const std::string& name) {
  // Not trimmed, so a stored name with odd spacing can still be matched exactly.
  return shown(db.write([&](db::Connection& c) { return repo::hide(c, case_id, name); }));
}

}  // namespace dumvel::handlers::file_categories
