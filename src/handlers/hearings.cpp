/*
 * Lists and edits the hearings of a case, one repository call per command inside read or write
 * access, with shown turning a storage error into display text. Listing and adding go by the
 * case's id, updating and deleting by the hearing's.
 */
#include "handlers/hearings.hpp"

#include "handlers/db_text.hpp"
#include "repository/hearings.hpp"

namespace dumvel::handlers::hearings {

namespace repo = repository::hearings;

std::expected<std::vector<Hearing>, std::string> list_hearings(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::list_for_case(c, case_id); }));
}

std::expected<Hearing, std::string> add_hearing(db::Database& db, std::int64_t case_id, const Hearing& hearing) {
  return shown(db.write([&](db::Connection& c) { return repo::create(c, case_id, hearing); }));
}

std::expected<Hearing, std::string> update_hearing(db::Database& db, std::int64_t id, const Hearing& hearing) {
  // The target is the separate id; the hearing is passed along whole as its new content.
  return shown(db.write([&](db::Connection& c) { return repo::update(c, id, hearing); }));
}

std::expected<void, std::string> delete_hearing(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) { return repo::remove(c, id); }));
}

}  // namespace dumvel::handlers::hearings
