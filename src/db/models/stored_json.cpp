/*
 * Parses a stored text through the framework's depth-bounded reader and sorts a failure into one
 * of two kinds, each with its own message.
 */
#include "db/models/stored_json.hpp"

#include <fmt/format.h>

#include "framework/json.hpp"

namespace dumvel::db::models {

std::expected<nlohmann::ordered_json, StoredJsonError> read_stored_json(std::string_view text) {
  auto tree = framework::parse_json(text, framework::kMaxJsonDepth);
  if (tree) return std::move(*tree);
  if (tree.error() == framework::JsonParseError::TooDeep)
    return std::unexpected(StoredJsonError{
        StoredJsonError::Kind::TooDeep,
        fmt::format("сохранённые данные повреждены: JSON вложен глубже {} уровней", framework::kMaxJsonDepth)});
  // Parse errors other than TooDeep all end here, reported as NotJson.
  return std::unexpected(StoredJsonError{StoredJsonError::Kind::NotJson, "сохранённые данные повреждены: это не JSON"});
}

}  // namespace dumvel::db::models
