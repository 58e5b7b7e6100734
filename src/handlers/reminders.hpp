// The reminder commands of a case.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::reminders {

using db::models::Reminder;

// A failure comes back as text, not as a database error.
std::expected<std::vector<Reminder>, std::string> list_reminders(db::Database& db, std::int64_t case_id);
std::expected<Reminder, std::string> add_reminder(db::Database& db, std::int64_t case_id, const std::string& title,
                                                  const std::string& date, const std::string& time,
                                                  const std::string& priority);
// Finds the reminder by its own id, not the case's; title, date, time and priority are all
// required, with no way to leave one out.
std::expected<Reminder, std::string> update_reminder(db::Database& db, std::int64_t id, const std::string& title,
                                                     const std::string& date, const std::string& time,
                                                     const std::string& priority);
// Returns no reminder on success, so a caller that needs the row must list the case again.
std::expected<void, std::string> set_reminder_done(db::Database& db, std::int64_t id, bool done);
// Needs just the reminder's id; success carries no value.
std::expected<void, std::string> delete_reminder(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::reminders
