// The internal case number for the new-case wizard.
#pragma once

#include <expected>
#include <string>

#include "db/database.hpp"

namespace dumvel::handlers::case_number {

// Runs as a write: a number handed out must reach the file, or it would be handed out
// again after a restart.
std::expected<std::string, std::string> generate_case_number(db::Database& db, const std::string& case_type);

}  // namespace dumvel::handlers::case_number
