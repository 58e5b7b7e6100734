/*
 * Builds small Plugin values out of lambdas. A command handler returns false for a name it does
 * not know, and true once it has answered inv.reply, even if that answer is a rejection.
 */
#include "framework/plugins.hpp"

#include <filesystem>
#include <system_error>

namespace framework {

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.command = [](App& app, const std::string& cmd, Invocation& inv) {
    if (cmd == "exit") {
      const Json* code = payload_member(inv.payload, "code");
      // The reply is resolved before the exit is requested, so it does not depend on a shutdown
      // already under way.
      inv.reply.resolve(Json(nullptr));
      // {"code": 3} exits with 3; a missing code or a non-integer such as "3" gives 0.
      app.exit(code != nullptr && code->is_number_integer() ? code->get<int>() : 0);
      return true;
    }
    if (cmd == "restart") {
      inv.reply.resolve(Json(nullptr));
      app.restart();
      return true;
    }
    return false;
  };
  return p;
}

Plugin fs_plugin() {
  Plugin p;
  p.name = "fs";
  p.command = [](App&, const std::string& cmd, Invocation& inv) {
    if (cmd != "size") return false;
    const Json* path = payload_member(inv.payload, "path");
    if (path == nullptr || !path->is_string()) {
      inv.reply.reject(Json("path must be a string"));
      return true;
    }
    std::error_code ec;
    // The ec overload reports a missing file without throwing, so it becomes a rejection.
    auto size = std::filesystem::file_size(path->get<std::string>(), ec);
    if (ec)
      inv.reply.reject(Json(ec.message()));
    else
      inv.reply.resolve(Json(static_cast<std::uint64_t>(size)));
    return true;
  };
  return p;
}

Plugin stub_plugin(std::string name) {
  Plugin p;
  p.name = std::move(name);
  p.setup = [](App&) -> std::expected<void, std::string> { return {}; };
  return p;
}

}  // namespace framework
