// The reply text writer: escapes, raw UTF-8, numbers, key order.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/json_read.hpp"
#include "util/json_text.hpp"

namespace dumvel::db::models {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonText, StringEscapes) {
  std::string all_controls;
  // Built byte by byte because the first character is NUL, which would end a plain C string
  // literal.
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  EXPECT_EQ(to_text(Json(all_controls)),
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
  // Neither the slash nor 0x7f is escaped; both go out as they came in.
  EXPECT_EQ(to_text(Json("a\"b\\c/d\x7f")), "\"a\\\"b\\\\c/d\x7f\"");
  EXPECT_EQ(to_text(Json("Привет — ₽ 😀 \u2028")), "\"Привет — ₽ 😀 \u2028\"");
  // Keys pass through the same escaping as values.
  EXPECT_EQ(to_text(Json::object({{"ключ\n", "значение"}})), "{\"ключ\\n\":\"значение\"}");
}

TEST(JsonText, BrokenUtf8BecomesReplacementCharacter) {
  // A lone continuation byte, a cut-off sequence, an overlong form and a surrogate.
  const std::string broken = std::string("a\x80") + "b\xD0" + "c\xC0\xAF" + "d\xED\xA0\x80" + "e";
  std::string out;
  append_string(out, broken);
  // The replacements are one for the lone 0x80, one for 0xD0 cut off by "c", two for C0 AF since
  // C0 can never lead, and three for ED A0 80, because A0 is outside the range allowed after ED
  // and each byte then fails on its own.
  EXPECT_EQ(out, "\"a\uFFFDb\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFDe\"");
  EXPECT_TRUE(Json::accept(out));
}

// The writer's string as Unicode's well-formed sequences define it, one byte at a time: a
// sequence broken off goes out as one U+FFFD for its lead and the continuation bytes it took.
std::string string_by_the_table(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') out += {'\\', static_cast<char>(c)};
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // n is the full length the lead byte promises, staying 0 for bytes that cannot lead (0x80 to
    // 0xC1, 0xF5 and up). low and high bound the first continuation byte only; narrowing them
    // rules out overlong forms after E0 and F0, surrogates after ED, and values past U+10FFFF
    // after F4.
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, low = 0xA0;
    else if (c == 0xED) n = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, low = 0x90;
    else if (c == 0xF4) n = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    // k counts the bytes consumed and starts at the lead, so the outer loop moves on even when the
    // lead is invalid.
    std::size_t k = 1;
    while (k < n && i + k < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
      ++k;
    }
    // With F0 90 followed by "a", n is 4 and k stops at 2: one U+FFFD goes out for the two bytes,
    // and "a" is read afresh as the next character.
    if (n != 0 && k == n) out.append(text.substr(i, n));
    else out += "\uFFFD";
    i += k;
  }
  return out + "\"";
}

TEST(JsonText, StringsAreWrittenAsTheTableOfSequencesSays) {
  // Whole characters are mixed with loose leads, continuation bytes and values at the edges of
  // their ranges, so random joins produce complete, cut-off and forbidden sequences.
  const std::vector<std::string> pieces = {"a", " ", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "д", "€", "😀",
                                           "\x80", "\xbf", "\xc0", "\xc1", "\xc2", "\xd0", "\xdf", "\xe0", "\xa0",
                                           "\x9f", "\xed", "\xef", "\xf0", "\x90", "\x8f", "\xf4", "\xf5", "\xff"};
  // The seed is fixed and mt19937's output is defined by the standard, so a failing round comes
  // back on the next run.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) text += pieces[rng() % pieces.size()];
    std::string out;
    append_string(out, text);
    ASSERT_EQ(out, string_by_the_table(text)) << testing::PrintToString(text);
  }
  // Longer runs of one kind (read eight bytes at a time), appended behind text already there.
  const std::vector<std::string> runs = {"abcdefgh", "дела суд", "Судебное", "\"\\", "\x01", "\xd0\x90\xd0"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = static_cast<int>(rng() % 7); n > 0; --n)
      text += rng() % 2 ? runs[rng() % runs.size()] : pieces[rng() % pieces.size()];
    // From 0 to 39 bytes already in the output: append_string must leave them untouched and work
    // from any starting length.
    const std::string before(rng() % 40, 'x');
    std::string out = before;
    append_string(out, text);
    ASSERT_EQ(out, before + string_by_the_table(text)) << testing::PrintToString(text);
  }
}

TEST(JsonText, Numbers) {
  // Whole doubles keep ".0", so they stay distinguishable from integers. Exponents appear at 1e16
  // and at 1e-7, while 1e15 and 0.001 are written out. NaN and infinity have no JSON form and
  // become null.
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json(0), "0"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(7.0), "7.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.5), "0.5"},
      {Json(1000.0), "1000.0"},
      {Json(0.001), "0.001"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e16"},
      {Json(1.5e300), "1.5e300"},
      {Json(1e-7), "1e-7"},
      {Json(1.25e-7), "1.25e-7"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& [value, expected] : rows) EXPECT_EQ(to_text(value), expected);
}

TEST(JsonText, FloatsReadBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns reach the whole range of exponents, subnormals included, which evenly
    // drawn values would hardly touch.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are written as null, so they cannot be read back as numbers.
    if (!std::isfinite(d)) continue;
    const std::string text = to_text(Json(d));
    EXPECT_EQ(Json::parse(text).get<double>(), d) << text;
    const std::string plain = plain_decimal(d);
    double back = 0;
    // from_chars does not depend on the locale and rounds correctly, so a difference from d means
    // that plain_decimal lost digits.
    std::from_chars(plain.data(), plain.data() + plain.size(), back);
    EXPECT_EQ(back, d) << plain;
  }
}

TEST(JsonText, CompactAndOrdered) {
  auto j = Json::parse(R"({ "b" : [1, {"y":1,"x":2}], "a" : null, "c": true })");
  EXPECT_EQ(to_text(j), R"({"b":[1,{"y":1,"x":2}],"a":null,"c":true})");
  std::string sorted;
  // Sorting applies to objects at any depth, while arrays keep their order: 1 still comes before
  // the inner object, whose y and x change places.
  append_sorted_text(sorted, j);
  EXPECT_EQ(sorted, R"({"a":null,"b":[1,{"x":2,"y":1}],"c":true})");
  // Sorting while writing and sorting the tree before writing must give the same bytes.
  EXPECT_EQ(to_text(sorted_keys(j)), sorted);
  EXPECT_EQ(to_text(Json::array()), "[]");
  EXPECT_EQ(to_text(Json::object()), "{}");
}

// Sorting a value in place gives the sorted copy, whether its objects were in order or not.
TEST(JsonText, SortedInPlaceIsTheSortedCopy) {
  for (const char* text : {R"({"b":[1,{"y":1,"x":{"q":2,"p":[{"d":1,"c":2}]}}],"a":null,"c":true})",
                           R"({"a":1,"b":{"c":2,"d":[3,{"e":4,"f":5}]}})", R"([{"z":1,"a":2},[{"n":1,"m":2}],"x"])",
                           R"({"date":"2024-01-02","type":"action","title":"Т","time":"10:00"})", R"("text")",
                           "{}", "[]"}) {
    const auto value = Json::parse(text);
    const auto copied = sorted_keys(value);
    // Json(value) is a temporary copy that may be rearranged in place; value itself is const and
    // stays the reference.
    auto moved = sorted_keys(Json(value));
    EXPECT_EQ(moved, copied) << text;
    EXPECT_EQ(to_text(moved), to_text(copied)) << text;
  }
}

TEST(JsonRead, PrimitiveTexts) {
  EXPECT_EQ(read_i64(Json::parse("-5")).value(), -5);
  // 9223372036854775808 is one past the largest i64 but still fits an unsigned 64-bit integer, so
  // the message speaks of an integer with a bad value and not of a floating point number.
  EXPECT_EQ(read_i64(Json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_optional_i64(Json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(read_optional_i64(Json::parse("7.0")).error(), "invalid type: floating point `7.0`, expected i64");
  EXPECT_EQ(read_bool(Json::parse("0")).error(), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(read_bool(Json(true)).value(), true);
  EXPECT_EQ(read_string(Json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_string(Json::parse("[1]")).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(read_optional_string(Json(nullptr)).value(), std::nullopt);
  // An empty string is a present value; null is what reads as nothing.
  EXPECT_EQ(read_optional_string(Json("")).value(), std::optional<std::string>(""));
  EXPECT_EQ(read_optional_string(Json::object()).error(), "invalid type: map, expected a string");
  EXPECT_EQ(read_u32(Json::parse("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u8(Json::parse("100")).value(), 100);
  // The number is spelled without an exponent: 1e300 is a 1 and 300 zeros, so 301 digits are added
  // to the fixed text around them.
  EXPECT_EQ(describe(Json::parse("1e300")).size(), std::string("floating point `.0`").size() + 301);
}

}  // namespace
}  // namespace dumvel::db::models
