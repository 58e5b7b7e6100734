#include <gtest/gtest.h>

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
  EXPECT_NE(json.find(R"("number":"Дело \"№1\"\\2\nконец\t")"), std::string::npos) << json;
  EXPECT_EQ(nlohmann::json::parse(json)["number"], c.number);
}

TEST(CardJson, InvalidUtf8IsReplacedNotThrown) {
  ParsedCard c;
  c.judge = "ab\xff\xfe";
  std::string json;
  ASSERT_NO_THROW(json = snapshot_json(c));
  EXPECT_EQ(nlohmann::json::parse(json)["judge"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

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
