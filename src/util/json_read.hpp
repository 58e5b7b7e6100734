// Reading plain values out of received JSON, with the error texts the front end sees.
//
// Every reader returns the value or one English message text. The texts follow one
// pattern: "invalid type: <found>, expected <kind>", and for an integer beyond its range
// "invalid value: integer `<n>`, expected <kind>". Callers that take command arguments
// wrap the text as "invalid args `<key>` for command `<command>`: <text>"; the readers
// here never add that wrapping themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dumvel::util::json_read {

// What a value is, as the error texts name it: "null", "boolean `true`", "integer `-5`",
// "floating point `7.5`", "string \"abc\"", "sequence", "map".
std::string describe(const nlohmann::ordered_json& found);

// "invalid type: <describe(found)>, expected <expected>"
std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"; found is already described.
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);

// A JSON integer within the signed 64-bit range; expected text "i64".
std::expected<std::int64_t, std::string> read_i64(const nlohmann::ordered_json& value);
// null, or read_i64.
std::expected<std::optional<std::int64_t>, std::string> read_optional_i64(
    const nlohmann::ordered_json& value);
// Non-negative integers that fit; expected texts "u32" and "u8".
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::ordered_json& value);
std::expected<std::uint8_t, std::string> read_u8(const nlohmann::ordered_json& value);
// true or false; expected text "a boolean".
std::expected<bool, std::string> read_bool(const nlohmann::ordered_json& value);
// A JSON string, byte for byte; expected text "a string".
std::expected<std::string, std::string> read_string(const nlohmann::ordered_json& value);
// null (no value) or a string; expected text "a string".
std::expected<std::optional<std::string>, std::string> read_optional_string(
    const nlohmann::ordered_json& value);

}  // namespace dumvel::util::json_read
