// The case commands: list, read, create, edit, re-status and delete cases.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "framework/json.hpp"

namespace dumvel::handlers::cases {

using db::models::Case;

// Every case with its lists as the answer's text, written case by case as the rows come.
std::expected<framework::JsonText, std::string> list_cases(db::Database& db);
std::expected<Case, std::string> get_case(db::Database& db, std::int64_t id);
std::expected<Case, std::string> create_case(db::Database& db, const Case& c);
// The record's scalar fields and client link are written; its lists are ignored.
std::expected<Case, std::string> update_case(db::Database& db, const Case& c);
std::expected<void, std::string> set_case_status(db::Database& db, std::int64_t id, const std::string& status);
std::expected<void, std::string> delete_case(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::cases
