// The embedded front end, compiled into the program from ui/.
#pragma once

#include <map>
#include <string>

#include "framework/context.hpp"

namespace dumvel {
std::map<std::string, framework::Asset> ui_assets();
}
