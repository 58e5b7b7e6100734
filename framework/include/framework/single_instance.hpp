// One running instance per user: a second launch hands its arguments over and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace framework {

using SecondLaunch = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// A plugin whose setup either takes the per-user guard (a socket named after the
// application identifier in the runtime directory) or, when another instance holds it,
// hands this launch's arguments and working directory over and ends the app with code 0.
// The callback runs on the loop thread of the running instance.
Plugin single_instance_plugin(SecondLaunch on_second_launch);

}  // namespace framework
