// The court sync commands of the case page: the review list of proposals and their
// application or rejection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::sync {

using db::models::SyncProposal;

inline constexpr const char* kAlreadyResolved = "Предложение уже обработано";

// --- proposals ---------------------------------------------------------------------------

// Every proposal of the case, pending first, newest first.
std::expected<std::vector<SyncProposal>, std::string> list_sync_proposals(db::Database& db, std::int64_t case_id);
// Applies one pending proposal; a resolved one is refused with kAlreadyResolved.
std::expected<void, std::string> apply_sync_proposal(db::Database& db, std::int64_t id);
// Applies every pending proposal of the case, oldest first, so that of two runs' twins the
// newer value is the one left; answers how many. The first failure is the answer and,
// the write being undone, leaves every proposal pending.
std::expected<std::uint32_t, std::string> apply_all_sync_proposals(db::Database& db, std::int64_t case_id);
// Rejects a pending proposal; an unknown or resolved id changes nothing.
std::expected<void, std::string> reject_sync_proposal(db::Database& db, std::int64_t id);

}  // namespace dumvel::handlers::sync
