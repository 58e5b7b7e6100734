// Word templates kept whole inside the case database, so they travel with its backups.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::templates {

using db::models::TemplateSummary;

// A row with the columns "id", "name", "file_name", "created_at", looked up by name.
std::expected<TemplateSummary, db::DbError> map_summary(const db::Statement& row);

// Newest first: by created_at (as text), then id, both descending.
std::expected<std::vector<TemplateSummary>, db::DbError> list(db::Connection& conn);
std::expected<TemplateSummary, db::DbError> create(db::Connection& conn, const std::string& name,
                                                   const std::string& file_name, std::span<const std::uint8_t> content,
                                                   const std::string& created_at);
// The stored .docx bytes; no_rows() for an unknown id.
std::expected<db::Bytes, db::DbError> get_content(db::Connection& conn, std::int64_t id);
// The writes below ignore an unknown id.
std::expected<void, db::DbError> replace_content(db::Connection& conn, std::int64_t id, const std::string& file_name,
                                                 std::span<const std::uint8_t> content);
std::expected<void, db::DbError> rename(db::Connection& conn, std::int64_t id, const std::string& name);
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);

}  // namespace dumvel::repository::templates
