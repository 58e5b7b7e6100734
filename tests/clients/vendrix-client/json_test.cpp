// The strict reader: what makes a text unreadable, and the two ways of repeated keys.
#include <gtest/gtest.h>

#include "vendrix_client/json.hpp"
#include "vendrix_client/store.hpp"

namespace vendrix_client::json {
namespace {

struct Pair {
  std::string a;
  std::uint16_t n = 0;
  static Read<Pair> from_json(const Value& v) {
    Fields f(v, Shape::object_or_array, {"a", "n"});
    Pair p{f.get<std::string>("a"), f.get_or<std::uint16_t>("n", 7)};
    return f.done(std::move(p));
  }
};

TEST(StrictReader, RecordTexts) {
  struct Case {
    const char* text;
    bool readable;
    std::uint16_t n;
  } cases[] = {
      {R"({"a":"x","n":3})", true, 3},
      {R"({"a":"x"})", true, 7},                  // optional member left out
      {R"({"n":1,"other":[1,{"a":2}],"a":"x"})", true, 1},  // unknown keys ignored
      {"[\"x\",5]", true, 5},                     // positional form
      {"[\"x\"]", true, 7},                       // trailing optional value left out
      {" {\"a\":\"x\"} \n\t", true, 7},           // white space around
      {R"({"a":"x"} x)", false, 0},               // anything else after the value
      {R"({"a":"x"}{})", false, 0},
      {R"({"a":"x","a":"y"})", false, 0},         // a named key twice
      {R"({"n":3})", false, 0},                   // required key missing
      {R"({"a":null})", false, 0},                // null is not a text
      {R"({"a":"x","n":null})", false, 0},        // nor an integer
      {R"({"a":1})", false, 0},
      {R"({"a":"x","n":65536})", false, 0},       // out of u16
      {R"({"a":"x","n":-1})", false, 0},          // negative unsigned
      {R"({"a":"x","n":1.0})", false, 0},         // fraction
      {R"({"a":"x","n":1e2})", false, 0},
      {"[\"x\",1,2]", false, 0},                  // too many positional values
      {"\"x\"", false, 0},
      {"", false, 0},
      {"{\"a\":\"\xff\"}", false, 0},             // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = read_text<Pair>(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.text;
    if (r && c.readable) {
      EXPECT_EQ(r->n, c.n) << c.text;
    }
  }
}

TEST(StrictReader, IntegerRanges) {
  EXPECT_EQ(read_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(read_text<std::int64_t>("9223372036854775808"));
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551615").value(), UINT64_MAX);
  EXPECT_FALSE(read_text<std::uint64_t>("18446744073709551616"));
  EXPECT_EQ(read_text<std::uint32_t>("4294967295").value(), UINT32_MAX);
  EXPECT_FALSE(read_text<std::uint32_t>("4294967296"));
  EXPECT_FALSE(read_text<std::uint64_t>("-0.5"));
}

TEST(StrictReader, RepeatedKeysKeptForEachReaderToJudge) {
  auto v = parse(R"({"m":{"k":1,"j":2,"k":3}})").value();
  ASSERT_EQ(v["m"].size(), 3u);
  Value folded = last_wins(v);
  EXPECT_EQ(folded.dump(), R"({"m":{"k":3,"j":2}})");
  // A plain value read for a caller folds the same way.
  EXPECT_EQ(read<Value>(v).value().dump(), R"({"m":{"k":3,"j":2}})");
}

// `levels` nested arrays, or objects under the key "k", around `inner`.
std::string nested(std::size_t levels, bool objects, const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(StrictReader, NestingStopsAtTheProgramsOneBound) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    EXPECT_TRUE(parse(nested(256, objects)));
    for (std::size_t levels : {257u, 100'000u}) {
      auto deep = parse(nested(levels, objects));
      ASSERT_FALSE(deep) << levels;
      EXPECT_EQ(deep.error(), "nested deeper than 256 levels");
    }
    // Every reader of a text goes through it.
    EXPECT_FALSE(read_text<Value>(nested(257, objects)));
  }
}

TEST(StrictReader, RepeatedKeysFoldAtEveryDepth) {
  // At the deepest level the bound allows, and in every object of a wide list.
  auto deep = parse(nested(255, true, R"({"k":1,"j":2,"k":3})")).value();
  Value folded = last_wins(deep);
  const Value* at = &folded;
  for (int i = 0; i < 255; ++i) at = &(*at)["k"];
  EXPECT_EQ(at->dump(), R"({"k":3,"j":2})");

  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + R"({"a":[{"x":1,"x":2}],"a":[{"y":1,"y":)" + std::to_string(i) + "}]}";
  wide += "]";
  Value list = last_wins(parse(wide).value());
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list[999].dump(), R"({"a":[{"y":999}]})");
}

TEST(StrictReader, OneBadElementFailsTheList) {
  EXPECT_EQ(read_text<std::vector<Pair>>(R"([{"a":"x"},["y",2]])").value().size(), 2u);
  EXPECT_FALSE(read_text<std::vector<Pair>>(R"([{"a":"x"},{"a":"y","a":"z"}])"));
  EXPECT_FALSE(read_text<std::vector<Pair>>("null"));
}

TEST(StrictReader, ObjectOnlyRecordRefusesArrays) {
  EXPECT_FALSE(read_text<store::Saved>(R"(["s","e"])"));
  EXPECT_TRUE(read_text<store::Saved>(R"({"server":"s","email":"e"})"));
}

}  // namespace
}  // namespace vendrix_client::json
