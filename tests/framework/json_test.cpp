// parse_json against nlohmann's own reader: the same tree, the same number kinds, the same
// key order and the same refusals, whichever path a text takes inside.
#include <gtest/gtest.h>

#include <string>

#include "framework/json.hpp"

namespace {

using framework::Json;
using framework::JsonParseError;

std::expected<Json, JsonParseError> nlohmann_reads(const std::string& text) {
  bool too_deep = false;
  auto bound = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= framework::kMaxJsonDepth)
      too_deep = true;
    return !too_deep;
  };
  Json j = Json::parse(text, bound, false);
  if (too_deep) return std::unexpected(JsonParseError::TooDeep);
  if (j.is_discarded()) return std::unexpected(JsonParseError::NotJson);
  return j;
}

// Equal values of the same kinds (an unsigned 0 is not a signed one), keys in the same order.
void expect_same(const Json& got, const Json& want, const std::string& where) {
  ASSERT_EQ(got.type(), want.type()) << where;
  if (got.is_object()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
      ASSERT_EQ(g.key(), w.key()) << where;
      expect_same(g.value(), w.value(), where + "." + w.key());
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i) expect_same(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(got.dump(), want.dump()) << where;
  }
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ParseJson, ReadsEveryTextAsNlohmannDoes) {
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many_keys += "\"k3\":[true,null]}";
  const std::string cases[] = {
      R"({"id":1,"cmd":"echo","args":{"s":"ab\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00","n":[0,-0,1,-1,2.5,1e2,-0.0]}})",
      R"({"big":18446744073709551615,"bigger":18446744073709551616,"low":-9223372036854775808,"lower":-9223372036854775809})",
      R"({"z":0,"date":"2024-01-02"})",  // a 0 beside a "-0" that is not a number
      R"({"a":1,"b":2,"a":3})",
      many_keys,
      "\xEF\xBB\xBF{\"bom\":1}",
      " \t\r{\"sp\" : [ 1 , {} , [] ] }\r",
      "[1,2]",
      "\"text\"",
      "17",
      R"({"n":1e400})",
      R"({"s":"\ud800"})",
      R"({"s":"\udc00\ud800"})",
      "{\"s\":\"\xC3\x28\"}",
      "{\"s\":\"\xE0\x80\xAF\"}",
      "{\"s\":\"\xED\xA0\x80\"}",
      "{\"s\":\"a\tb\"}",
      R"({"a":01})",
      R"({"a":[1,]})",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      R"({"a":)",
      "",
      "{\"a\":" + nested(framework::kMaxJsonDepth - 1) + "}",
      "{\"a\":" + nested(framework::kMaxJsonDepth) + "}",
      "{\"a\":" + nested(framework::kMaxJsonDepth) + ",\"b\":}",
      nested(100'000),
  };
  for (const std::string& text : cases) {
    const std::string where = text.substr(0, 60);
    auto got = framework::parse_json(text);
    auto want = nlohmann_reads(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << where;
    if (want)
      expect_same(*got, *want, where);
    else
      EXPECT_EQ(got.error(), want.error()) << where;
    // Held as members, an object reads the same whole and member by member; any other text,
    // and any object simdjson might read otherwise, is left to parse_json.
    auto members = framework::parse_json_members(text);
    if (!members) continue;
    ASSERT_TRUE(want && want->is_object()) << where;
    expect_same(members->tree(), *want, where);
    for (auto it = want->begin(); it != want->end(); ++it) {
      const Json* value = members->find(it.key());
      ASSERT_NE(value, nullptr) << where << " " << it.key();
      expect_same(*value, it.value(), where + "." + it.key());
      auto view = members->view(it.key());
      ASSERT_TRUE(view) << where << " " << it.key();
      expect_same(view->tree(), it.value(), where + "." + it.key() + " in place");
      if (auto inner = members->members(it.key())) expect_same(inner->tree(), it.value(), where + "." + it.key());
      else EXPECT_FALSE(it.value().is_object()) << where << " " << it.key();
    }
    EXPECT_EQ(members->find("absent"), nullptr) << where;
    EXPECT_FALSE(members->view("absent")) << where;
  }
}

// Which objects parse_json_members takes: those simdjson reads exactly as nlohmann does.
TEST(ParseJsonMembers, TakesOnlyObjectsSimdjsonReadsExactly) {
  struct Row {
    std::string text;
    bool taken;
  };
  const Row rows[] = {
      {R"({"a":1,"date":"2024-01-02","n":-0.5,"e":-0e1})", true},
      {R"({"a":-0})", false},                       // nlohmann keeps this 0 signed
      {R"({"s":"x-0"})", false},                    // cannot tell it from a number: the slow way
      {R"({"big":18446744073709551616})", false},   // nlohmann reads it as a float
      {R"([1,2])", false},
      {R"({"a":1)", false},
      {"{\"a\":" + nested(framework::kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":" + nested(framework::kMaxJsonDepth) + "}", false},
  };
  for (const auto& [text, taken] : rows) EXPECT_EQ(framework::parse_json_members(text).has_value(), taken) << text;
}

// Members read by copies share one document, and each value is made once.
TEST(ParseJsonMembers, CopiesShareTheTreesMadeOnce) {
  auto members = framework::parse_json_members(R"({"args":{"rows":[{"id":1},{"id":2}],"s":"t"},"cmd":"c"})");
  ASSERT_TRUE(members);
  auto args = members->members("args");
  ASSERT_TRUE(args);
  const auto copy = *args;
  const Json* rows = args->find("rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(copy.find("rows"), rows);
  EXPECT_EQ(rows->dump(), R"([{"id":1},{"id":2}])");
  EXPECT_FALSE(members->members("cmd"));
  EXPECT_FALSE(members->members("absent"));
}

}  // namespace
