// Start-up: a session that an older version kept in the database moves to the service
// client, and its tokens leave the database.
#pragma once

#include <expected>
#include <string>

#include "db/database.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::cloud {

std::expected<void, std::string> adopt_old_session(db::Database& db, const vendrix_client::Client& client);

}  // namespace dumvel::cloud
