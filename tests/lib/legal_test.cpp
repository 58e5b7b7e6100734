// The embedded legal texts through the headless bridge.
#include <gtest/gtest.h>

#include "lib/headless_run.hpp"

namespace {

using app_test::Json;

// Asks for legal texts by kind through the fixture's call(), which runs the whole application once
// per test and files each answer under its request's index. That index is what ties an answer back
// to its kind or expected message.
class LegalTexts : public app_test::HeadlessApp {};

TEST_F(LegalTexts, EachKindAnswersItsTextWithoutTheByteOrderMark) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"eula", "Лицензионное соглашение"},
      {"terms", "Пользовательское соглашение"},
      {"privacy", "Политика обработки персональных данных"},
      {"consent", "Согласие на обработку персональных данных"},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& [kind, title] : kinds) calls.push_back({"get_legal_document", {{"kind", kind}}});
  auto answers = call(calls);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].first);
    ASSERT_TRUE(answers[i]["ok"].is_string());
    const auto text = answers[i]["ok"].get<std::string>();
    EXPECT_TRUE(text.starts_with(kinds[i].second)) << text.substr(0, 40);
    // Searches the whole text, so a mark further in fails too, not just one before the title.
    EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
  }
}

TEST_F(LegalTexts, AnyOtherKindIsRefusedAsGiven) {
  auto answers = call({
      {"get_legal_document", {{"kind", "EULA"}}},
      {"get_legal_document", {{"kind", ""}}},
      {"get_legal_document", {{"kind", " eula"}}},
      {"get_legal_document", {{"kind", "лицензия"}}},
  });
  EXPECT_EQ(answers[0]["err"], "Неизвестный документ: EULA");
  EXPECT_EQ(answers[1]["err"], "Неизвестный документ: ");
  // Two spaces: one ends the message's prefix, the other is the leading space of " eula", which
  // shows the kind is not trimmed.
  EXPECT_EQ(answers[2]["err"], "Неизвестный документ:  eula");
  EXPECT_EQ(answers[3]["err"], "Неизвестный документ: лицензия");
}

}  // namespace
