// The user's answer to a conflict, and the change of the sync passphrase.
#pragma once

#include <cstdint>
#include <string_view>

#include "cloud/vault.hpp"

namespace dumvel::cloud {

enum class ConflictChoice { keep_local, take_remote };

// "keepLocal" or "takeRemote", or the one-key object form {"keepLocal": null}.
Said<ConflictChoice> read_choice(const framework::Json& value);

Said<SyncOutcome> resolve_conflict(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                                   ConflictChoice choice, std::int64_t remote_version);

// Re-seals the vault's copy with the new passphrase; the vault's new version.
Said<std::int64_t> change_passphrase(db::Database& db, const vendrix_client::Client& client,
                                     std::string_view old_passphrase, std::string_view new_passphrase);

}  // namespace dumvel::cloud
