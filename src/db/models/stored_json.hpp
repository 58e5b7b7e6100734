// Reading back the JSON texts the database keeps (proposal payloads, a transcript's words).
// A database image may come from anywhere (a restore, a cloud copy, a crafted file), so its
// texts are read under the same depth bound as a request: no tree deeper than the bound is
// built, and nothing that copies or writes one later runs out of stack.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dumvel::db::models {

// What a stored text that is not JSON, or is nested past the bound, answers: the Russian
// text the user is shown.
struct StoredJsonError {
  enum class Kind { NotJson, TooDeep };
  Kind kind = Kind::NotJson;
  std::string message;
};

// The stored JSON text as a tree, or why it cannot be one.
std::expected<nlohmann::ordered_json, StoredJsonError> read_stored_json(std::string_view text);

}  // namespace dumvel::db::models
