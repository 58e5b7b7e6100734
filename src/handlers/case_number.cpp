/*
 * Runs the repository's case number generator for the given type inside a database write and
 * answers through shown().
 */
#include "handlers/case_number.hpp"

#include "handlers/db_text.hpp"
#include "repository/case_number.hpp"

namespace dumvel::handlers::case_number {

std::expected<std::string, std::string> generate_case_number(db::Database& db, const std::string& case_type) {
  return shown(db.write([&](db::Connection& c) { return repository::case_number::generate(c, case_type); }));
}

}  // namespace dumvel::handlers::case_number
