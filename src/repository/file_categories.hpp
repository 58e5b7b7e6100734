// The categories a case's documents are filed under: five common ones, the case type's own,
// less those the case hides.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::file_categories {

inline constexpr std::array<std::string_view, 5> COMMON = {
    "Процессуальные", "Документы клиента", "Доказательства", "Переписка", "Решения"};

inline constexpr const char* kBlankName = "название категории не может быть пустым";

bool is_common(std::string_view name);

// The case's type; the no-row error for an unknown case.
std::expected<std::string, db::DbError> case_type(db::Connection& conn, std::int64_t case_id);
// The names a one-column query yields, in row order.
std::expected<std::vector<std::string>, db::DbError> names(db::Connection& conn, const std::string& sql,
                                                           std::int64_t case_id);
std::expected<std::vector<std::string>, db::DbError> names(db::Connection& conn, const std::string& sql,
                                                           const std::string& case_type);
// The common names, then the type's own by name (NOCASE), less the hidden ones, each once.
std::expected<std::vector<std::string>, db::DbError> effective(db::Connection& conn, std::int64_t case_id);
std::vector<std::string> combine(const std::vector<std::string>& own, const std::vector<std::string>& hidden);

// What every case's effective names are made of, read once for a list of all cases.
struct Catalog {
  std::unordered_map<std::string, std::vector<std::string>> own;      // by case type, in effective's order
  std::unordered_map<std::int64_t, std::vector<std::string>> hidden;  // by case id
  std::vector<std::string> effective(std::int64_t case_id, const std::string& type) const;
};
std::expected<Catalog, db::DbError> catalog(db::Connection& conn);
// Adds the (trimmed) name to the case's type and shows it in this case again.
std::expected<std::vector<std::string>, db::DbError> add(db::Connection& conn, std::int64_t case_id,
                                                         const std::string& name);
// Hides the name in this case only.
std::expected<std::vector<std::string>, db::DbError> hide(db::Connection& conn, std::int64_t case_id,
                                                          const std::string& name);
// Makes a document's category one of its case type's (nothing for empty or common names).
std::expected<void, db::DbError> ensure(db::Connection& conn, std::int64_t case_id, const std::string& name);

}  // namespace dumvel::repository::file_categories
