#include "framework/json.hpp"

#include <cstdint>
#include <string>
#include <utility>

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

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at text[i] and its length; length 0 when broken.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return {0, 0};
  std::uint32_t cp = lead & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, n};
}

}  // namespace

std::size_t JsonText::size() const {
  std::size_t n = 0;
  write([&](std::string_view part) { n += part.size(); });
  return n;
}

std::string JsonText::joined() const {
  std::string out;
  out.reserve(size());
  write([&](std::string_view part) { out.append(part); });
  return out;
}

JsonListWriter::JsonListWriter(std::size_t count) : elements_(count), placed_(count, false) {
  chunks_.emplace_back().reserve(kChunk + kChunk / 8);
}

void JsonListWriter::place(std::size_t position) {
  const std::string& chunk = chunks_.back();
  if (position < elements_.size()) {
    elements_[position] = {chunks_.size() - 1, start_, chunk.size() - start_};
    placed_[position] = true;
  }
  if (chunk.size() >= kChunk) chunks_.emplace_back().reserve(kChunk + kChunk / 8);
}

JsonText JsonListWriter::finish() && {
  JsonText out;
  out.list = true;
  out.chunks = std::move(chunks_);
  for (std::size_t i = 0; i < elements_.size(); ++i)
    if (placed_[i]) out.elements.push_back(elements_[i]);
  return out;
}

std::string ascii_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [cp, n] = c == 0x7F ? std::pair<std::uint32_t, std::size_t>{0x7F, 1} : decode_utf8(text, i);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp >= 0x10000) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += n;
  }
  return out;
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
