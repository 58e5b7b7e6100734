/*
 * Carries out each case command as a single db.read or db.write around the repository, with the
 * outcome passed through shown(). Listing differs from the rest: it turns rows into JSON one at a
 * time and puts each piece in its list position, so the full cases are not gathered and sorted
 * first.
 */
#include "handlers/cases.hpp"

#include <unordered_map>

#include "handlers/db_text.hpp"
#include "repository/cases.hpp"

namespace dumvel::handlers::cases {

namespace repo = repository::cases;

std::expected<framework::JsonText, std::string> list_cases(db::Database& db) {
  return shown(db.read([](db::Connection& conn) -> std::expected<framework::JsonText, db::DbError> {
    auto order = repo::ids_in_list_order(conn);
    if (!order) return std::unexpected(order.error());
    // From id to list position: the order 7, 3, 9 gives 7 at 0, 3 at 1 and 9 at 2, so the row of
    // case 3, though it comes first, is placed at 1.
    std::unordered_map<std::int64_t, std::size_t> place;
    place.reserve(order->size());
    for (std::size_t i = 0; i < order->size(); ++i) place.emplace((*order)[i], i);
    auto cases = repo::FullCases::open(conn);
    if (!cases) return std::unexpected(cases.error());
    // Written as the rows come (by id), answered in list order.
    framework::JsonListWriter list(order->size());
    for (;;) {
      auto next = cases->next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      const auto at = place.find((*next)->id);
      // A row whose id is not in the order has no position and is left out.
      if (at == place.end()) continue;
      list.begin();
      db::models::append_json(list.buffer(), **next);
      list.place(at->second);
    }
    return std::move(list).finish();
  }));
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
