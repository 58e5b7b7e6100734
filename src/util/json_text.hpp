// The one JSON text writer of replies and records: compact, keys in held order.
//
// Strings escape only the quotation mark, the backslash and the control characters below
// U+0020 (\b \f \n \r \t, the rest as \u00xx with lower-case digits); every other
// character, Cyrillic included, stays as its UTF-8 bytes. A byte sequence that is not
// UTF-8 is written as U+FFFD (one for a cut-off sequence, one for each byte that cannot
// start one), so writing never fails and never sends broken text.
// Floating-point numbers are written in their shortest form that reads back to the same
// value: 7.0, 0.001, 1e16, 1.5e-7; a value that is not finite is written as null.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace dumvel::util::json_text {

// Appends the compact text of a value, every object with its keys in held order.
void append_text(std::string& out, const nlohmann::ordered_json& value);
// Same, but every object (nested ones too) with its keys in ascending byte order.
void append_sorted_text(std::string& out, const nlohmann::ordered_json& value);
// The compact text of a value; what every command reply is sent as.
std::string to_text(const nlohmann::ordered_json& value);

// A copy of the value in which every object has its keys in ascending byte order.
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& value);
// The same value, its members moved rather than copied; one already in order is kept as it is.
nlohmann::ordered_json sorted_keys(nlohmann::ordered_json&& value);

// Pieces of the writer, for the record writers.
void append_string(std::string& out, std::string_view text);
// A member's key with its colon, and the comma before it when `comma`, in one write: for
// fixed keys in which nothing needs escaping (camelCase words), written by the thousand.
void append_key(std::string& out, bool comma, std::string_view key);
// An object of text members, keys (fixed, as for append_key) in the order given.
using TextMember = std::pair<std::string_view, std::string_view>;
void append_text_object(std::string& out, std::span<const TextMember> members);
void append_double(std::string& out, double value);

// The shortest decimal form of a finite number without an exponent, with ".0" when it
// has no fraction ("7.5", "7.0", "1000.0"): how error texts show a floating-point value.
std::string plain_decimal(double value);

}  // namespace dumvel::util::json_text
