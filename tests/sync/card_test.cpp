/*
 * Fixes the exact JSON text that a card snapshot must have and the rule that tells a readable card
 * from an unreadable one. Most tests fill a ParsedCard by hand, pass it to snapshot_json and
 * compare the text itself, or parse it back to look at single records. One test compares the
 * writer with the JSON library's own dump, so the two must agree on key order, escaping and the
 * repair of broken UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/card.hpp"

namespace dumvel::sync::card {
namespace {

TEST(CardJson, EmptyCardWritesEveryKeyInOrder) {
  EXPECT_EQ(snapshot_json(ParsedCard{}),
            R"({"number":"","uid":"","courtName":"","courtCode":"","judge":"","filedOn":"",)"
            R"("category":"","result":"","decidedOn":"","lowerCourt":"","lowerNumber":"",)"
            R"("lowerJudge":"","lastModified":"","events":[],"hearings":[],"parties":[],)"
            R"("acts":[],"instances":[]})");
}

TEST(CardJson, RecordsKeepTheirKeyOrder) {
  ParsedCard c;
  c.events.push_back({"n", "2024-01-02", "10:00", "l", "r", "b", "no"});
  c.hearings.push_back({"d", "t", "l", "r", "k"});
  c.parties.push_back({"role", "name", "art", "inn"});
  c.acts.push_back({"title", "date", "/act/1"});
  c.instances.push_back({"label", "code", "court", "num", "date", "res", "url"});
  // The ordered type is needed here: plain nlohmann::json sorts keys by name and would hide a
  // wrong order. Within a record each value differs, so two swapped fields show up as well.
  auto j = nlohmann::ordered_json::parse(snapshot_json(c));
  EXPECT_EQ(j["events"][0].dump(),
            R"({"name":"n","date":"2024-01-02","time":"10:00","location":"l","result":"r","basis":"b","note":"no"})");
  EXPECT_EQ(j["hearings"][0].dump(),
            R"({"date":"d","time":"t","location":"l","result":"r","kind":"k"})");
  EXPECT_EQ(j["parties"][0].dump(), R"({"role":"role","name":"name","articles":"art","inn":"inn"})");
  EXPECT_EQ(j["acts"][0].dump(), R"({"title":"title","date":"date","url":"/act/1"})");
  EXPECT_EQ(j["instances"][0].dump(),
            R"({"label":"label","courtCode":"code","courtName":"court","number":"num","date":"date","result":"res","resultUrl":"url"})");
}

TEST(CardJson, EscapesOnlyWhatJsonNeedsAndKeepsCyrillic) {
  ParsedCard c;
  c.number = "Дело \"№1\"\\2\nконец\t";
  std::string json = snapshot_json(c);
  // In the raw literal the backslashes are part of the expected text: quotes, backslash, newline
  // and tab are escaped, while the Cyrillic letters and «№» stay as UTF-8.
  EXPECT_NE(json.find(R"("number":"Дело \"№1\"\\2\nконец\t")"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)["number"], c.number);
}

TEST(CardJson, InvalidUtf8IsReplacedNotThrown) {
  ParsedCard c;
  c.judge = "ab\xff\xfe";
  std::string json;
  ASSERT_NO_THROW(json = snapshot_json(c));
  // Each of the two bad bytes becomes its own U+FFFD (EF BF BD).
  EXPECT_EQ(nlohmann::json::parse(json)["judge"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The snapshot is written without a tree: it must be the tree's own dump, byte for byte,
// for every text, broken UTF-8 of every kind included.
TEST(CardJson, IsTheDumpOfTheCardsTree) {
  // Beside plain and escaped text, the list has lone and cut-off sequences, overlong forms, a
  // surrogate and a code point above U+10FFFF.
  const std::vector<std::string> texts = {
      "", "Дело №1", "q\"b\\s\n\r\t\b\f\x01\x1f\x7f", "ab\xff\xfe", "\xd0", "\xe2\x82", "\xe0\x80\xaf",
      "\xed\xa0\x80x", "\xf4\x90\x80\x80", "\xc0\xaf", "\xf0\x9f\x98\x80 ok \xf0\x9f\x98", "€\x80€"};
  ParsedCard c;
  std::size_t k = 0;
  auto next = [&] { return texts[k++ % texts.size()]; };
  for (auto* field : {&c.number, &c.uid, &c.courtName, &c.courtCode, &c.judge, &c.filedOn, &c.category, &c.result,
                      &c.decidedOn, &c.lowerCourt, &c.lowerNumber, &c.lowerJudge, &c.lastModified})
    *field = next();
  // A round takes 26 texts from a list of 12, so the next one starts two texts further on and each
  // field meets three different texts.
  for (int i = 0; i < 3; ++i) {
    c.events.push_back({next(), next(), next(), next(), next(), next(), next()});
    c.hearings.push_back({next(), next(), next(), next(), next()});
    c.parties.push_back({next(), next(), next(), next()});
    c.acts.push_back({next(), next(), next()});
    c.instances.push_back({next(), next(), next(), next(), next(), next(), next()});
  }
  for (const auto& card : {ParsedCard{}, c}) {
    const nlohmann::ordered_json tree = card;
    EXPECT_EQ(snapshot_json(card), tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// A court name and an act are not enough, while a number of three spaces or an event with empty
// fields is: presence counts, not content.
TEST(CardEmptyRule, NumberJudgeOrEventsMakeACard) {
  ParsedCard c;
  c.courtName = "Суд";
  c.acts.push_back({"t", "d", "u"});
  EXPECT_TRUE(is_unreadable(c));
  ParsedCard blanks;
  blanks.number = "   ";
  EXPECT_FALSE(is_unreadable(blanks));
  ParsedCard judge;
  judge.judge = "Иванов";
  EXPECT_FALSE(is_unreadable(judge));
  ParsedCard events;
  events.events.push_back({});
  EXPECT_FALSE(is_unreadable(events));
}

}  // namespace
}  // namespace dumvel::sync::card
