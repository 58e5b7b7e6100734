/*
 * Carries out the reminder commands by handing a closure to the database: listing runs as a read,
 * while adding, changing, marking done and deleting run as writes. The closure gets the connection
 * and calls the repository function that does the work. The result then passes through `shown`,
 * which leaves the caller with an error as text instead of a database error. No state is kept here
 * between calls.
 */
#include "handlers/reminders.hpp"

#include "handlers/db_text.hpp"
#include "repository/reminders.hpp"

namespace dumvel::handlers::reminders {

namespace repo = repository::reminders;

std::expected<std::vector<Reminder>, std::string> list_reminders(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& conn) { return repo::list_for_case(conn, case_id); }));
}

std::expected<Reminder, std::string> add_reminder(db::Database& db, std::int64_t case_id, const std::string& title,
                                                  const std::string& date, const std::string& time,
                                                  const std::string& priority) {
  return shown(db.write([&](db::Connection& conn) { return repo::create(conn, case_id, title, date, time, priority); }));
}

// Passes on all four fields, so a caller changing just one must also send the current values of
// the others.
std::expected<Reminder, std::string> update_reminder(db::Database& db, std::int64_t id, const std::string& title,
                                                     const std::string& date, const std::string& time,
                                                     const std::string& priority) {
  return shown(db.write([&](db::Connection& conn) { return repo::update(conn, id, title, date, time, priority); }));
}

std::expected<void, std::string> set_reminder_done(db::Database& db, std::int64_t id, bool done) {
  return shown(db.write([&](db::Connection& conn) { return repo::set_done(conn, id, done); }));
}

std::expected<void, std::string> delete_reminder(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& conn) { return repo::remove(conn, id); }));
}

}  // namespace dumvel::handlers::reminders
