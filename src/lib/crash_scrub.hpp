// The scrub rules every crash event passes before it leaves the machine: paths, e-mail
// addresses, case identifiers, phone numbers, case numbers, quoted names and people's names
// become placeholders.
#pragma once

#include <string>
#include <string_view>

#include "framework/json.hpp"

namespace dumvel::crash {

using Event = framework::Json;

// The eight rules, in order, over `text` (made valid UTF-8 first).
std::string scrub(std::string_view text);
// Drops user, server name, request and breadcrumbs; scrubs the message, exception values
// and string extras; strips absolute paths from stack frames. Never drops the event.
Event scrub_event(Event event);

}  // namespace dumvel::crash
