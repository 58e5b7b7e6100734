// The hearing commands of the case page.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::hearings {

using db::models::Hearing;

std::expected<std::vector<Hearing>, std::string> list_hearings(db::Database& db, std::int64_t case_id);
// The case is given by case_id beside the hearing, and the answer is the hearing the repository
// returns.
std::expected<Hearing, std::string> add_hearing(db::Database& db, std::int64_t case_id, const Hearing& hearing);
// The id here is the hearing's, not the case's; the two share a type, so a mix-up compiles.
std::expected<Hearing, std::string> update_hearing(db::Database& db, std::int64_t id, const Hearing& hearing);
std::expected<void, std::string> delete_hearing(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::hearings
