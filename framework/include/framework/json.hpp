// The one JSON type of the framework: insertion-ordered, so records keep their key order.
#pragma once

#include <nlohmann/json.hpp>

namespace framework {
using Json = nlohmann::ordered_json;
}
