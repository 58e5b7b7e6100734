#include "framework/json.hpp"

namespace framework {

std::expected<Json, JsonParseError> parse_json(std::string_view text, int max_depth) {
  bool too_deep = false;
  // The parser itself is iterative; the callback sees each level as it opens and drops it.
  auto bound = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  Json j = Json::parse(text.begin(), text.end(), bound, false);
  if (too_deep) return std::unexpected(JsonParseError::TooDeep);
  if (j.is_discarded()) return std::unexpected(JsonParseError::NotJson);
  return j;
}

namespace {

// Index just past the string that starts at `i` (a quote), or npos.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Index of the end of the value starting at `i`: the ',' or '}' that closes it at this level.
std::size_t skip_value(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

std::size_t skip_blank(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

}  // namespace

std::expected<Json, JsonParseError> recover_member(std::string_view text, std::string_view key) {
  std::size_t i = skip_blank(text, 0);
  if (i >= text.size() || text[i] != '{') return std::unexpected(JsonParseError::NotJson);
  ++i;
  for (;;) {
    i = skip_blank(text, i);
    if (i >= text.size() || text[i] != '"') return std::unexpected(JsonParseError::NotJson);
    std::size_t end = skip_string(text, i);
    if (end == std::string_view::npos) return std::unexpected(JsonParseError::NotJson);
    auto name = parse_json(text.substr(i, end - i));
    i = skip_blank(text, end);
    if (i >= text.size() || text[i] != ':') return std::unexpected(JsonParseError::NotJson);
    std::size_t start = i + 1;
    std::size_t stop = skip_value(text, start);
    if (stop == std::string_view::npos) return std::unexpected(JsonParseError::NotJson);
    if (name && name->is_string() && name->get_ref<const std::string&>() == key)
      return parse_json(text.substr(start, stop - start));
    if (text[stop] == '}') return std::unexpected(JsonParseError::NotJson);
    i = stop + 1;
  }
}

}  // namespace framework
