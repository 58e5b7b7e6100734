/*
 * Turns a request address into a key and looks it up in context.assets; failures become ordinary
 * responses with the reason as plain-text body.
 */
#include "assets.hpp"

#include <glib.h>

#include "framework/gtk.hpp"
#include "gtk_backend.hpp"

namespace framework::gtk {

namespace {

AssetResponse error_response(int status, const char* reason) {
  return AssetResponse{status, reason, "text/plain; charset=utf-8", reason};
}

}  // namespace

AssetResponse asset_response(const Context& context, const std::string& uri) {
  const std::string origin = std::string(kAssetOrigin) + "/";
  if (!uri.starts_with(origin)) return error_response(400, "Bad Request");
  // Keeps the slash that ends origin, since keys begin with one: "app.js?v=2" after the origin
  // becomes "/app.js?v=2", then "/app.js".
  std::string path = uri.substr(origin.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  // Decoding follows the cut, so an escaped %3F stays part of the name.
  GString_ decoded(g_uri_unescape_string(path.c_str(), nullptr));
  if (!decoded) return error_response(400, "Bad Request");
  std::string key = decoded.get();
  if (key == "/") key = "/index.html";
  auto it = context.assets.find(key);
  if (it == context.assets.end()) return error_response(404, "Not Found");
  return AssetResponse{200, "OK", it->second.mime, it->second.body};
}

}  // namespace framework::gtk
