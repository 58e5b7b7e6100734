#include "cloud/live_keys.hpp"

#include "cloud/live_event.hpp"
#include "cloud/team_keys.hpp"

namespace dumvel::cloud::live {

void sync_keys(const Handle& app, const std::string& org_id) {
  if (app.db) team_keys::restore(*app.client, *app.db);
  // A failed sync is dropped and nothing is written back.
  if (app.client->e2e_sync("org:" + org_id) && app.db) team_keys::remember(*app.client, *app.db);
  app.emit(EmittedLiveEvent{EmittedLiveEvent::Type::keys_changed, "", org_id, 0}.to_json());
}

}  // namespace dumvel::cloud::live
