// The key sync a key change of an organisation starts: the organisation's team keys
// brought up to date on this device, then "keys_changed" to the front end.
#pragma once

#include <string>

#include "cloud/live.hpp"

namespace dumvel::cloud::live {

// Blocks while it talks to the service: run it on the blocking pool. Never fails; the
// front end hears "keys_changed" whether the sync succeeded or not.
void sync_keys(const Handle& app, const std::string& org_id);
// sync_keys on the blocking pool, coalesced per organisation (Channel::key_syncs): returns
// at once.
void sync_keys_coalesced(const Handle& app, const std::string& org_id);

}  // namespace dumvel::cloud::live
