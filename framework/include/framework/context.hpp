// The build-time configuration of an application.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/invocation.hpp"
#include "framework/window.hpp"

namespace framework {

class App;

// Which permissions windows whose labels match `windows` receive. A pattern is an exact
// label or a prefix ending in '#', which stands for a number ("render-#"). Permissions name either an application
// permission set (see Context::permission_sets) or a plugin ("plugin:dialog").
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
  // False: granted only to pages of the embedded front end. True: also to remote pages.
  bool remote_pages = false;
  // When set, a remote page holds the grant only while this accepts it (its window and its
  // address at the moment of the call).
  std::function<bool(const App&, const Caller&)> remote_page_allowed;
};

struct Asset {
  std::string mime;
  std::string body;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  std::string content_security_policy;
  std::vector<Capability> capabilities;
  // Application permission name -> the commands it allows.
  std::map<std::string, std::set<std::string>> permission_sets;
  // The embedded front end, keyed by path ("/index.html").
  std::map<std::string, Asset> assets;
};

}  // namespace framework
