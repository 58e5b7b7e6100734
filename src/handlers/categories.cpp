/*
 * Runs each category command as a single repository call inside the database's read or write
 * access. The repository's result goes through shown, so a storage error leaves here as its
 * display text and a good value is moved out unchanged. Kind, name and id are handed down as sent,
 * with no check or trimming here.
 */
#include "handlers/categories.hpp"

#include "handlers/db_text.hpp"
#include "repository/categories.hpp"

namespace dumvel::handlers::categories {

namespace repo = repository::categories;

std::expected<std::vector<Category>, std::string> list_categories(db::Database& db, const std::string& kind) {
  return shown(db.read([&](db::Connection& c) { return repo::list(c, kind); }));
}

std::expected<Category, std::string> create_category(db::Database& db, const std::string& kind,
                                                     const std::string& name) {
  return shown(db.write([&](db::Connection& c) { return repo::create(c, kind, name); }));
}

std::expected<Category, std::string> rename_category(db::Database& db, std::int64_t id, const std::string& name) {
  return shown(db.write([&](db::Connection& c) { return repo::rename(c, id, name); }));
}

std::expected<void, std::string> delete_category(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) { return repo::remove(c, id); }));
}

}  // namespace dumvel::handlers::categories
