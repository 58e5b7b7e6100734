// The court-site commands of the link dialog through the headless bridge. None of these
// calls reaches a court site: they are answered before any request.
#include <gtest/gtest.h>

#include "lib/headless_run.hpp"

namespace {

using app_test::Json;

class CourtCommands : public app_test::HeadlessApp {};

// All calls go in one batch, and answers[i] belongs to the i-th entry. A command's result sits
// under "ok", a refusal by the command layer under "err".
TEST_F(CourtCommands, AnswerThroughTheCommandTable) {
  auto answers = call({
      {"parse_case_reference", {{"input", "Дело № 2-1234/2024 УИД 22rs0001-02-2024-001234-56"}}},
      {"search_courts", {{"query", "Дело № 2-1234/2024 УИД 22RS0001-02-2024-001234-56"}}},
      {"search_courts", {{"query", "!!!"}}},
      {"find_case_card", {{"courtCode", "22RS0001"}, {"query", "А40-12345/2024"}}},
      {"find_case_card", {{"courtCode", "77RS0001"}, {"query", "2-1234/2024"}}},
      {"find_case_card", {{"courtCode", ""}, {"query", "2-1234"}}},
      {"find_case_card", {{"courtCode", "22RS0001"}}},
      {"parse_case_reference", Json::object()},
  });
  // Comparing the dumped text fixes the key order as well as the values. The identifier comes back
  // in upper case although the input had "22rs0001".
  EXPECT_EQ(answers[0]["ok"].dump(),
            R"({"caseType":"Гражданское","index":"2","seq":1234,"year":2024,"number":"2-1234/2024",)"
            R"("uid":"22RS0001-02-2024-001234-56","region":"Алтайский край"})");
  ASSERT_TRUE(answers[1]["ok"].is_array());
  ASSERT_EQ(answers[1]["ok"].size(), 1u);
  EXPECT_EQ(answers[1]["ok"][0]["code"], "22RS0001");
  // A query with nothing to search for is an empty list, not an error.
  EXPECT_EQ(answers[2]["ok"], Json::array());

  // The А40 number decides the answer: the given court 22RS0001 is not used, and "court" is null.
  EXPECT_EQ(answers[3]["ok"].dump(),
            R"({"status":"needs_you","message":"Арбитражные дела — в картотеке kad.arbitr.ru: вставьте номер в )"
            R"(поиск и скопируйте ссылку на карточку","candidates":[],"searchUrl":"https://kad.arbitr.ru/","court":null})");
  EXPECT_EQ(answers[4]["ok"]["status"], "needs_you");
  EXPECT_EQ(answers[4]["ok"]["court"]["code"], "77RS0001");
  // The court code selects the courtAlias, and the slash of the number must be escaped as %2F to
  // stay inside its parameter.
  EXPECT_EQ(answers[4]["ok"]["searchUrl"],
            "https://mos-gorsud.ru/search?formType=shortForm&courtAlias=babushkinskij&uid=&instance=&processType="
            "&letterNumber=&caseNumber=2-1234%2F2024&participant=");
  // An unusable number is still a result, with its own status under "ok"; only the missing keys
  // below give "err".
  EXPECT_EQ(answers[5]["ok"]["status"], "error");
  EXPECT_EQ(answers[5]["ok"]["message"], "Укажите номер дела (2-1234/2026) или УИД");
  EXPECT_EQ(answers[6]["err"],
            "invalid args `query` for command `find_case_card`: command find_case_card missing required key query");
  EXPECT_EQ(answers[7]["err"],
            "invalid args `input` for command `parse_case_reference`: command parse_case_reference missing required "
            "key input");
}

}  // namespace
