/*
 * Turns one JSON value into a C++ value, or into an error text that names what was found. The
 * readers test the stored type first and convert nothing between kinds: "5", 5.0 and true are all
 * refused as integers. A wrong type ends in invalid_type, an integer out of range in
 * invalid_value, and describe supplies the found part of both. The optional readers settle null
 * themselves and leave the rest to the plain ones.
 */
#include "util/json_read.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace dumvel::util::json_read {
namespace {

using Json = nlohmann::ordered_json;

// The text in double quotes with backslash escapes, as error texts quote a found string.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Read as unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fall below
    // 0x20; they go out unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Shared by the unsigned readers: non-negative integers up to |max|.
template <class Uint>
std::expected<Uint, std::string> read_unsigned(const Json& value, std::string_view expected) {
  constexpr auto max = std::numeric_limits<Uint>::max();
  // This test comes first because is_number_integer is true for unsigned values too, and one above
  // the int64_t maximum would then be read as negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared at 64 bits before the cast: 300 as a uint8_t would silently become 44.
    if (n > max) return std::unexpected(invalid_value(describe(value), expected));
    return static_cast<Uint>(n);
  }
  // A value that code built from a signed integer is stored as signed even when it is not
  // negative, so 7 can pass here, while -5 is an invalid value, not an invalid type.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(invalid_value(describe(value), expected));
    }
    return static_cast<Uint>(n);
  }
  return std::unexpected(invalid_type(value, expected));
}

}  // namespace

std::string describe(const nlohmann::ordered_json& found) {
  switch (found.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", found.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", found.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", found.get<std::uint64_t>());
    // plain_decimal writes no exponent: 1e20 reads `100000000000000000000.0`.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json_text::plain_decimal(found.get<double>()));
    case Json::value_t::string: return "string " + quote_text(found.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "null";
}

std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::expected<std::int64_t, std::string> read_i64(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // 9223372036854775807 is the last value to pass. An integer too large even for uint64_t is
    // parsed as a floating point number, so it ends below as an invalid type.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(describe(value), "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::optional<std::int64_t>, std::string> read_optional_i64(
    const nlohmann::ordered_json& value) {
  // An empty optional is a success; the error is kept for what is neither null nor an i64.
  if (value.is_null()) return std::optional<std::int64_t>{};
  auto n = read_i64(value);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>{*n};
}

std::expected<std::uint32_t, std::string> read_u32(const nlohmann::ordered_json& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

std::expected<std::uint8_t, std::string> read_u8(const nlohmann::ordered_json& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}

std::expected<bool, std::string> read_bool(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

std::expected<std::string, std::string> read_string(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<std::optional<std::string>, std::string> read_optional_string(
    const nlohmann::ordered_json& value) {
  // null and "" stay apart: the first gives no value, the second an empty string.
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace dumvel::util::json_read
