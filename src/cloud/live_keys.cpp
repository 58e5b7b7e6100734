#include "cloud/live_keys.hpp"

#include "cloud/live_event.hpp"

namespace dumvel::cloud::live {

void sync_keys(const Handle& app, const std::string& org_id) {
  // A failed sync is dropped: nothing is written back.
  (void)app.client->e2e_sync("org:" + org_id);
  app.emit(EmittedLiveEvent{EmittedLiveEvent::Type::keys_changed, "", org_id, 0}.to_json());
}

}  // namespace dumvel::cloud::live
