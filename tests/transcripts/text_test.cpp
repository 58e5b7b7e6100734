#include "transcripts/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dumvel::transcripts::text {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<std::string> texts_of(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

TEST(TokensToWords, CommaJoinsWithoutMovingTheLastTokenOrLoweringTheWeight) {
  const std::vector<Token> tokens = {{" При", 0.00f, 0.9f}, {"вет", 0.12f, 0.8f}, {",", 0.30f, 0.5f},
                                     {" как", 0.56f, 0.95f}};
  EXPECT_EQ(tokens_to_words(tokens, 10000, 12000),
            (std::vector<Word>{{10000, 10420, "Привет,", 80}, {10560, 10860, "как", 95}}));
}

TEST(TokensToWords, GroupingRules) {
  struct Case {
    const char* name;
    std::vector<Token> tokens;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"a blank-only token makes the next one start a word", {{" да", 0, 1}, {" ", 0.1f, 1}, {"нет", 0.2f, 1}},
       {"да", "нет"}},
      {"but punctuation still joins", {{" да", 0, 1}, {" ", 0.1f, 1}, {"!", 0.2f, 1}}, {"да!"}},
      {"an empty token continues and is dropped", {{" да", 0, 1}, {"", 0.1f, 1}, {"нет", 0.2f, 1}}, {"да", "нет"}},
      {"only U+0020 starts a word", {{" да", 0, 1}, {"\tнет", 0.1f, 1}}, {"данет"}},
      {"a first token without a blank starts the first word", {{"да", 0, 1}}, {"да"}},
      {"no tokens", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(tokens_to_words(c.tokens, 0, 5000)), c.texts) << c.name;
}

TEST(TokensToWords, TimesAndConfidences) {
  // Only punctuation: confidence 100.
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" «", 0, 0.2f}, {"…", 0.1f, 0.1f}}, 0, 5000),
            (std::vector<Word>{{0, 300, "«…", 100}}));
  // start + 1 beyond the limit: the word still ends at start + 1.
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" да", 2.0f, 1}}, 0, 1000), (std::vector<Word>{{2000, 2001, "да", 100}}));
  // NaN start counts as 0, a negative one too; NaN probability gives 0; above 1 is held at 1.
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", kNaN, kNaN}, {" б", -3.0f, 7.0f}}, 100, 5000),
            (std::vector<Word>{{100, 101, "а", 0}, {100, 400, "б", 100}}));
  // A NaN probability inside a word leaves the weight.
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", 0, 0.5f}, {"б", 0.1f, kNaN}}, 0, 5000)[0].confidence, 50);
  // The products are f32: 0.0025f * 1000 is 2.5f and rounds to 3 (in f64 it is 2.4999999);
  // 0.045f * 100 is 4.5f and gives 5 (in f64, 4).
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", 0.0025f, 1}}, 0, 5000)[0].start, 3u);
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", 0, 0.045f}}, 0, 5000)[0].confidence, 5);
  // Halves go away from zero: 0.125 * 100 = 12.5 exactly.
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", 0, 0.125f}}, 0, 5000)[0].confidence, 13);
  // The start wraps around u32; a huge start is held at u32 max before the addition.
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", 0.002f, 1}}, 4294967295u, 0)[0].start, 1u);
  EXPECT_EQ(tokens_to_words(std::vector<Token>{{" а", 1e30f, 1}}, 1, 0)[0].start, 0u);
}

TEST(Polish, NumberSign) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"No", "5"}, {"№", "5"}},      {{"No.", "12"}, {"№", "12"}}, {{"no", "5"}, {"no", "5"}},
      {{"Nо", "5"}, {"Nо", "5"}},     {{"No", "пять"}, {"No", "пять"}}, {{"дело", "No"}, {"дело", "No"}},
  };
  for (const auto& c : cases) {
    std::vector<Word> words;
    for (std::uint32_t i = 0; i < c.in.size(); ++i) words.push_back({i * 100, i * 100 + 50, c.in[i], 70});
    polish(words, std::vector<std::string>{"Арбитражный"});
    EXPECT_EQ(texts_of(words), c.out) << c.in[0];
    EXPECT_EQ(words[0].start, 0u);
    EXPECT_EQ(words[0].confidence, 70);
  }
}

TEST(Correct, TowardsTheDictionary) {
  struct Case {
    const char* dictionary;
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"Арбитражный", "Арбитрашный", "Арбитражный"},
      {"Арбитражный", "«Арбитрашный»,", "«Арбитражный»,"},
      {"Арбитражный", "Арбитражном", "Арбитражном"},  // stem at distance 0, score 4
      {"Арбитражный", "арбитрашный", "арбитрашный"},  // lower case
      {"Арбитражный", "Орбитражный", "Орбитражный"},  // first letters differ
      {"Арбитражный", "Арб", "Арб"},
      {"Арбитражный", "«»", "«»"},
      {"Королёв", "Королев", "Королёв"},
      {"Тверской", "ТВЕРСКОЙ", "Тверской"},
      {"Тверской", "Тверского", "Тверского"},
      {"Тверской", "Тверскому,", "Тверскому,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct(c.in, std::vector<std::string>{c.dictionary}), c.out) << c.in;
  }
  EXPECT_EQ(correct("Арбитрашный", std::vector<std::string>{}), "Арбитрашный");
}

TEST(Correct, OnlyAStrictlyLowerScoreReplaces) {
  // Both words are at distance 1 with u = a = 0: the first one in dictionary order wins.
  EXPECT_EQ(correct("Кота", std::vector<std::string>{"Коты", "Коту"}), "Коты");
  EXPECT_EQ(correct("Кота", std::vector<std::string>{"Коту", "Коты"}), "Коту");
}

TEST(DictionaryWords, PiecesKeptOncePerFold) {
  const std::vector<std::string> texts = {"Тверской районный суд", "ООО «Север-Юг»", "-Москва-", "тверской",
                                          "ТВЕРСКОЙ"};
  EXPECT_EQ(dictionary_words(texts), (std::vector<std::string>{"Тверской", "Север-Юг", "Москва"}));
}

TEST(Fold, LettersAndDigitsLowerCasedWithYoAsYe) {
  EXPECT_EQ(fold("Ёлка-2, ЁЖ!"), "елка2еж");
  EXPECT_EQ(fold("«—»…"), "");
  EXPECT_EQ(fold("İ"), "i\u0307");  // the full mapping, several characters
}

TEST(Join, SingleBlanks) {
  EXPECT_EQ(join(std::vector<Word>{}), "");
  EXPECT_EQ(join(std::vector<Word>{{0, 1, "а", 1}, {1, 2, "б,", 1}}), "а б,");
}

TEST(AssignSpeakers, OverlapThenNearestThenPrevious) {
  const std::vector<Turn> ab = {{0, 0, 1100}, {1, 1100, 3000}};
  EXPECT_EQ(assign_speakers(std::vector<Word>{{1000, 1400, "a", 1}}, ab),
            (std::vector<std::optional<std::size_t>>{1}));
  // Equal overlaps: the earlier turn.
  EXPECT_EQ(assign_speakers(std::vector<Word>{{900, 1300, "a", 1}}, ab),
            (std::vector<std::optional<std::size_t>>{0}));
  // 1000 ms away gets the turn, 1001 ms takes the previous word's speaker, the first word far
  // from every turn gets none.
  const std::vector<Turn> far = {{2, 5000, 6000}, {3, 10000, 11000}};
  const std::vector<Word> words = {{100, 200, "a", 1}, {6500, 7000, "b", 1}, {7001, 8000, "c", 1},
                                   {8999, 9000, "d", 1}};
  EXPECT_EQ(assign_speakers(words, far),
            (std::vector<std::optional<std::size_t>>{std::nullopt, 2, 2, 3}));
  // Equally near: the earlier turn.
  EXPECT_EQ(assign_speakers(std::vector<Word>{{1500, 1600, "a", 1}}, std::vector<Turn>{{0, 1000, 1400}, {1, 1700, 1800}}),
            (std::vector<std::optional<std::size_t>>{0}));
  EXPECT_EQ(assign_speakers(words, std::vector<Turn>{}), (std::vector<std::optional<std::size_t>>(4)));
}

TEST(Replies, Breaks) {
  using Speakers = std::vector<std::optional<std::int64_t>>;
  const auto sizes = [](const std::vector<Reply>& rs) {
    std::vector<std::size_t> out;
    for (const auto& r : rs) out.push_back(r.words.size());
    return out;
  };
  struct Case {
    const char* name;
    std::uint32_t gap;
    const char* first;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"sentence end, 1499 ms", 1499, "конец.", {2}}, {"sentence end, 1500 ms", 1500, "конец.", {1, 1}},
      {"ellipsis, 1500 ms", 1500, "конец…", {1, 1}},  {"no sentence end, 3999 ms", 3999, "конец", {2}},
      {"4000 ms, no sentence end", 4000, "конец", {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Word> words = {{0, 100, c.first, 1}, {100 + c.gap, 200 + c.gap, "дальше", 1}};
    EXPECT_EQ(sizes(replies(words, Speakers{7, 7})), c.sizes) << c.name;
  }
  // 120 words and a sentence end: a new reply even without a gap.
  std::vector<Word> long_run;
  for (std::uint32_t i = 0; i < 121; ++i) long_run.push_back({i * 10, i * 10 + 10, i == 119 ? "всё." : "слово", 1});
  EXPECT_EQ(sizes(replies(long_run, Speakers(121, 1))), (std::vector<std::size_t>{120, 1}));
  // Speakers: none equals none, none differs from some; a word without an entry is left out.
  const std::vector<Word> four = {{0, 10, "a", 1}, {10, 20, "b", 1}, {20, 30, "c", 1}, {30, 40, "d", 1}};
  const auto rs = replies(four, Speakers{1, std::nullopt, std::nullopt});
  ASSERT_EQ(sizes(rs), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(rs[0].speaker, 1);
  EXPECT_EQ(rs[1].speaker, std::nullopt);
}

TEST(Realign, EditedText) {
  const std::vector<Word> words = {{0, 480, "Добрый", 97}, {480, 900, "день", 88}};
  const auto out = realign(words, 0, 900, "Добрый   день, коллеги");
  EXPECT_EQ(out, (std::vector<Word>{{0, 480, "Добрый", 97}, {480, 900, "день,", 100}, {900, 901, "коллеги", 100}}));
  EXPECT_EQ(join(out), "Добрый день, коллеги");

  const std::vector<Word> abc = {{0, 100, "a", 50}, {100, 200, "b", 60}, {200, 300, "c", 70}};
  EXPECT_EQ(realign(abc, 0, 300, "a x y c"),
            (std::vector<Word>{{0, 100, "a", 50}, {100, 150, "x", 100}, {150, 200, "y", 100}, {200, 300, "c", 70}}));
  // The same text keeps everything; case, ё and punctuation changes keep the times.
  EXPECT_EQ(realign(abc, 0, 300, "a b c"), abc);
  EXPECT_EQ(realign(std::vector<Word>{{5, 9, "ёж", 40}}, 0, 10, "Еж!"), (std::vector<Word>{{5, 9, "Еж!", 100}}));
  EXPECT_TRUE(realign(abc, 0, 300, "  \t ").empty());
}

TEST(Realign, SpreadingAndTies) {
  // No old words: spread evenly over the segment.
  EXPECT_EQ(realign(std::vector<Word>{}, 1000, 1300, "раз два три"),
            (std::vector<Word>{{1000, 1100, "раз", 100}, {1100, 1200, "два", 100}, {1200, 1300, "три", 100}}));
  // The right bound before the left one: 1 ms each at the left bound.
  const std::vector<Word> late = {{500, 600, "b", 80}};
  EXPECT_EQ(realign(late, 900, 1000, "x y b"),
            (std::vector<Word>{{900, 901, "x", 100}, {900, 901, "y", 100}, {500, 600, "b", 80}}));
  // On equal values the old word is passed over: old [a b], new [b a] keeps b, and a is
  // spread after it.
  const std::vector<Word> ab = {{0, 10, "a", 1}, {10, 20, "b", 2}};
  EXPECT_EQ(realign(ab, 0, 20, "b a"), (std::vector<Word>{{10, 20, "b", 2}, {20, 21, "a", 100}}));
  // Keys without letters or digits are equal to each other.
  EXPECT_EQ(realign(std::vector<Word>{{0, 10, "—", 9}}, 0, 10, "…"), (std::vector<Word>{{0, 10, "…", 100}}));
}

TEST(SearchKeys, QueryDropsEmptyKeysAndEveryKeyPrefixesSomeWord) {
  EXPECT_EQ(query_keys("Суд — Ёлка"), (std::vector<std::string>{"суд", "елка"}));
  const std::vector<std::string> keys = {"суд", "елк"};
  EXPECT_TRUE(holds_prefixes("Ёлка у судьи", keys));
  EXPECT_FALSE(holds_prefixes("Ёлка у мирового", keys));
  EXPECT_FALSE(holds_prefixes("Ёлка в пересуде", keys));  // only at the start of a word
  EXPECT_TRUE(holds_prefixes("судебная", std::vector<std::string>{"суд", "су"}));
}

TEST(WordsJson, CompactWriterAndStrictReader) {
  const std::vector<Word> words = {{10000, 10420, "Привет,", 80}, {1, 4294967295u, "\"a\\b\"\n", 255}};
  const std::string text = words_json(words);
  EXPECT_EQ(text, "[[10000,10420,\"Привет,\",80],[1,4294967295,\"\\\"a\\\\b\\\"\\n\",255]]");
  EXPECT_EQ(parse_words(text), words);
  EXPECT_EQ(words_json(std::vector<Word>{}), "[]");
  EXPECT_EQ(parse_words("[]"), std::vector<Word>{});

  for (const char* bad : {"", "{}", "[[1,2,\"a\"]]", "[[1,2,\"a\",3,4]]", "[[-1,2,\"a\",3]]",
                          "[[1,4294967296,\"a\",3]]", "[[1,2,\"a\",256]]", "[[1,2,3,4]]", "[[1.5,2,\"a\",3]]",
                          "[[1,2,\"a\",3]"}) {
    EXPECT_FALSE(parse_words(bad).has_value()) << bad;
  }
  // A stored text nested past the bound of every JSON text is refused before any tree exists.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(parse_words(deep).error(), "сохранённые данные повреждены: JSON вложен глубже 256 уровней");
}

}  // namespace
}  // namespace dumvel::transcripts::text
