/*
 * Tests how client names typed into cases are matched to client cards. Names are compared in a
 * normal form; a sure match links a case at once, and doubtful names wait in a review queue until
 * someone resolves them. The tests go from the text rules to the name index, then to linking a new
 * case, the queue, and the migration step that links old cases. The last ones run the same rules
 * through a real session. Where the matching takes a fast path, its answers are compared with a
 * slow, plain definition kept here.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/migrations/client_link_step.hpp"
#include "records_fixture.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/client_review.hpp"
#include "repository/clients.hpp"
#include "util/unicode.hpp"

namespace dumvel::records_test {
namespace {

namespace review = repository::client_review;
namespace clients = repository::clients;
using db::models::Client;
using repository::cases::CaseInput;
using Kind = review::MatchOutcome::Kind;

// Stores a card and returns it with its id. The note is set separately because the card maker
// takes only a name and a phone.
Client stored_card(db::Connection& conn, std::string name, std::string phone = "",
                   std::optional<std::string> note = std::nullopt) {
  auto c = review::new_card(std::move(name), std::move(phone));
  c.note = std::move(note);
  return ok(clients::create(conn, c));
}

// A case input with nothing but the typed client texts, which is all that linking looks at when no
// card id is given.
CaseInput input(std::string client, std::string phone = "") {
  CaseInput in;
  in.client = std::move(client);
  in.client_phone = std::move(phone);
  return in;
}

TEST(ClientReview, Norm) {
  // The normal form is lower case, with ё written as е and every run of blanks and punctuation
  // turned into one space, none at the ends.
  EXPECT_EQ(review::norm("ИВАНОВ   Иван-Иванович"), "иванов иван иванович");
  EXPECT_EQ(review::norm("Ёлкина А.Ё."), "елкина а е");
  EXPECT_EQ(review::norm("ООО «Ромашка-2»"), "ооо ромашка 2");
  EXPECT_EQ(review::norm("\t«ПЁТР»\u00A0 —  "), "петр");
  // A text of punctuation alone has an empty normal form.
  EXPECT_EQ(review::norm(" .,—!? "), "");
  // Every white space character, Unicode's own among them, separates words once.
  for (const char* blank : {"\t", "\n", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2003", "\u2028", "\u202F",
                            "\u3000"})
    EXPECT_EQ(review::norm(std::string(blank) + "Ли" + blank + blank + "Ян" + blank), "ли ян") << blank;
}

TEST(ClientReview, Similar) {
  struct Row {
    const char* a;
    const char* b;
    bool similar;
  };
  // Two forms are similar when they differ, both have at least five characters, and fewer than
  // three edits separate them. "петрович" is two edits from "петров" and passes, while "петровича"
  // is three away and fails. "иван" has four characters, so one edit is already too much for it.
  for (const Row& row : {Row{"иванов иван", "иванова иван", true}, Row{"иванов иван", "иванов иван", false},
                         Row{"петрова", "петров", true}, Row{"иван", "иваны", false},
                         Row{"петров", "петрович", true}, Row{"петров", "петровича", false},
                         Row{"абвгд", "абвгдеж", true}}) {
    EXPECT_EQ(review::similar(row.a, row.b), row.similar) << row.a << " / " << row.b;
  }
}

TEST(ClientReview, SureMatch) {
  auto cards = std::vector<Client>{review::new_card("Иванов И.И."), review::new_card(" Петров "),
                                   review::new_card("петров"), review::new_card("Сидоров"),
                                   review::new_card("СИДОРОВ")};
  // Ids follow the positions, starting at 1, so the expected ids below can be read off the list.
  for (std::size_t i = 0; i < cards.size(); ++i) cards[i].id = static_cast<std::int64_t>(i + 1);
  EXPECT_EQ(review::sure_match(cards, "Иванов И.И."), (review::MatchOutcome{Kind::One, 1}));
  EXPECT_EQ(review::sure_match(cards, "иванов и и"), (review::MatchOutcome{Kind::One, 1}));
  // The second card equals the text once its blanks are trimmed. The third shares only the normal
  // form and does not make the match ambiguous.
  EXPECT_EQ(review::sure_match(cards, "Петров"), (review::MatchOutcome{Kind::One, 2}));  // exact beats normal form
  // No card has this exact spelling, and two share its normal form, so neither can be chosen.
  EXPECT_EQ(review::sure_match(cards, "ПЕТРОВ").kind, Kind::Ambiguous);
  EXPECT_EQ(review::sure_match(cards, "сидоров").kind, Kind::Ambiguous);
  EXPECT_EQ(review::sure_match(cards, "Смирнов").kind, Kind::None);
}

// ---- the matching fast path against the plain definition --------------------------------

// Names as advocates type them: surnames, given names and initials, in any case, with ё or
// е, Latin look-alikes, stray blanks and punctuation, and small typos.
class NameMaker {
 public:
  // A fixed seed gives the same names on every run, so a failure can be repeated.
  explicit NameMaker(unsigned seed) : random_(seed) {}

  // Builds a name from a surname and an optional given name or initials, then spoils it at random.
  // A typo needs a name with at least one letter. Look-alikes are put in before upper-casing
  // because they replace lower-case letters only. The stray blanks come last so that the earlier
  // steps cannot alter them.
  std::string next() {
    static const std::vector<std::string> surnames = {"Иванов", "Иванова", "Петров", "Сёмин", "Семин", "Ёлкин",
                                                      "Кузнецов", "Орлов", "Ли", "Ким", "Соколова", "Алексеев"};
    static const std::vector<std::string> given = {"Иван", "Пётр", "Петр", "Анна", "Олег", "Ян", "Мария"};
    std::string name = pick(surnames);
    switch (random_() % 4) {
      case 0: name += " " + pick(given); break;
      case 1: name += " " + pick({"И.", "П.", "А.", "О."}) + pick({"И.", "П.", " А.", ""}); break;
      // The given name goes first here, an order that the edit distance does not forgive as the
      // same name.
      case 2: name = pick(given) + " " + name; break;
      default: break;
    }
    if (random_() % 3 == 0) name = typo(name);
    if (random_() % 4 == 0) name = look_alike(name);
    if (random_() % 4 == 0) name = upper(name);
    if (random_() % 3 == 0) name = pick({" ", "  ", "\t", "\u00A0", ", ", "-"}) + name + pick({"", " ", " .", "\u00A0"});
    return name;
  }

 private:
  // The list must not be empty, since its size is the divisor.
  std::string pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }

  // One edit: a letter dropped, doubled or replaced.
  std::string typo(const std::string& name) {
    // Works on code points, so an edit hits a whole letter and not one byte of its UTF-8 form. The
    // name must not be empty, because its length is the divisor.
    auto points = util::unicode::decode(name);
    const std::size_t at = random_() % points.size();
    switch (random_() % 3) {
      case 0: points.erase(at, 1); break;
      case 1: points.insert(at, 1, points[at]); break;
      // The remainder by 6 picks one of the six letters and never reaches the terminating zero of
      // the literal.
      default: points[at] = U"аеоиыя"[random_() % 6]; break;
    }
    return util::unicode::encode(points);
  }

  // Puts Latin letters in place of the Cyrillic а, о and е. "Соколова" changes in four places,
  // while in "Орлов" the capital stays and only the second о changes.
  std::string look_alike(const std::string& name) {
    auto points = util::unicode::decode(name);
    for (auto& c : points) {
      if (c == U'а') c = U'a';
      else if (c == U'о') c = U'o';
      else if (c == U'е') c = U'e';
    }
    return util::unicode::encode(points);
  }

  static std::string upper(const std::string& name) { return util::unicode::to_upper(name); }

  // Every choice draws from this one generator, so adding or removing a draw changes all the names
  // that follow.
  std::mt19937 random_;
};

// The definition as written: every pair, the full distance.
bool plainly_similar(const std::string& a, const std::string& b) {
  // Equal forms do not count as similar; callers that want both have to ask for equality as well.
  if (a == b) return false;
  // The length is counted in characters, not bytes; a Cyrillic letter takes two bytes, so "иван"
  // would pass as eight.
  if (util::unicode::count(a) < 5 || util::unicode::count(b) < 5) return false;
  return util::unicode::levenshtein(a, b) < 3;
}

TEST(ClientReview, TheIndexFindsWhatEveryPairWouldFind) {
  NameMaker maker(38);
  std::vector<std::string> cards, texts;
  // The index works on normal forms, so the cards are normalised before it is built.
  for (int i = 0; i < 1000; ++i) cards.push_back(review::norm(maker.next()));
  for (int i = 0; i < 1000; ++i) texts.push_back(review::norm(maker.next()));
  // Adds an empty key, one too short to be similar to anything, a common surname, and one that
  // still has its ё and so is not in normal form.
  texts.insert(texts.end(), {"", "ли", "иванов", "ёлкин иван"});
  review::NameIndex index(cards);
  std::size_t similar_pairs = 0;
  for (const auto& key : texts) {
    // The expected answers come from comparing the key with every card. They hold positions in
    // ascending order, and the index has to return them in that order too.
    std::vector<std::size_t> equal, close;
    for (std::size_t i = 0; i < cards.size(); ++i) {
      if (cards[i] == key) equal.push_back(i);
      // A close card is an equal one or a similar one, so the close list contains the equal list.
      if (cards[i] == key || plainly_similar(cards[i], key)) close.push_back(i);
    }
    // Equal pairs are taken off, so that the total counts only pairs the edit distance decided.
    similar_pairs += close.size() - equal.size();
    EXPECT_EQ(index.equal_to(key), equal) << key;
    EXPECT_EQ(index.close_to(key), close) << key;
    // An equal card alone is not enough: there must be a close card that differs from the key.
    EXPECT_EQ(index.any_similar(key), close.size() > equal.size()) << key;
    // 1004 texts and 1000 cards make this position 4, so each key is also compared directly with
    // that one card.
    EXPECT_EQ(review::similar(key, cards[texts.size() % cards.size()]),
              plainly_similar(key, cards[texts.size() % cards.size()]));
  }
  EXPECT_GT(similar_pairs, 1000u);  // the names come close often enough to test the rule
}

// Forms a few edits from a few bases, over few characters so that pieces repeat: edits fall
// at either end, inside the pieces and on their borders, and forms run past 64 characters.
TEST(ClientReview, TheIndexFindsFormsTwoEditsAwayWhereverTheEditsFall) {
  std::mt19937 random(5);
  // Six characters, among them a blank, a Latin letter and a digit.
  const std::u32string alphabet = U"аб вx7";
  std::vector<std::string> forms;
  // Starts at 5, the shortest length that can be similar, where a single removal already drops a
  // form below the limit.
  for (std::size_t length : {5, 6, 7, 9, 13, 20, 33, 64, 70}) {
    std::u32string base;
    for (std::size_t i = 0; i < length; ++i) base += alphabet[random() % alphabet.size()];
    for (int variant = 0; variant < 16; ++variant) {
      std::u32string form = base;
      // Between zero and three edits: zero keeps the base itself, and three can take a form just
      // out of reach of it. Two variants of one base can lie further apart still.
      for (unsigned edit = random() % 4; edit > 0; --edit) {
        // The position may be one past the end, which is valid for an insertion. Removing and
        // replacing need an existing character, so they check for it and otherwise do nothing.
        const std::size_t at = random() % (form.size() + 1);
        const char32_t c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0: form.insert(at, 1, c); break;
          case 1: if (at < form.size()) form.erase(at, 1); break;
          default: if (at < form.size()) form[at] = c; break;
        }
      }
      forms.push_back(util::unicode::encode(form));
    }
  }
  // Nine bases of 16 variants make 144 forms, and 144 / 2 + 8 = 80 of them become cards. These are
  // the variants of the first five bases; the other forms serve as keys only.
  const std::vector<std::string> cards(forms.begin(), forms.begin() + forms.size() / 2 + 8);
  review::NameIndex index(cards);
  std::size_t similar_pairs = 0;
  for (const auto& key : forms) {
    std::vector<std::size_t> close;
    for (std::size_t i = 0; i < cards.size(); ++i)
      if (cards[i] == key || plainly_similar(cards[i], key)) close.push_back(i);
    // Equal forms are counted here too, unlike in the test before.
    similar_pairs += close.size();
    EXPECT_EQ(index.close_to(key), close) << key;
  }
  EXPECT_GT(similar_pairs, 300u);
}

TEST(ClientReview, TheQueueAndTheSureMatchAgreeWithThePlainDefinition) {
  auto conn = fresh();
  NameMaker maker(17);
  for (int i = 0; i < 300; ++i) stored_card(conn, maker.next());
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    texts.push_back(maker.next());
    // The case is stored with its raw text and no link, so it enters the review queue.
    add_case(conn, {.client = texts.back()});
  }
  const auto cards = ok(clients::list(conn));
  const auto groups = ok(review::unmatched(conn));
  const auto items = ok(review::list(conn));
  // Both calls must list the groups in the same order, because the loop below pairs them by
  // position.
  ASSERT_EQ(items.size(), groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string key = review::norm(groups[g].name);
    std::vector<std::int64_t> expected, got;
    for (const auto& card : cards) {
      const std::string card_key = review::norm(card.name);
      // A text with an empty normal form gets no candidates, not even a card whose own form is
      // empty. The candidates follow the order of the card list.
      if (!key.empty() && (card_key == key || plainly_similar(card_key, key))) expected.push_back(card.id);
    }
    for (const auto& card : items[g].candidates) got.push_back(card.id);
    EXPECT_EQ(got, expected) << groups[g].name;
  }
  for (const auto& text : texts) {
    const std::string trimmed(util::unicode::trim(text));
    std::vector<std::int64_t> exact, close;
    for (const auto& card : cards) {
      // Exact means equal after trimming both sides, with letter case and punctuation still
      // counting.
      if (util::unicode::trim(card.name) == trimmed) exact.push_back(card.id);
      if (review::norm(card.name) == review::norm(trimmed)) close.push_back(card.id);
    }
    // Exact matches win over equal normal forms, however many of the latter there are. No card
    // gives no match, one gives its id, and several are ambiguous with id 0.
    const auto& sure = exact.empty() ? close : exact;
    const review::MatchOutcome expected = sure.empty()      ? review::MatchOutcome{}
                                          : sure.size() == 1 ? review::MatchOutcome{Kind::One, sure.front()}
                                                             : review::MatchOutcome{Kind::Ambiguous, 0};
    EXPECT_EQ(review::sure_match(cards, trimmed), expected) << text;
    // A blank text is not linked, so the code below would read a client id that is not there.
    if (trimmed.empty()) continue;
    // A new case links what the sure match says; without a phone, namesakes leave it unlinked.
    auto linked = ok(repository::cases::with_client(conn, input(text)));
    if (!sure.empty()) {
      // The input has no phone that could tell namesakes apart, so an ambiguous match has to leave
      // the id empty.
      EXPECT_EQ(linked.client_id, sure.size() == 1 ? std::optional(sure.front()) : std::nullopt) << text;
    }
    if (sure.empty()) ok(clients::remove(conn, *linked.client_id));  // keep the cards as they were
  }
}

TEST(WithClient, FindsTheCardUnderOtherCaseAndSpacing) {
  auto conn = fresh();
  auto card = stored_card(conn, "Иванов Иван", "+7 900");
  // The comma and the upper case vanish in the normal form. The card's name and phone replace the
  // typed ones, so +7 111 is lost.
  auto linked = ok(repository::cases::with_client(conn, input("  ИВАНОВ,  иван ", "+7 111")));
  EXPECT_EQ(linked.client_id, card.id);
  EXPECT_EQ(linked.client, "Иванов Иван");
  EXPECT_EQ(linked.client_phone, "+7 900");
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM clients"), 1);
}

// Namesakes: a typed number picks the first card in list order that has it; without one the
// case is left as typed.
TEST(WithClient, NamesakesArePickedByTheirNumber) {
  // Both cards have the number 900 100-00-00, one written with 8 and one with +7, and the typed
  // form has neither prefix. All three count as the same number, so the tie is settled by the
  // lower id.
  auto conn = fresh();
  auto second = stored_card(conn, "Петров", "8 900 100-00-00");
  auto first = stored_card(conn, "Петров", "+7 900 100 00 00");  // same name and number: list order is by id
  EXPECT_EQ(ok(repository::cases::with_client(conn, input("Петров", "9001000000"))).client_id,
            std::min(first.id, second.id));
  // A blank or a dash is no number to choose by. The input comes back unchanged, with the blanks
  // around the dash still there.
  for (const char* phone : {"", " — "}) EXPECT_EQ(ok(repository::cases::with_client(conn, input("Петров", phone))),
                                                  input("Петров", phone));
}

TEST(WithClient, NewCardFromTrimmedTextAndUsablePhone) {
  struct Row {
    std::string phone;
    std::string card_phone;
    std::string case_phone;
  };
  // A dash or blanks give the card an empty phone, and the case then shows a plain dash. A real
  // number is trimmed and goes to both.
  for (const Row& row : {Row{"—", "", "—"}, Row{" \u2014 ", "", "—"}, Row{"  ", "", "—"},
                         Row{"  +7 900 ", "+7 900", "+7 900"}}) {
    auto conn = fresh();
    auto linked = ok(repository::cases::with_client(conn, input(" Новый Клиент ", row.phone)));
    auto card = ok(clients::get(conn, *linked.client_id));
    EXPECT_EQ(card.kind, "person");
    EXPECT_EQ(card.name, "Новый Клиент");
    EXPECT_EQ(card.phone, row.card_phone) << row.phone;
    EXPECT_EQ(card.note, std::nullopt);
    EXPECT_EQ(linked.client_phone, row.case_phone) << row.phone;
  }
}

TEST(WithClient, ClientIdWinsOverTypedTexts) {
  auto conn = fresh();
  auto card = stored_card(conn, "Сидоров");
  auto in = input("", "+7 5");
  in.client_id = card.id;
  auto linked = ok(repository::cases::with_client(conn, in));
  EXPECT_EQ(linked.client, "Сидоров");
  // The typed phone is dropped although the card has none, so the case shows the dash.
  EXPECT_EQ(linked.client_phone, "—");

  in.client_id = 999;
  auto missing = repository::cases::with_client(conn, in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
}

TEST(WithClient, BlankTextStaysUnlinked) {
  auto conn = fresh();
  auto in = input(" \t ", "+7 1");
  // The input is returned exactly as it was, phone included, and no card is made for it.
  EXPECT_EQ(ok(repository::cases::with_client(conn, in)), in);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM clients"), 0);
}

TEST(ReviewQueue, GroupsByTrimmedTextNewestFirst) {
  auto conn = fresh();
  stored_card(conn, "Иванова Анна");
  stored_card(conn, "Шмидт");
  // The texts of the first and third case differ only in the blanks around them, so they form one
  // group. The second differs in letter case and stays a group of its own.
  auto a1 = add_case(conn, {"Иванов Анна", "—", "2024-01-01"});
  auto b1 = add_case(conn, {"иванов анна", "", "2024-02-01"});
  auto a2 = add_case(conn, {" Иванов Анна\t", " +7 1 ", "2024-03-01"});
  auto e1 = add_case(conn, {"  ", "", "2023-01-01"});
  auto s1 = add_case(conn, {"Шмит", "", "2023-05-01"});

  auto items = ok(review::list(conn));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].name, "Иванов Анна");
  // Cases within a group run from newest to oldest, and the groups are ordered by their newest
  // case: March 2024, February 2024, May 2023, January 2023.
  EXPECT_EQ(items[0].case_ids, (std::vector<std::int64_t>{a2, a1}));
  // The phone comes from the newest case that has a usable one, trimmed. The older case has only a
  // dash.
  EXPECT_EQ(items[0].phone, "+7 1");
  // One added letter separates the two normal forms, so the card is offered but not linked.
  ASSERT_EQ(items[0].candidates.size(), 1u);
  EXPECT_EQ(items[0].candidates[0].name, "Иванова Анна");
  EXPECT_EQ(items[1].name, "иванов анна");
  EXPECT_EQ(items[1].case_ids, (std::vector<std::int64_t>{b1}));
  EXPECT_EQ(items[1].phone, "");
  // Fewer than 5 characters: only equal normal forms are candidates.
  EXPECT_EQ(items[2].name, "Шмит");
  EXPECT_EQ(items[2].case_ids, (std::vector<std::int64_t>{s1}));
  EXPECT_TRUE(items[2].candidates.empty());
  // Cases without a client name are listed as a group too, with nobody to suggest.
  EXPECT_EQ(items[3].name, "");
  EXPECT_EQ(items[3].case_ids, (std::vector<std::int64_t>{e1}));
  EXPECT_TRUE(items[3].candidates.empty());
}

TEST(ReviewQueue, ResolveToCardFoldsPhonesIntoIt) {
  auto conn = fresh();
  auto card = stored_card(conn, "Кузнецов", "", "старая заметка");
  auto c1 = add_case(conn, {"Кузнецов К.", "+7 3", "2024-03-01"});
  auto c2 = add_case(conn, {"Кузнецов К.", "—", "2024-02-01"});
  auto c3 = add_case(conn, {"Кузнецов К.", " +7 2 ", "2024-01-01"});
  auto c4 = add_case(conn, {"Кузнецов К.", "+7 10", "2023-01-01"});
  add_case(conn, {"Кузнецов К.", "+7 3", "2022-01-01"});

  auto linked = ok(review::resolve(conn, "  Кузнецов К. ", card.id));
  // The card had no phone, so it takes the one of the newest case.
  EXPECT_EQ(linked.phone, "+7 3");
  // The numbers left over go on a new line under the old note, each once and sorted as text, so +7
  // 10 stands before +7 2. The last case repeats +7 3, which the card already has.
  EXPECT_EQ(linked.note, "старая заметка\nТелефоны из дел: +7 10, +7 2");
  for (auto id : {c1, c2, c3, c4}) {
    EXPECT_EQ(client_id_of(conn, id), card.id);
    // Linked cases take over the card's name and phone, whatever was typed in them.
    EXPECT_EQ(text(conn, "SELECT client FROM cases WHERE id = ?1", id), "Кузнецов");
    EXPECT_EQ(text(conn, "SELECT client_phone FROM cases WHERE id = ?1", id), "+7 3");
  }
  // Linking took every case out of the group, so a second attempt finds none and fails.
  auto again = review::resolve(conn, "Кузнецов К.", card.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "эти дела уже разобраны");
}

TEST(ReviewQueue, ResolveWithoutCardMakesOne) {
  auto conn = fresh();
  auto id = add_case(conn, {"Орлов", "—"});
  add_case(conn, {"Орлов", "+7 8", "2020-01-01"});
  // Without a chosen card a new one is made from the group's text. The only number becomes its
  // phone, so nothing is left for a note.
  auto card = ok(review::resolve(conn, "Орлов", std::nullopt));
  EXPECT_EQ(card.name, "Орлов");
  EXPECT_EQ(card.kind, "person");
  EXPECT_EQ(card.phone, "+7 8");
  EXPECT_EQ(card.note, std::nullopt);
  EXPECT_EQ(client_id_of(conn, id), card.id);
  EXPECT_TRUE(ok(review::list(conn)).empty());
}

// A new card for a group takes only the cases no candidate has the number of, and its phone
// from them; a number two candidates share leaves its case waiting.
TEST(ReviewQueue, ResolveLeavesOtherPeoplesNumbersToTheirCards) {
  auto conn = fresh();
  auto anna = stored_card(conn, "Орлова Анна", "+7 901 000-00-01");
  stored_card(conn, "Орлова Анна", "8 902 000 00 02");
  auto twin2 = stored_card(conn, "Орлова Анна", "+7 (902) 000-00-02");
  // This number belongs to the first card alone. The next one is on both other cards, the third on
  // no card, and the last case has none.
  auto hers = add_case(conn, {"Орлова  Анна", "89010000001", "2024-04-01"});
  auto shared = add_case(conn, {"Орлова  Анна", "9020000002", "2024-03-01"});
  auto fresh_one = add_case(conn, {"Орлова  Анна", "+7 903 000-00-03", "2024-02-01"});
  auto blank = add_case(conn, {"Орлова  Анна", "—", "2024-01-01"});

  auto card = ok(review::resolve(conn, "Орлова  Анна", std::nullopt));
  EXPECT_NE(card.id, anna.id);
  EXPECT_EQ(card.phone, "+7 903 000-00-03");
  EXPECT_EQ(card.note, std::nullopt);
  // The case goes to the card that has its number, although a new card was asked for.
  EXPECT_EQ(client_id_of(conn, hers), anna.id);
  EXPECT_EQ(text(conn, "SELECT client_phone FROM cases WHERE id = ?1", hers), "+7 901 000-00-01");
  // The number is the card's own in another form, so it is not noted as an extra one.
  EXPECT_EQ(ok(clients::get(conn, anna.id)).note, std::nullopt);
  EXPECT_EQ(client_id_of(conn, fresh_one), card.id);
  EXPECT_EQ(client_id_of(conn, blank), card.id);
  // Two cards claim this number, so the case keeps its typed phone and stays in the queue.
  EXPECT_EQ(client_id_of(conn, shared), std::nullopt);
  EXPECT_EQ(text(conn, "SELECT client_phone FROM cases WHERE id = ?1", shared), "9020000002");
  auto waiting = ok(review::list(conn));
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].case_ids, std::vector<std::int64_t>{shared});
  // Onto one of the two that share it, the case goes to the card chosen.
  EXPECT_EQ(ok(review::resolve(conn, "Орлова  Анна", twin2.id)).id, twin2.id);
  EXPECT_EQ(client_id_of(conn, shared), twin2.id);
}

// A client text ending in a tab or a no-break space is grouped and resolved by one rule.
TEST(ReviewQueue, TextsWithUnicodeBlanksCanBeResolved) {
  auto conn = fresh();
  auto id = add_case(conn, {"Белов\u00A0"});
  add_case(conn, {"Белов\t"});
  auto items = ok(review::list(conn));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "Белов");
  EXPECT_EQ(items[0].case_ids.size(), 2u);
  // The trimmed name from the queue has to find both cases, whose stored texts still end in their
  // blanks.
  auto card = ok(review::resolve(conn, items[0].name, std::nullopt));
  EXPECT_EQ(client_id_of(conn, id), card.id);
}

TEST(ReviewQueue, LinkPhonesAndNotes) {
  struct Row {
    std::string name;
    std::string card_phone;
    std::optional<std::string> card_note;
    std::vector<std::string> case_phones;
    std::string phone;
    std::optional<std::string> note;
  };
  // A dash stored on a card counts as a phone and is not replaced, so the case's number goes to
  // the note. A note of blanks counts as none. An empty card phone takes the first usable number
  // in the order of the cases given: +7 5 goes to the card and +7 4 to the note.
  const std::vector<Row> table = {
      {"all blank", "+7 1", "n", {"", "—", " "}, "+7 1", "n"},
      {"dash card phone counts", "—", {}, {"+7 2"}, "—", "Телефоны из дел: +7 2"},
      {"blank note replaced", "+7 1", "  ", {"+7 1", "+7 3", "+7 3"}, "+7 1", "Телефоны из дел: +7 3"},
      {"first phone taken", "", {}, {"—", "+7 5", "+7 4", "+7 5"}, "+7 5", "Телефоны из дел: +7 4"},
  };
  for (const auto& row : table) {
    // A new database for every row, so cards and cases of one row cannot affect the next.
    auto conn = fresh();
    auto card = stored_card(conn, "Клиент", row.card_phone, row.card_note);
    std::vector<std::int64_t> ids;
    for (const auto& phone : row.case_phones) ids.push_back(add_case(conn, {"что-то", phone}));
    auto linked = ok(review::link(conn, ids, card.id));
    EXPECT_EQ(linked.phone, row.phone) << row.name;
    EXPECT_EQ(linked.note, row.note) << row.name;
    for (auto id : ids) {
      EXPECT_EQ(text(conn, "SELECT client FROM cases WHERE id = ?1", id), "Клиент") << row.name;
      EXPECT_EQ(text(conn, "SELECT client_phone FROM cases WHERE id = ?1", id), clients::display_phone(row.phone));
    }
  }
}

TEST(ReviewQueue, LinkFailsBeforeWritingOnUnknownCase) {
  auto conn = fresh();
  auto card = stored_card(conn, "Клиент");
  auto id = add_case(conn, {"x", "+7 1"});
  // The valid case stands first, so linking case by case would already have written it before
  // meeting 999.
  auto r = review::link(conn, {id, 999}, card.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sqlite error: Query returned no rows");
  EXPECT_EQ(client_id_of(conn, id), std::nullopt);
}

TEST(LinkExisting, OneCardForABucketOfSpellings) {
  // The schema is stopped just before the version that links clients, so cases can be added in
  // their old form.
  auto conn = at_version(17);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(add_case(conn, {"Иванов И.И.", i == 1 ? "+7 1" : "", "2024-01-0" + std::to_string(i + 1)}));
  ids.push_back(add_case(conn, {"иванов и и", "+7 2", "2024-02-01"}));
  auto blank = add_case(conn, {"", "+7 9"});
  // The step has to be installed before the migrations run, since they call it.
  db::migrations::set_client_link_step(&review::link_existing);
  ok(db::migrations::MigrationSet::all().apply(conn));

  auto cards = ok(clients::list(conn));
  ASSERT_EQ(cards.size(), 1u);
  // Both spellings share the normal form "иванов и и" and get one card. It carries the spelling of
  // the three older cases.
  EXPECT_EQ(cards[0].name, "Иванов И.И.");
  EXPECT_EQ(cards[0].phone, "+7 2");  // the phone of the bucket's first group
  EXPECT_EQ(cards[0].note, "Телефоны из дел: +7 1");
  // The blank client below is left alone, even though that case has a phone.
  for (auto id : ids) EXPECT_EQ(client_id_of(conn, id), cards[0].id);
  EXPECT_EQ(client_id_of(conn, blank), std::nullopt);
}

TEST(LinkExisting, DoubtfulGroupsWaitForReview) {
  auto conn = at_version(17);
  // The table is empty before this, so the cards get the ids 1 to 4, and the expected id 2 below
  // is the second name.
  ok(db::execute(conn, "INSERT INTO clients (name, phone) VALUES ('Иванова И.И.', ''), ('Петров', ''), "
                       "('Соколов', ''), ('соколов', '')"));
  // One edit away from an existing card: too close to make a new card, not close enough to link.
  auto close_to_card = add_case(conn, {"Иванов И.И."});
  auto exact = add_case(conn, {"Петров "});
  auto ambiguous = add_case(conn, {"СОКОЛОВ"});  // no exact name, two equal normal forms
  auto bucket_a = add_case(conn, {"Морозова Анна"});
  auto bucket_b = add_case(conn, {"Морозов Анна"});  // keys one edit apart: both wait
  auto alone = add_case(conn, {"!!!"});              // empty key: a bucket like any other
  db::migrations::set_client_link_step(&review::link_existing);
  ok(db::migrations::MigrationSet::all().apply(conn));

  EXPECT_EQ(client_id_of(conn, close_to_card), std::nullopt);
  EXPECT_EQ(client_id_of(conn, exact), std::optional<std::int64_t>(2));
  EXPECT_EQ(client_id_of(conn, ambiguous), std::nullopt);
  EXPECT_EQ(client_id_of(conn, bucket_a), std::nullopt);
  EXPECT_EQ(client_id_of(conn, bucket_b), std::nullopt);
  ASSERT_TRUE(client_id_of(conn, alone).has_value());
  // The text has no letters, yet it is not blank, so it gets a card under its own spelling.
  EXPECT_EQ(text(conn, "SELECT name FROM clients WHERE id = ?1", *client_id_of(conn, alone)), "!!!");
  // The one near a card, the ambiguous one and the two that resemble each other; the linked cases
  // are not listed.
  EXPECT_EQ(ok(review::list(conn)).size(), 4u);
}

// A database made by an older program is opened by the real program: migration 18 links its
// cases, and the review queue answers for what it left.
TEST(ClientReviewCommands, VersionSeventeenDatabaseGetsLinked) {
  auto old = at_version(17);
  ok(db::execute(old, "INSERT INTO clients (name, phone, note) VALUES ('Иванова И.И.', '+7 0', NULL)"));
  add_case(old, {"Иванов И.И.", "+7 1", "2024-05-01"});
  add_case(old, {"Смирнов", "+7 2", "2024-04-01"});
  add_case(old, {"СМИРНОВ", "", "2024-03-01"});

  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  // The old database takes the place of the session's file, so the commands below answer from
  // migrated data.
  plant(app, dir.path(), old);

  auto cards = app.call("list_clients");
  ASSERT_TRUE(cards.ok) << cards.error() << app.stderr_text();
  // The two spellings of the last surname were joined into one new card, and the other case made
  // none because it resembles the existing card.
  ASSERT_EQ(cards.value.size(), 2u);
  EXPECT_EQ(cards.value[0]["name"], "Иванова И.И.");
  EXPECT_EQ(cards.value[1]["name"], "Смирнов");
  EXPECT_EQ(cards.value[1]["phone"], "+7 2");

  auto queue = app.call("list_client_review");
  ASSERT_TRUE(queue.ok) << queue.error();
  ASSERT_EQ(queue.value.size(), 1u);
  EXPECT_EQ(queue.value[0]["name"], "Иванов И.И.");
  EXPECT_EQ(queue.value[0]["phone"], "+7 1");
  ASSERT_EQ(queue.value[0]["candidates"].size(), 1u);
  EXPECT_EQ(queue.value[0]["candidates"][0], cards.value[0]);

  // The name is sent with blanks around it and must still find its group.
  auto resolved = app.call("resolve_client_review",
                           {{"name", " Иванов И.И. "}, {"clientId", cards.value[0]["id"]}});
  ASSERT_TRUE(resolved.ok) << resolved.error();
  // The card keeps its own phone, and the typed one is added to the note.
  EXPECT_EQ(resolved.value["phone"], "+7 0");
  EXPECT_EQ(resolved.value["note"], "Телефоны из дел: +7 1");
  // No card id is sent this time. With no cases left, the command must fail and not make a card.
  auto again = app.call("resolve_client_review", {{"name", "Иванов И.И."}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error(), "эти дела уже разобраны");

  app.restart();
  auto after = app.call("list_client_review");
  ASSERT_TRUE(after.ok);
  EXPECT_TRUE(after.value.empty());
}

// The index of card names that a new case matches against lives beside the connection; every
// way the cards can change under it must be seen: edits, an undone write, rows written
// outside Database::write, a whole table emptied, and a restored image.
TEST(WithClient, TheCardIndexFollowsEveryChangeOfTheCards) {
  test_support::TempDir dir;
  auto db = ok(db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
  // Runs the linking inside a write, as a card may be made, and returns the card's id. No case is
  // stored. A text left unlinked would throw here.
  auto link = [&](const std::string& text) {
    return ok(db->write([&](db::Connection& c) { return repository::cases::with_client(c, input(text)); }))
        .client_id.value();
  };
  auto cards = [&] { return ok(db->read([](db::Connection& c) { return clients::list(c); })).size(); };

  const auto anna = link("Анна Смирнова");
  EXPECT_EQ(link("анна  смирнова"), anna);
  // A renamed card is found under its new name only.
  ok(db->write([&](db::Connection& c) {
    auto card = clients::get(c, anna);
    card->name = "Анна Кузнецова";
    return clients::update(c, *card);
  }));
  EXPECT_EQ(link("Анна Кузнецова"), anna);
  // The old name no longer leads to the renamed card, so a second card is made.
  EXPECT_NE(link("Анна Смирнова"), anna);
  ASSERT_EQ(cards(), 2u);

  // A card made by a write that then fails is gone with it.
  auto failed = db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    if (auto made = repository::cases::with_client(c, input("Пётр Орлов")); !made) return std::unexpected(made.error());
    // The error makes the write roll back after the card was already inserted.
    return std::unexpected(db::DbError::message("отказ"));
  });
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(cards(), 2u);
  const auto petr = link("Пётр Орлов");
  // If the index still held the undone card, the id returned would name a row that does not exist.
  EXPECT_TRUE(db->read([&](db::Connection& c) { return clients::get(c, petr); }).has_value());

  // Rows written past the write protocol, and the whole table emptied at once.
  ok(db->read([](db::Connection& c) {
    return c.exec("INSERT INTO clients (kind, name, phone) VALUES ('person', 'Олег Ким', '')");
  }));
  // The row was inserted on a read, so no write announced it. Finding it under another letter case
  // shows that the index noticed.
  const auto oleg = link("ОЛЕГ КИМ");
  EXPECT_EQ(cards(), 4u);
  // Taken while four cards exist: the renamed one, the one under its old name, and the two added
  // since.
  const auto image = ok(db->snapshot_raw());
  ok(db->write([](db::Connection& c) { return c.exec("UPDATE cases SET client_id = NULL; DELETE FROM clients"); }));
  const auto again = link("Олег Ким");
  // The old card is gone, so a stale index would answer its id here.
  EXPECT_NE(again, oleg);
  EXPECT_EQ(cards(), 1u);

  // A restored image brings its own cards.
  ok(db->restore_from_raw(image));
  // The card has its old id again, not that of the card made after the table was emptied.
  EXPECT_EQ(link("олег ким"), oleg);
  EXPECT_EQ(link("Анна Кузнецова"), anna);
  EXPECT_EQ(cards(), 4u);
}

// A case form without a chosen card, as the new-case wizard sends it.
framework::Json case_form(const std::string& client, const std::string& phone) {
  db::models::Case c;
  c.client = client;
  c.client_phone = phone;
  c.type = "Гражданское";
  c.title = "Иск";
  c.created = "2026-03-01";
  framework::Json form = c;
  // The key is removed and not sent as null, so the command sees a form in which no card was
  // mentioned.
  form.erase("clientId");
  return form;
}

// Calls a command and returns its value. It uses EXPECT because the ASSERT macros return without a
// value and so only work in void functions; after a failure the test goes on.
framework::Json answer(test_support::AppSession& app, const std::string& command, const framework::Json& args) {
  auto r = app.call(command, args);
  EXPECT_TRUE(r.ok) << command << ": " << r.error();
  return r.value;
}

// Cases saved through the real program find their card by the same rules.
TEST(ClientReviewCommands, CreatedCasesFindOrMakeTheirCard) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  auto create_case = [&](const std::string& client, const std::string& phone) {
    return answer(app, "create_case", {{"case", case_form(client, phone)}});
  };
  auto card = app.call("create_client", {{"client", framework::Json(review::new_card("Иванов Иван", "+7 900"))}});
  ASSERT_TRUE(card.ok) << card.error();

  // The card's name and phone come back in the answer, so the form shows the linked card at once.
  auto same = create_case("  иванов   ИВАН ", "—");
  EXPECT_EQ(same["clientId"], card.value["id"]);
  EXPECT_EQ(same["client"], "Иванов Иван");
  EXPECT_EQ(same["clientPhone"], "+7 900");

  auto fresh_card = create_case("Петров", " — ");
  ASSERT_TRUE(fresh_card["clientId"].is_number());
  EXPECT_EQ(fresh_card["clientPhone"], "—");
  // The card made a moment ago is found again. Its phone stays empty, because creating a case does
  // not add a typed number to an existing card.
  auto again = create_case(" Петров", "+7 5");
  EXPECT_EQ(again["clientId"], fresh_card["clientId"]);
  EXPECT_EQ(again["clientPhone"], "—");

  auto cards = app.call("list_clients");
  ASSERT_TRUE(cards.ok);
  ASSERT_EQ(cards.value.size(), 2u);
  EXPECT_EQ(cards.value[1]["name"], "Петров");
  EXPECT_EQ(cards.value[1]["phone"], "");
  auto queue = app.call("list_client_review");
  ASSERT_TRUE(queue.ok);
  // Every case found or made a card, so nothing waits for review.
  EXPECT_TRUE(queue.value.empty());
}

const std::string kOlga = "Смирнова Ольга";
const std::string kOlgaPhone = "+7 950 743-80-66";  // the first namesake's number
const std::string kOtherPhone = "8 (900) 222-22-22";  // the second's

// Two cards of one name: a typed number picks the namesake that has it, however either writes
// it; no number, or one neither has, leaves the case unlinked with its phone as typed.
TEST(ClientReviewCommands, NamesakesAreToldApartHoweverTheNumberIsWritten) {
  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  std::vector<framework::Json> cards;
  for (const auto& phone : {kOlgaPhone, kOtherPhone})
    cards.push_back(answer(app, "create_client", {{"client", framework::Json(review::new_card(kOlga, phone))}})["id"]);
  struct Row {
    std::string phone;
    framework::Json client_id;  // null: not linked
    std::string stored_phone;
  };
  // A leading +7, 7 or 8 and no prefix at all are the same number once punctuation is ignored. The
  // +375 number ends in the same ten digits as the first card's but is longer, so it matches
  // neither. Cases that stay unlinked keep their phone exactly as typed.
  const std::vector<Row> rows = {
      {"+7 950 743-80-66", cards[0], kOlgaPhone},  {"8-950-743-80-66", cards[0], kOlgaPhone},
      {"950 743 80 66", cards[0], kOlgaPhone},     {"+79507438066", cards[0], kOlgaPhone},
      {"7 (950) 7438066", cards[0], kOlgaPhone},   {"+7 900 222 22 22", cards[1], kOtherPhone},
      {"89002222222", cards[1], kOtherPhone},      {"", nullptr, ""},
      {" — ", nullptr, " — "},                     {"+7 900 333-33-33", nullptr, "+7 900 333-33-33"},
      {"+375 950 743 80 66", nullptr, "+375 950 743 80 66"},  // a foreign number, all its digits
  };
  std::vector<framework::Json> waiting;
  for (const Row& row : rows) {
    auto made = answer(app, "create_case", {{"case", case_form(kOlga, row.phone)}});
    EXPECT_EQ(made["clientId"], row.client_id) << row.phone;
    EXPECT_EQ(made["clientPhone"], row.stored_phone) << row.phone;
    if (row.client_id.is_null()) waiting.insert(waiting.begin(), made["id"]);  // the queue lists newest first
  }

  // The cases left wait in the queue with both namesakes offered, their phones kept.
  auto queue = answer(app, "list_client_review", framework::Json::object());
  ASSERT_EQ(queue.size(), 1u) << queue;
  EXPECT_EQ(queue[0]["name"], kOlga);
  // The group shows the phone of its newest case, here the last one made.
  EXPECT_EQ(queue[0]["phone"], "+375 950 743 80 66");
  EXPECT_EQ(queue[0]["caseIds"], framework::Json(waiting));
  EXPECT_EQ(queue[0]["candidates"].size(), 2u);

  // Saved again under a retyped name with the second card's number, a case is linked there.
  auto form = answer(app, "get_case", {{"id", waiting.front()}});
  // The name must change for the update to look for a card again; an unlinked case whose text is
  // unchanged stays unlinked.
  form["client"] = "смирнова  ольга";
  form["clientPhone"] = "+7-900-222-22-22";
  auto relinked = answer(app, "update_case", {{"case", form}});
  EXPECT_EQ(relinked["clientId"], cards[1]);
  EXPECT_EQ(relinked["clientPhone"], kOtherPhone);
  // One of the four waiting cases was linked, so three remain.
  EXPECT_EQ(answer(app, "list_client_review", framework::Json::object())[0]["caseIds"].size(), waiting.size() - 1);
}

// An older database whose cases name two namesakes: the migration leaves them for review, and
// resolving the group onto one card gives each case typed with the other's number to the other.
TEST(ClientReviewCommands, AGroupOfBothNamesakesResolvedOntoOneCard) {
  auto old = at_version(17);
  for (const auto& phone : {kOlgaPhone, kOtherPhone})
    ok(db::execute(old, "INSERT INTO clients (name, phone, note) VALUES (?1, ?2, NULL)", kOlga, phone));
  struct Row {
    std::string phone;
    std::size_t card;  // the card the case must end on
  };
  // The second and the fifth case carry the other card's number, each written differently. Blank
  // phones and a number that neither card has go to the card chosen for the group.
  const std::vector<Row> rows = {{"8-950-743-80-66", 0}, {"+7 900 2222222", 1}, {"—", 0},
                                 {"+7 900 333-33-33", 0}, {"9002222222", 1},    {"", 0}};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < rows.size(); ++i)
    ids.push_back(add_case(old, {kOlga, rows[i].phone, "2024-0" + std::to_string(i + 1) + "-01"}));

  test_support::TempDir dir;
  test_support::AppSession app(dir.path());
  plant(app, dir.path(), old);
  auto queue = answer(app, "list_client_review", framework::Json::object());
  ASSERT_EQ(queue.size(), 1u) << queue;
  ASSERT_EQ(queue[0]["candidates"].size(), 2u);
  const std::vector<framework::Json> cards = {queue[0]["candidates"][0], queue[0]["candidates"][1]};
  // The expected results refer to cards by position, so the order of the candidates is checked
  // before it is relied on.
  ASSERT_EQ(cards[0]["phone"], kOlgaPhone);

  auto chosen = answer(app, "resolve_client_review", {{"name", kOlga}, {"clientId", cards[0]["id"]}});
  EXPECT_EQ(chosen["id"], cards[0]["id"]);
  EXPECT_EQ(chosen["phone"], kOlgaPhone);
  EXPECT_EQ(chosen["note"], "Телефоны из дел: +7 900 333-33-33");  // the same number in another form is not repeated
  auto other = answer(app, "list_clients", framework::Json::object())[1];
  EXPECT_EQ(other["phone"], kOtherPhone);
  // The other card received its cases but no new number, so it still has no note, and the key is
  // then absent from the answer.
  EXPECT_FALSE(other.contains("note")) << other;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto stored = answer(app, "get_case", {{"id", ids[i]}});
    EXPECT_EQ(stored["clientId"], cards[rows[i].card]["id"]) << rows[i].phone;
    EXPECT_EQ(stored["clientPhone"], cards[rows[i].card]["phone"]) << rows[i].phone;
  }
  // Nothing is left waiting: each case was linked either by its number or by the choice.
  EXPECT_TRUE(answer(app, "list_client_review", framework::Json::object()).empty());
}

}  // namespace
}  // namespace dumvel::records_test
