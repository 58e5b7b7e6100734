// The one JSON type of the framework: insertion-ordered, so records keep their key order.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {
using Json = nlohmann::ordered_json;

// Deeper than this no text of ours or of a peer ever goes; deeper input is refused before a
// tree of it exists, so nothing later (copies, destructors, writers) recurses that far.
inline constexpr int kMaxJsonDepth = 256;

enum class JsonParseError { NotJson, TooDeep };

// Every JSON text from outside the process goes through here: requests, manifests, replies.
std::expected<Json, JsonParseError> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// The top-level member `key` of an object text that did not parse whole (a number out of
// range, a lone surrogate elsewhere in it), when that member itself can be read.
std::expected<Json, JsonParseError> recover_member(std::string_view text, std::string_view key);
}  // namespace framework
