// Scripts the backend puts into pages.
#pragma once

#include <string>

namespace framework::gtk {

// Gives the page window.__DUMVEL__ = {invoke(cmd, args) -> Promise, listen(event, handler)}.
const std::string& bridge_script();

// For the front end's own pages only: audio and video elements given an
// "asset://localhost/..." address (as the src property, the attribute, a <source> child or
// new Audio()) load it from `base`, the media server's origin and secret, instead.
std::string media_script(const std::string& base);

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& event, const std::string& payload_json);

}  // namespace framework::gtk
