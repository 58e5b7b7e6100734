// The category commands: case types and document categories.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::categories {

using db::models::Category;

// The kind goes to the repository as sent; a failed read answers the storage error's display text.
std::expected<std::vector<Category>, std::string> list_categories(db::Database& db, const std::string& kind);
std::expected<Category, std::string> create_category(db::Database& db, const std::string& kind,
                                                     const std::string& name);
// The category is found by its id alone. No kind is passed, so there is none here to hold the id
// against.
std::expected<Category, std::string> rename_category(db::Database& db, std::int64_t id, const std::string& name);
std::expected<void, std::string> delete_category(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::categories
