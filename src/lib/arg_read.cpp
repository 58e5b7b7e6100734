/*
 * Turns one argument of a command call into a C++ value or an error text. payload_value picks the
 * value under a key, and read_i64, read_bool or read_string then accepts it only if its JSON type
 * fits, with no conversion between types. The readers return just the detail, without the key and
 * command that invalid_args_text puts around it.
 */
#include "lib/arg_read.hpp"

#include <fmt/format.h>

#include <limits>

namespace dumvel::lib {

namespace {

// What was found, in the words of the reader's "invalid type" texts.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // Dumping the string as JSON adds the quotes and escapes. The replace handler matters for
    // invalid UTF-8, where dump would otherwise throw while an error text is being built.
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const Json& v, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<Json, std::string> payload_value(const std::string& command, const std::string& key,
                                               const framework::Payload& payload, bool optional) {
  if (std::holds_alternative<framework::Bytes>(payload)) {
    return std::unexpected(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key)));
  }
  const Json& object = std::get<Json>(payload);
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) return *it;
  }
  // Reached when the key is absent or the payload is not an object. An optional argument then
  // looks the same as an explicit null.
  if (optional) return Json(nullptr);
  return std::unexpected(invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key)));
}

std::expected<std::int64_t, std::string> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The JSON parser stores non-negative integers as unsigned, so a plain 5 takes this path.
    // 9223372036854775807 still fits, 9223372036854775808 is refused instead of wrapping to a
    // negative id.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return std::unexpected(invalid_type(v, "i64"));
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::string, std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

}  // namespace dumvel::lib
