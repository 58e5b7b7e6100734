#include "util/json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace dumvel::util::json_text {
namespace {

using Json = nlohmann::ordered_json;

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07u;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// Bytes of the broken sequence at text[i]: a lead byte with the continuation bytes that could
// still follow it (one replacement character for them all, as the page bridge and Unicode's
// "maximal subpart" practice have it), or the one byte that cannot start a sequence.
std::size_t broken_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // what the second byte may be
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  auto next_in = [&](unsigned char from, unsigned char to) {
    if (k >= n || i + k >= text.size()) return false;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return b >= from && b <= to;
  };
  if (!next_in(low, high)) return k;
  ++k;
  while (next_in(0x80, 0xBF)) ++k;
  return k;
}

// Eight bytes at a time, as they lie in memory (the low byte first).
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Whether a byte of `w` is zero.
constexpr bool any_zero_byte(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

// Eight printable ASCII bytes, none of them '"' or '\\'.
constexpr bool plain_ascii(std::uint64_t w) {
  if ((w & kHighs) != 0) return false;
  // With no high bit set, a byte below 0x20 borrows into its own high bit, and only then.
  if (((w - 0x20 * kOnes) & kHighs) != 0) return false;
  return !any_zero_byte(w ^ ('"' * kOnes)) && !any_zero_byte(w ^ ('\\' * kOnes));
}

// Four well-formed two-byte characters: a lead byte C2 to DF, then a continuation byte.
constexpr bool two_byte_characters(std::uint64_t w) {
  if ((w & 0xC0E0C0E0C0E0C0E0u) != 0x80C080C080C080C0u) return false;
  const std::uint64_t lead_bits = w & 0x001E001E001E001Eu;  // zero only for C0 and C1
  return ((lead_bits - 0x0001000100010001u) & ~lead_bits & 0x8000800080008000u) == 0;
}

// How many leading bytes of `text` go out as they are: printable ASCII but the quote and
// the backslash, and two-byte characters (Cyrillic among them), most of what a court card
// holds. Where eight bytes at once are of one kind they are taken together.
std::size_t plain_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if constexpr (std::endian::native == std::endian::little) {
      if (n - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (plain_ascii(w) || two_byte_characters(w)) {
          i += 8;
          continue;
        }
      }
    }
    // Mixed bytes: one character at a time up to the next try of eight.
    for (const std::size_t stop = std::min(n, i + 8); i < stop;) {
      const unsigned char c = p[i];
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i;
      } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0u) == 0x80u) {
        i += 2;
      } else {
        return i;
      }
    }
  }
  return i;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// The shortest digits that read back to |value|, and the power of ten of the first one:
// value = 0.d1d2...dn * 10^(point), sign apart.
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

Digits shortest_digits(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  const auto exp_text = s.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  return d;
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_value(std::string& out, const Json& value, bool sort);

void append_member(std::string& out, bool& first, const Json::object_t::value_type& item, bool sort) {
  if (!first) out += ',';
  first = false;
  append_string(out, item.first);
  out += ':';
  append_value(out, item.second, sort);
}

// Whether an object's members stand in ascending byte order of their keys.
template <class Members>
bool in_key_order(const Members& members) {
  return std::ranges::is_sorted(members, {}, [](const auto& item) -> const std::string& { return item.first; });
}

// Pointers to an object's members in ascending byte order of their keys (const ones for a
// const object).
template <class Members>
auto by_key(Members& members) {
  std::vector<decltype(&*std::begin(members))> items;
  items.reserve(members.size());
  for (auto& item : members) items.push_back(&item);
  std::ranges::sort(items, {}, [](const auto* item) -> const std::string& { return item->first; });
  return items;
}

void append_object(std::string& out, const Json& value, bool sort) {
  const auto& members = value.get_ref<const Json::object_t&>();
  out += '{';
  bool first = true;
  // Most objects written sorted are in order already (the stored payloads): no copy then.
  if (!sort || in_key_order(members)) {
    for (const auto& item : members) append_member(out, first, item, sort);
  } else {
    for (const auto* item : by_key(members)) append_member(out, first, *item, sort);
  }
  out += '}';
}

void append_value(std::string& out, const Json& value, bool sort) {
  switch (value.type()) {
    case Json::value_t::object:
      append_object(out, value, sort);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element, sort);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case Json::value_t::binary: {
      out += '[';
      bool first = true;
      for (auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_integer(out, static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  std::size_t i = plain_prefix(text);
  if (i == text.size()) {
    // Most texts need nothing done: they go out in one piece between their quotes.
    const std::size_t at = out.size();
    const std::size_t size = at + text.size() + 2;
    // The size handed to the operation may be the grown capacity (GCC 12): ours is returned.
    out.resize_and_overwrite(size, [&](char* to, std::size_t) {
      to[at] = '"';
      if (!text.empty()) std::memcpy(to + at + 1, text.data(), text.size());
      to[size - 1] = '"';
      return size;
    });
    return;
  }
  out += '"';
  std::size_t run = 0;  // start of the bytes that go out as they are
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < text.size()) {
    // What goes out as it is, found the same way as for the whole text above.
    i += plain_prefix(text.substr(i));
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const std::size_t n = utf8_length(text, i); n != 0) {
        i += n;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      i += broken_length(text, i);
    } else {
      flush();
      append_escape(out, c);
      ++i;
    }
    run = i;
  }
  flush();
  out += '"';
}

void append_key(std::string& out, bool comma, std::string_view key) {
  const std::size_t at = out.size();
  const std::size_t size = at + (comma ? 1 : 0) + key.size() + 3;
  // The size handed to the operation may be the grown capacity (GCC 12): ours is returned.
  out.resize_and_overwrite(size, [&](char* to, std::size_t) {
    char* p = to + at;
    if (comma) *p++ = ',';
    *p++ = '"';
    p = std::copy(key.begin(), key.end(), p);
    p[0] = '"';
    p[1] = ':';
    return size;
  });
}

void append_text_object(std::string& out, std::span<const TextMember> members) {
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    append_key(out, i != 0, members[i].first);
    append_string(out, members[i].second);
  }
  out += '}';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const Digits d = shortest_digits(value);
  const int n = static_cast<int>(d.digits.size());
  const int k = d.point - n;  // value = digits * 10^k
  if (d.negative) out += '-';
  if (k >= 0 && d.point <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (d.point > 0 && d.point <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else if (d.point > -5 && d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    append_integer(out, d.point - 1);
  }
}

std::string plain_decimal(double value) {
  if (!std::isfinite(value)) {
    return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  }
  const Digits d = shortest_digits(value);
  const int n = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    out += ".0";
  } else if (d.point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

void append_text(std::string& out, const nlohmann::ordered_json& value) {
  append_value(out, value, false);
}

void append_sorted_text(std::string& out, const nlohmann::ordered_json& value) {
  append_value(out, value, true);
}

std::string to_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_text(out, value);
  return out;
}

nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    auto copy = Json::array();
    for (const auto& element : value) copy.push_back(sorted_keys(element));
    return copy;
  }
  if (!value.is_object()) return value;
  auto copy = Json::object();
  for (const auto* item : by_key(value.get_ref<const Json::object_t&>()))
    copy[item->first] = sorted_keys(item->second);
  return copy;
}

nlohmann::ordered_json sorted_keys(nlohmann::ordered_json&& value) {
  if (value.is_array()) {
    for (auto& element : value) element = sorted_keys(std::move(element));
    return std::move(value);
  }
  if (!value.is_object()) return std::move(value);
  // The map's members are pairs with a constant key: they cannot be swapped in place.
  auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
  for (auto& member : members) member.second = sorted_keys(std::move(member.second));
  if (in_key_order(members)) return std::move(value);
  auto sorted = Json::object();
  for (auto* item : by_key(members)) sorted[item->first] = std::move(item->second);
  return sorted;
}

}  // namespace dumvel::util::json_text
