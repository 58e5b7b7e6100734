// The answers written straight into text are the bytes the JSON tree gave before: the bridge
// dumped the tree with nlohmann (broken UTF-8 replaced), the page bridge the same with every
// character past ASCII escaped.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "framework/json.hpp"
#include "handlers/cases.hpp"
#include "handlers/clients.hpp"
#include "handlers/speech.hpp"
#include "handlers/sync.hpp"
#include "records_fixture.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "repository/sync.hpp"
#include "util/json_text.hpp"

namespace dumvel::records_test {
namespace {

using Json = nlohmann::ordered_json;

// The arguments ask for compact output with characters past ASCII left as they are. The replace
// handler matters for the odd texts: by default nlohmann throws on broken UTF-8, while here each
// broken part becomes U+FFFD.
std::string tree_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string page_text(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

// Escapes, Cyrillic, signs past U+FFFF, DEL, and broken UTF-8: a lone continuation byte,
// sequences cut off before another byte and at the end, overlong forms and surrogates.
const std::vector<std::string> kOdd = {
    "Иванов И.И.", "кавычки \" и \\ и /", "строка\nвторая\tтаб\r\b\f", std::string("ноль\0байт", 17),
    "знак ₽ и 😀 и \u2028", "del\x7f", "a\x80z", "обрыв\xE2\x82", "обрыв\xE2\x82z", "\xF0\x9F\x98",
    "\xF0\x9F\x98 ", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x9F\xBF", "\xFF\xFE", "",
};

// Gives 0 to 8 bytes. The pool's elements are one byte each, so sizeof is also their count. Taking
// remainders of the generator's raw output, not a standard distribution, keeps the strings the
// same with every standard library.
std::string random_bytes(std::mt19937& random) {
  // Mostly bytes that start or continue UTF-8 sequences, so that broken ones are common.
  static const unsigned char kPool[] = {'a', ' ', '"', '\\', 0x01, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                        0xC0, 0xC2, 0xD0, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::string s(random() % 9, ' ');
  for (char& c : s) c = static_cast<char>(kPool[random() % sizeof kPool]);
  return s;
}

// The seed is fixed, so a failing string comes back on the next run; PrintToString shows its
// bytes, which may not be printable as text.
TEST(ReplyText, StringsAreWrittenAsTheTreesWereDumped) {
  std::mt19937 random(38);
  std::vector<std::string> texts = kOdd;
  for (int i = 0; i < 20000; ++i) texts.push_back(random_bytes(random));
  for (const auto& text : texts) {
    std::string out;
    util::json_text::append_string(out, text);
    ASSERT_EQ(out, tree_text(Json(text))) << testing::PrintToString(text);
    // The escaping step takes the text already written, not the raw string. Broken sequences have
    // been replaced by then, so it only has to escape what lies past ASCII.
    ASSERT_EQ(framework::ascii_json(out), page_text(Json(text))) << testing::PrintToString(text);
  }
}

// The ids the list handlers are asked about: the first case, which alone gets a source, proposals,
// acts and a recording, and that recording.
struct Filled {
  std::int64_t case_id = 0;
  std::int64_t recording_id = 0;
};

// Cases inserted out of order with ties in every order, lists with and without their
// optional fields, a list row whose case is gone, cards, proposals, acts and a transcript,
// the odd texts spread over all of them.
Filled fill(db::Database& db) {
  Filled f;
  ok(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    // Two names of the same case type differ only in the case of their first letter.
    ok(c.exec("INSERT INTO file_categories (case_type, name) VALUES ('Гражданское', 'сметы'), "
              "('Гражданское', 'Сметы'), ('Уголовное', 'Экспертизы')"));
    // The dates repeat every four rows: cases 0 and 2 share 2024-05-01 with an older case between
    // them, so the list has to reorder rows and also settle ties.
    const char* created[] = {"2024-05-01", "2024-03-01", "2024-05-01", "2025-01-01"};
    for (std::size_t i = 0; i < kOdd.size(); ++i) {
      const std::string& odd = kOdd[i];
      const std::int64_t id = add_case(c, {.client = odd, .phone = "+7 " + odd, .created = created[i % 4],
                                           .type = i % 2 ? "Уголовное" : "Гражданское"});
      if (i == 0) f.case_id = id;
      // The opponent is NULL for every third case (0, 3, 6 and so on) and the odd text for the
      // others, so both forms of an optional field get written.
      ok(db::execute(c, "UPDATE cases SET description = ?2, opponent = ?3 WHERE id = ?1", id, odd,
                     i % 3 ? std::optional<std::string>(odd) : std::nullopt));
      ok(db::execute(c, "INSERT INTO documents (case_id, name, type, size, uploaded, category, path) "
                        "VALUES (?1, ?2, 'pdf', '1 КБ', '01.03.2025', 'Иск', ?3), (?1, 'б', 'jpg', '', '', '', NULL)",
                     id, odd, "/home/" + odd));
      // Two reminders tie at 10:00 around one with no time.
      for (const char* time : {"10:00", "", "10:00"})
        ok(db::execute(c, "INSERT INTO reminders (case_id, title, date, time, priority) VALUES (?1, ?2, '2025-01-01', ?3, 'high')",
                       id, odd, std::string(time)));
      ok(db::execute(c, "INSERT INTO events (case_id, type, title, date, time, description) "
                        "VALUES (?1, 'note', ?2, '2025-02-02', NULL, NULL), (?1, 'filed', 'x', '2025-02-02', '09:00', ?2)",
                     id, odd));
      ok(db::execute(c, "INSERT INTO hearings (case_id, date, time, location, note, result) "
                        "VALUES (?1, '2025-06-01', NULL, ?2, NULL, ''), (?1, '2025-06-01', '10:00', 'каб. 5', ?2, ?2)",
                     id, odd));
      // Indexes divisible by 4 are even, so these cases are all of the type "Гражданское", the one
      // that has the category "Сметы".
      if (i % 4 == 0) ok(db::execute(c, "INSERT INTO case_hidden_file_categories (case_id, name) VALUES (?1, 'Сметы')", id));
      ok(db::execute(c, "INSERT INTO clients (kind, name, phone, note) VALUES ('person', ?1, ?1, ?2)", odd,
                     i % 2 ? std::optional<std::string>(odd) : std::nullopt));
    }
    ok(db::execute(c, "INSERT INTO case_sources (case_id, card_url) VALUES (?1, 'https://mos-gorsud.ru/card')",
                   f.case_id));
    // Has to be read before the next insert, which would replace the connection's last row id.
    const std::int64_t source = c.last_insert_rowid();
    // The keys are out of alphabetical order, nested and partly Cyrillic, so the direct text must
    // agree with the tree on key order and on nested values as well.
    const Json payload = Json::parse(R"({"b":1,"a":{"d":[1,"ё",null,true,-5],"c":"x"},"Я":{}})");
    for (std::size_t i = 0; i < 4; ++i)
      ok(repository::sync::insert_proposal(c, f.case_id, source, "event_add", "k" + std::to_string(i), kOdd[i],
                                           payload));
    // The database is new, so the first proposal has id 1. Once accepted it still counts among the
    // four that the list test expects.
    ok(repository::sync::resolve_proposal(c, 1, repository::sync::kAccepted));
    ok(repository::sync::insert_act(c, f.case_id, "2025-01-01", kOdd[1], "https://x/1", true));
    ok(repository::sync::insert_act(c, f.case_id, "", kOdd[2], "", false));
    const auto recording =
        ok(repository::recordings::create(c, f.case_id, kOdd[3], "/home/запись.m4a", 60000, "2025-01-01", "2025-01-02"));
    f.recording_id = recording.id;
    const auto speaker = ok(repository::recordings::add_speaker(c, recording.id, std::nullopt));
    // Odd replies have a speaker and even ones none. Reply 1, for example, runs from 1000 to 1500
    // with 91 as its last value. Each text starts with "иванов ", the word the search test looks
    // for.
    std::vector<transcripts::text::Reply> replies;
    for (std::size_t i = 0; i < 6; ++i)
      replies.push_back({i % 2 ? std::optional<std::int64_t>(speaker) : std::nullopt,
                         {{static_cast<std::uint32_t>(i * 1000), static_cast<std::uint32_t>(i * 1000 + 500),
                           "иванов " + kOdd[i], static_cast<std::uint8_t>(90 + i)}}});
    ok(repository::recordings::append(c, recording.id, replies, 6000));
    return {};
  }));
  // A document whose case is gone (written with the keys off, as an old file may hold it).
  ok(db.read([](db::Connection& c) {
    return c.exec("PRAGMA foreign_keys = OFF; INSERT INTO documents (case_id, name, type, size, uploaded, category) "
                  "VALUES (0, 'сирота', '', '', '', ''); PRAGMA foreign_keys = ON");
  }));
  return f;
}

// The expected side: the typed answer is turned into a tree and dumped.
template <class T>
std::string tree_of(const std::expected<T, std::string>& typed) {
  EXPECT_TRUE(typed.has_value()) << typed.error();
  return tree_text(Json(*typed));
}

// The side under test: the same typed answer written straight to text, without a tree.
template <class T>
std::string text_of(const std::expected<T, std::string>& typed) {
  return db::models::to_text(*typed);
}

TEST(ReplyText, ListsAnswerTheBytesOfTheirTrees) {
  // Declared before the database so that it is destroyed after it, and the directory outlives the
  // open files.
  test_support::TempDir dir;
  auto db = ok(db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
  const Filled f = fill(*db);

  const auto cases = ok(db->read([](db::Connection& c) { return repository::cases::list_full(c); }));
  // One case per odd text. The size checks in this test keep two empty answers from passing as
  // equal.
  ASSERT_EQ(cases.size(), kOdd.size());
  const auto reply = handlers::cases::list_cases(*db);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->joined(), tree_text(Json(cases)));
  // The reply comes in parts and each is escaped on its own, so a part has to end on a whole
  // character for the page to match. The envelope's opening is written here and its closing brace
  // is added in the comparison.
  std::string page = "{\"ok\":true,\"value\":";
  reply->write([&](std::string_view part) { page += framework::ascii_json(part); });
  EXPECT_EQ(page + "}", page_text(Json{{"ok", true}, {"value", Json(cases)}}));

  const auto cards = handlers::clients::list_clients(*db);
  EXPECT_EQ(text_of(cards), tree_of(cards));
  const auto proposals = handlers::sync::list_sync_proposals(*db, f.case_id);
  ASSERT_EQ(proposals->size(), 4u);
  EXPECT_EQ(text_of(proposals), tree_of(proposals));
  const auto acts = handlers::sync::list_judicial_acts(*db, f.case_id);
  ASSERT_EQ(acts->size(), 2u);
  EXPECT_EQ(text_of(acts), tree_of(acts));
  const auto transcript = handlers::speech::get_transcript(*db, f.recording_id);
  ASSERT_EQ(transcript->segments.size(), 6u);
  EXPECT_EQ(text_of(transcript), tree_of(transcript));
  // The search text is lower case, as are the transcript's words.
  const auto hits = handlers::speech::search_transcripts(*db, f.case_id, "иванов");
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(text_of(hits), tree_of(hits));
}

// With no rows there is nothing to join, yet the answer must still have both brackets.
TEST(ReplyText, AnEmptyCaseListIsAnEmptyArray) {
  test_support::TempDir dir;
  auto db = ok(db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
  EXPECT_EQ(handlers::cases::list_cases(*db)->joined(), "[]");
}

}  // namespace
}  // namespace dumvel::records_test
