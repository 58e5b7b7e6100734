/*
 * Accepts an identifier by its length and a byte-by-byte test of plain ASCII ranges, which no
 * locale can widen as it could std::isalnum.
 */
#include "util/ids.hpp"

#include <algorithm>

namespace dumvel::util {

std::expected<void, std::string> check_id(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), allowed))
    return std::unexpected(std::string(kBadId));
  return {};
}

}  // namespace dumvel::util
