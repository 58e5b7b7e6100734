// The key sync a key change of an organisation starts: the organisation's team keys
// brought up to date on this device, then "keys_changed" to the front end.
#pragma once

#include <string>

#include "cloud/live.hpp"

namespace dumvel::cloud::live {

// Blocks while it talks to the service: run it on the blocking pool. Never fails; the
// front end hears "keys_changed" whether the sync succeeded or not.
void sync_keys(const Handle& app, const std::string& org_id);

}  // namespace dumvel::cloud::live
