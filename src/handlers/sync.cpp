#include "handlers/sync.hpp"

#include <algorithm>

#include "handlers/db_text.hpp"
#include "repository/sync.hpp"

namespace dumvel::handlers::sync {

namespace repo = repository::sync;

// --- proposals ---------------------------------------------------------------------------

std::expected<std::vector<SyncProposal>, std::string> list_sync_proposals(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return repo::list_proposals(c, case_id); }));
}

std::expected<void, std::string> apply_sync_proposal(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto proposal = repo::get_proposal(c, id);
    if (!proposal) return std::unexpected(proposal.error());
    if (proposal->state != repo::kPending) return std::unexpected(db::DbError::message(kAlreadyResolved));
    return repo::apply_proposal(c, *proposal);
  }));
}

std::expected<std::uint32_t, std::string> apply_all_sync_proposals(db::Database& db, std::int64_t case_id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<std::uint32_t, db::DbError> {
    auto listed = repo::list_proposals(c, case_id);
    if (!listed) return std::unexpected(listed.error());
    std::vector<SyncProposal> pending;
    for (auto& p : *listed)
      if (p.state == repo::kPending) pending.push_back(std::move(p));
    // The list is newest first; the oldest goes first so the newest value is the one kept.
    std::reverse(pending.begin(), pending.end());
    std::uint32_t applied = 0;
    for (const auto& p : pending) {
      if (auto done = repo::apply_proposal(c, p); !done) return std::unexpected(done.error());
      ++applied;
    }
    return applied;
  }));
}

std::expected<void, std::string> reject_sync_proposal(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) { return repo::resolve_proposal(c, id, repo::kRejected); }));
}

}  // namespace dumvel::handlers::sync
