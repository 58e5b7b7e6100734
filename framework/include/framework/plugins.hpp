// Plugins that need no windowing backend.
#pragma once

#include "framework/app.hpp"

namespace framework {

// "plugin:process|exit" {"code": n} and "plugin:process|restart".
Plugin process_plugin();
// "plugin:fs|size" {"path": "..."}: the file's size in bytes. Nothing else of the file system.
Plugin fs_plugin();
// A named plugin with a setup that succeeds and no commands (desktop stand-ins for
// phone-only plugins): every command addressed to it is refused as unknown.
Plugin stub_plugin(std::string name);

}  // namespace framework
