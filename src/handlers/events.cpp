/*
 * Lists and edits a case's timeline, one repository call per command inside read or write access,
 * with storage errors turned into display text by shown. Listing and adding take the case's id;
 * updating and deleting take the event's.
 */
#include "handlers/events.hpp"

#include "handlers/db_text.hpp"
#include "repository/events.hpp"

namespace dumvel::handlers::events {

namespace repo = repository::events;

std::expected<std::vector<CaseEvent>, std::string> list_events(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& conn) { return repo::list_for_case(conn, case_id); }));
}

std::expected<CaseEvent, std::string> add_event(db::Database& db, std::int64_t case_id, const CaseEvent& event) {
  return shown(db.write([&](db::Connection& conn) { return repo::create(conn, case_id, event); }));
}

std::expected<CaseEvent, std::string> update_event(db::Database& db, std::int64_t id, const CaseEvent& event) {
  // The id is passed beside the event, so the caller names the target apart from the new content.
  return shown(db.write([&](db::Connection& conn) { return repo::update(conn, id, event); }));
}

std::expected<void, std::string> delete_event(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& conn) { return repo::remove(conn, id); }));
}

}  // namespace dumvel::handlers::events
