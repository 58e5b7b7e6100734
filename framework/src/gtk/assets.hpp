// What the custom scheme answers for one address of the embedded front end.
#pragma once

#include <string>

#include "framework/context.hpp"

namespace framework::gtk {

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::string mime;
  std::string body;
};

// "dumvel://localhost/<path>[?query][#fragment]": the asset at "/<path>" ("/" is
// "/index.html"); 404 for a path the front end has not, 400 for another host or a
// malformed path. Only the compiled-in assets are ever served.
AssetResponse asset_response(const Context& context, const std::string& uri);

}  // namespace framework::gtk
