/*
 * Finds one argument of a command by key in the call's payload, or produces the error text that
 * names the key, the command and the cause.
 */
#include "framework/arg_read.hpp"

#include <fmt/format.h>

namespace framework {

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<const Json*, std::string> payload_value(const std::string& command, const std::string& key,
                                               const Payload& payload, bool optional) {
  if (std::holds_alternative<Bytes>(payload)) {
    return std::unexpected(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  if (const Json* value = payload_member(payload, key)) return value;
  // Static, so the pointer returned for a missing optional argument stays valid after the call.
  // The caller sees a JSON null, not a null pointer.
  static const Json absent(nullptr);
  if (optional) return &absent;
  return std::unexpected(invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
}

}  // namespace framework
