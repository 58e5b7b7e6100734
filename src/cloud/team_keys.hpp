// The organisation keys kept inside the database as well as in the key store, so that a
// restored or pulled copy opens the shared cases without a colleague online to grant them.
// Both calls drop every failure: the command around them goes on with its own result.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::cloud::team_keys {

// The process's flag: set by its first restore, never reset.
std::atomic<bool>& restored();

// Once per flag: merges the stored copy into the signed-in account's keys.
void restore(const vendrix_client::Client& client, db::Database& db, std::atomic<bool>& flag = restored());

// Writes the organisation keys back when they differ from the stored copy. A copy holding
// keys the key store lacks (a pull or restore brought it) is merged in first, so the
// written text is the union and no pulled key is lost.
void remember(const vendrix_client::Client& client, db::Database& db);

// The export text with only its "org:" scopes, in the same canonical form; none when
// the text is not an export.
std::optional<std::string> org_scopes(std::string_view export_text);

}  // namespace dumvel::cloud::team_keys
