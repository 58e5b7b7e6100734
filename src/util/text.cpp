/*
 * Edits text by bytes: replaces substrings, and copies text without the characters XML 1.0
 * forbids.
 */
#include "util/text.hpp"

namespace dumvel::util {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so replacing "a" with "aa" comes to an end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

namespace {

bool is_xml_forbidden(char ch) {
  auto b = static_cast<unsigned char>(ch);
  return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
}

// U+FFFE and U+FFFF, the two noncharacters of the Basic Multilingual Plane.
bool is_bmp_nonchar(std::string_view rest) {
  return rest.starts_with("\xEF\xBF\xBE") || rest.starts_with("\xEF\xBF\xBF");
}

}  // namespace

std::string drop_xml_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps over two bytes here and the third in the loop's increment.
    if (is_bmp_nonchar(text.substr(i))) i += 2;
    else if (!is_xml_forbidden(text[i])) out += text[i];
  }
  return out;
}

}  // namespace dumvel::util
