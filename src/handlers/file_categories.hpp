// The file category commands of a case; each answers the case's effective list.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace dumvel::handlers::file_categories {

using Names = std::vector<std::string>;

std::expected<Names, std::string> list_file_categories(db::Database& db, std::int64_t case_id);
// The name trimmed; a blank one is refused.
std::expected<Names, std::string> add_file_category(db::Database& db, std::int64_t case_id, const std::string& name);
// The name as sent.
std::expected<Names, std::string> hide_file_category(db::Database& db, std::int64_t case_id,
                                                     const std::string& name);

}  // namespace dumvel::handlers::file_categories
