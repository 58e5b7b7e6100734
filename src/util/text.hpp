// Byte-level text edits that know nothing of Unicode (see unicode.hpp for those that do).
#pragma once

#include <string>
#include <string_view>

namespace dumvel::util {

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right; a
// replacement is never searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace dumvel::util
