/*
 * Runs an organisation's key sync on the blocking pool, one at a time per organisation: begin
 * claims the id, and again either repeats the run or frees the id.
 */
#include "cloud/live_keys.hpp"

#include <utility>

#include "cloud/live_event.hpp"
#include "cloud/team_keys.hpp"

namespace dumvel::cloud::live {

bool Coalesced::begin(const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = running_.try_emplace(scope, false);
  if (!fresh) it->second = true;
  return fresh;
}

bool Coalesced::again(const std::string& scope) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(scope);
  if (it == running_.end()) return false;
  // Checking the mark and erasing the entry share one lock with begin, so no ask can slip in
  // between and be lost.
  if (!std::exchange(it->second, false)) {
    running_.erase(it);
    return false;
  }
  return true;
}

void sync_keys_coalesced(const Handle& app, const std::string& org_id) {
  if (!app.channel->key_syncs.begin(org_id)) return;
  const bool posted = app.spawn_blocking([app, org_id] {
    do sync_keys(app, org_id);
    while (app.channel->key_syncs.again(org_id));
  });
  // No run will call again, so the claim is given up here, along with marks set meanwhile.
  if (!posted)
    while (app.channel->key_syncs.again(org_id)) {
    }
}

void sync_keys(const Handle& app, const std::string& org_id) {
  if (app.db) team_keys::restore(*app.client, *app.db);
  // A failed sync is dropped and nothing is written back.
  if (app.client->e2e_sync("org:" + org_id) && app.db) team_keys::remember(*app.client, *app.db);
  app.emit(EmittedLiveEvent{EmittedLiveEvent::Type::keys_changed, "", org_id, 0}.to_json());
}

}  // namespace dumvel::cloud::live
