// Byte-level text edits that know nothing of Unicode (see unicode.hpp for those that do).
#pragma once

#include <string>
#include <string_view>

namespace dumvel::util {

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right; a
// replacement is never searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// `text` without the characters XML 1.0 forbids (U+0000-U+0008, U+000B, U+000C,
// U+000E-U+001F, U+FFFE, U+FFFF); tab, line feed and carriage return stay. Each goes with
// all of its bytes, so any UTF-8 text stays valid; other bytes are left as they are.
std::string drop_xml_forbidden(std::string_view text);

}  // namespace dumvel::util
