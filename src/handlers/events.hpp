// The timeline commands of a case.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::events {

using db::models::CaseEvent;

std::expected<std::vector<CaseEvent>, std::string> list_events(db::Database& db, std::int64_t case_id);
// The case is named by case_id, separately from the event, and the answer is the event the
// repository returns.
std::expected<CaseEvent, std::string> add_event(db::Database& db, std::int64_t case_id, const CaseEvent& event);
// Here the id is the event's own, not the case's; both are plain integers, so a mix-up compiles.
std::expected<CaseEvent, std::string> update_event(db::Database& db, std::int64_t id, const CaseEvent& event);
std::expected<void, std::string> delete_event(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::events
