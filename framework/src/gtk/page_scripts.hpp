// Scripts the backend puts into pages.
#pragma once

#include <string>

namespace framework::gtk {

// Gives the page window.__DUMVEL__ = {invoke(cmd, args) -> Promise, listen(event, handler)}.
const std::string& bridge_script();

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& event, const std::string& payload_json);

}  // namespace framework::gtk
