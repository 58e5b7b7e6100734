#include "util/text.hpp"

#include <algorithm>
#include <iterator>

namespace dumvel::util {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

namespace {

bool is_xml_forbidden(char ch) {
  auto b = static_cast<unsigned char>(ch);
  return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
}

}  // namespace

std::string drop_xml_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char ch) { return !is_xml_forbidden(ch); });
  return out;
}

}  // namespace dumvel::util
