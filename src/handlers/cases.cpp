#include "handlers/cases.hpp"

#include "handlers/db_text.hpp"
#include "repository/cases.hpp"

namespace dumvel::handlers::cases {

namespace repo = repository::cases;

std::expected<std::vector<Case>, std::string> list_cases(db::Database& db) {
  return shown(db.read([](db::Connection& conn) { return repo::list_full(conn); }));
}

std::expected<Case, std::string> get_case(db::Database& db, std::int64_t id) {
  return shown(db.read([&](db::Connection& conn) { return repo::get(conn, id); }));
}

std::expected<Case, std::string> create_case(db::Database& db, const Case& c) {
  return shown(db.write([&](db::Connection& conn) { return repo::create_full(conn, c); }));
}

std::expected<Case, std::string> update_case(db::Database& db, const Case& c) {
  return shown(db.write([&](db::Connection& conn) { return repo::update(conn, c.id, repo::input_of(c)); }));
}

std::expected<void, std::string> set_case_status(db::Database& db, std::int64_t id, const std::string& status) {
  return shown(db.write([&](db::Connection& conn) { return repo::set_status(conn, id, status); }));
}

std::expected<void, std::string> delete_case(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& conn) { return repo::remove(conn, id); }));
}

}  // namespace dumvel::handlers::cases
