/*
 * Tests how cases are stored, read, listed, updated and deleted, on a fresh connection for each
 * test. Creating a case stores its scalar fields and its lists and links it to a client card.
 * Updating rewrites the scalars and the link but leaves the lists alone. Reading one case and
 * listing all of them must give equal records, so several tests compare one path with the other.
 * Failures are checked both by their message and by counting the rows left behind.
 */
#include <gtest/gtest.h>

#include "case_fixture.hpp"
#include "repository/cases.hpp"
#include "repository/clients.hpp"

namespace dumvel::records_test {
namespace {

namespace cases = repository::cases;
using db::models::Case;
using db::models::CaseEvent;
using db::models::DocFile;
using db::models::Hearing;
using db::models::Reminder;

// Stores a client card and returns its id, which the linking tests compare with the id a case ends
// up with.
std::int64_t add_card(db::Connection& conn, const std::string& name, const std::string& phone = "") {
  db::models::Client c;
  c.name = name;
  c.phone = phone;
  return ok(repository::clients::create(conn, c)).id;
}

// A case whose lists are sent out of order and with ids that must not survive: both events carry 9
// and both hearings carry 3. The file category is one that storing has to drop.
Case with_lists() {
  Case c = sample_case();
  c.documents = {DocFile{77, "иск.pdf", "pdf", "12 КБ", "01.03.2026", "Процессуальные", "/home/u/иск.pdf"},
                 DocFile{78, "фото", "jpg", "1 МБ", "01.03.2026", "", std::nullopt}};
  c.reminders = {Reminder{5, "Вечером", "2026-03-10", "18:30", false, "low"},
                 Reminder{6, "Сделано", "2026-03-10", "", true, "high"},
                 Reminder{7, "Раньше", "2026-03-09", "23:00", false, "medium"}};
  c.events = {CaseEvent{9, "filed", "Первое", "2026-03-01", "10:00", std::nullopt},
              CaseEvent{9, "note", "Пятое", "2026-03-05", std::nullopt, "текст"}};
  c.hearings = {Hearing{3, "2026-05-01", "10:00", "каб. 1", std::nullopt, ""},
                Hearing{3, "2026-04-01", "09:00", "каб. 2", "заметка", "отложено"}};
  c.file_categories = {"Не хранится"};
  return c;
}

TEST(Cases, CreateFullStoresTheListsWithNewIdsInTheirOrders) {
  auto conn = fresh();
  const Case stored = ok(cases::create_full(conn, with_lists()));

  // Documents come back in the order they were sent, which is the order of their new ids. The
  // second one has no path, and that must stay null and not become an empty text.
  ASSERT_EQ(stored.documents.size(), 2u);
  EXPECT_EQ(stored.documents[0].name, "иск.pdf");
  EXPECT_EQ(stored.documents[1].path, std::nullopt);
  EXPECT_LT(stored.documents[0].id, stored.documents[1].id);
  EXPECT_NE(stored.documents[0].id, 77);

  // Reminders are ordered by date and then by time, and the done flag plays no part. 9 March at
  // 23:00 comes first, then 10 March with a blank time, then 10 March at 18:30, because an empty
  // time sorts before any other.
  ASSERT_EQ(stored.reminders.size(), 3u);
  EXPECT_EQ(stored.reminders[0].title, "Раньше");
  EXPECT_EQ(stored.reminders[1].title, "Сделано");
  EXPECT_TRUE(stored.reminders[1].done);
  EXPECT_EQ(stored.reminders[2].title, "Вечером");
  EXPECT_FALSE(stored.reminders[2].done);

  // Events run the other way from reminders, latest date first. Both were sent with id 9, so
  // differing ids show that new ones were given.
  ASSERT_EQ(stored.events.size(), 2u);
  EXPECT_EQ(stored.events[0].title, "Пятое");
  EXPECT_EQ(stored.events[1].title, "Первое");
  EXPECT_NE(stored.events[0].id, stored.events[1].id);

  // Hearings are ordered by date from the earliest, so the one sent second comes first and brings
  // its own result and note along.
  ASSERT_EQ(stored.hearings.size(), 2u);
  EXPECT_EQ(stored.hearings[0].date, "2026-04-01");
  EXPECT_EQ(stored.hearings[0].result, "отложено");
  EXPECT_EQ(stored.hearings[1].note, std::nullopt);

  // The input's file categories are not stored; the common ones come from nowhere else.
  EXPECT_EQ(stored.file_categories, (std::vector<std::string>{"Процессуальные", "Документы клиента",
                                                              "Доказательства", "Переписка", "Решения"}));
  // What creation returns must equal a separate read, including the order of the lists.
  EXPECT_EQ(ok(cases::get(conn, stored.id)), stored);
}

TEST(Cases, ScalarFieldsReadBackExactlyAsStored) {
  auto conn = fresh();
  Case in = sample_case();
  in.lower_court = "  Районный ";
  in.lower_judge = "Сидоров";
  in.lower_number = "2-1/2025";
  // An empty text and a null are different values here, and each must come back as it was sent.
  in.opponent = "";
  in.opponent_lawyer = std::nullopt;
  in.deadline = "2026-06-01";
  in.deadline_note = " срок ";
  in.status = "любой текст";
  in.id = 1234;
  const Case stored = ok(cases::create_full(conn, in));
  // Only the id and the file categories may differ from the input, so just these two are copied
  // from the stored case. The client text is empty, which means no card is linked and the client
  // fields stay as sent too.
  Case expected = in;
  expected.id = stored.id;
  expected.file_categories = stored.file_categories;
  EXPECT_EQ(stored, expected);
  EXPECT_NE(stored.id, 1234);
}

TEST(Cases, GetOfAMissingOrDeletedCaseIsTheNoRowError) {
  auto conn = fresh();
  EXPECT_EQ(cases::get(conn, 42).error().display(), kNoRows);
  const auto id = ok(cases::create_full(conn, sample_case())).id;
  ok(cases::remove(conn, id));
  EXPECT_EQ(cases::get(conn, id).error().display(), kNoRows);
  // Removal is idempotent, while reading the same id is an error.
  ok(cases::remove(conn, id));  // again: no effect, no error
}

TEST(Cases, ListFullIsNewestCreatedFirstThenHigherId) {
  auto conn = fresh();
  EXPECT_TRUE(ok(cases::list_full(conn)).empty());
  auto make = [&](const std::string& created) {
    Case c = sample_case();
    c.created = created;
    return ok(cases::create_full(conn, c)).id;
  };
  // The first and the third case share a creation date, so their order rests on the id: the later
  // one is listed before the earlier one. The second case has the newest date and leads the list.
  const auto a = make("2026-01-01");
  const auto b = make("2026-02-01");
  const auto c = make("2026-01-01");
  auto listed = ok(cases::list_full(conn));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, b);
  EXPECT_EQ(listed[1].id, c);
  EXPECT_EQ(listed[2].id, a);
  EXPECT_EQ(listed[0].file_categories.size(), 5u);  // hydrated
}

// The list reads each list table once for all cases; every case must come out as its own
// read gives it. Rows are inserted out of order with ties in every list's order, and two
// case types with their own and hidden categories (names that differ only in case too).
TEST(Cases, ListFullGivesEachCaseAsItsOwnReadDoes) {
  auto conn = fresh();
  std::vector<std::int64_t> ids;
  // The lists are emptied so that the rows inserted below are the only ones. The civil type
  // appears twice, which lets two cases of one type hide different categories.
  for (const char* type : {"Гражданское", "Уголовное", "Гражданское", "Трудовое"}) {
    Case c = sample_case();
    c.type = type;
    c.documents.clear();
    c.reminders.clear();
    c.events.clear();
    c.hearings.clear();
    ids.push_back(ok(cases::create_full(conn, c)).id);
  }
  // Each statement uses both ?1 and ?2, two neighbouring cases, so rows of different cases are
  // mixed inside one insert. No value may contain a semicolon, because the loop below cuts the
  // text there.
  const std::string lists =
      "INSERT INTO documents (case_id, name, type, size, uploaded, category, path) VALUES "
      "(?2, 'б', 'pdf', '1', '01.01.2026', '', NULL), (?1, 'а', 'pdf', '1', '01.01.2026', 'X', '/a'), "
      "(?2, 'в', 'pdf', '1', '01.01.2026', '', NULL);"
      "INSERT INTO reminders (case_id, title, date, time, priority) VALUES "
      "(?1, 'r1', '2026-03-01', '10:00', 'low'), (?2, 'r2', '2026-03-01', '', 'low'), "
      "(?1, 'r3', '2026-02-01', '10:00', 'low'), (?1, 'r4', '2026-03-01', '10:00', 'high');"
      "INSERT INTO events (case_id, type, title, date, time, description) VALUES "
      "(?1, 'note', 'e1', '2026-01-01', '', ''), (?2, 'note', 'e2', '2026-01-02', '', ''), "
      "(?1, 'note', 'e3', '2026-01-01', '', ''), (?1, 'note', 'e4', '2026-05-01', '', '');"
      "INSERT INTO hearings (case_id, date, time, location, note, result) VALUES "
      "(?2, '2026-06-01', '10:00', 'a', NULL, ''), (?1, '2026-06-01', '10:00', 'b', NULL, ''), "
      "(?1, '2026-06-01', '10:00', 'c', 'n', ''), (?1, '2026-04-01', NULL, 'd', NULL, '');"
      "INSERT INTO case_hidden_file_categories (case_id, name) VALUES (?1, 'Акты'), (?2, 'Экспертизы');";
  // These categories belong to a case type, while the hidden names belong to a single case. A case
  // may also hide a name its type does not have, as the second one does with "Акты".
  ok(conn.exec("INSERT INTO file_categories (case_type, name) VALUES ('Гражданское', 'docs'), "
               "('Гражданское', 'Docs'), ('Гражданское', 'Акты'), ('Уголовное', 'Экспертизы')"));
  // Four cases give the pairs (0,1), (1,2) and (2,3), so the middle cases receive rows both as ?1
  // and as ?2.
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    for (std::size_t start = 0; start < lists.size();) {
      // The text must end in a semicolon. Without it find would return npos, end + 1 would wrap to
      // 0, and the loop would start over without end.
      const std::size_t end = lists.find(';', start);
      ok(db::execute(conn, lists.substr(start, end - start), ids[i], ids[i + 1]));
      start = end + 1;
    }
  }
  // Rows of every list whose case is gone (an old file written with the keys off) are passed over.
  ok(conn.exec("PRAGMA foreign_keys = OFF;"
               "INSERT INTO documents (case_id, name, type, size, uploaded, category) VALUES (0, 'x', '', '', '', '');"
               "INSERT INTO reminders (case_id, title, date, time, priority) VALUES (0, 'x', '', '', '');"
               "INSERT INTO events (case_id, type, title, date) VALUES (0, 'note', 'x', '');"
               "INSERT INTO hearings (case_id, date, location, result) VALUES (0, '', '', '');"
               "PRAGMA foreign_keys = ON"));
  auto listed = ok(cases::list_full(conn));
  ASSERT_EQ(listed.size(), ids.size());
  // The single read is the yardstick: contents and order of every list have to match it, even
  // where rows tie.
  for (const auto& c : listed) EXPECT_EQ(c, ok(cases::get(conn, c.id))) << c.id;
  // Makes sure the comparison above did not pass merely because the lists were empty.
  EXPECT_GT(listed.front().documents.size() + listed.back().hearings.size(), 0u);
}

TEST(Cases, CreateLinksByTextOrLeavesABlankClientUnlinked) {
  auto conn = fresh();
  const auto ivanov = add_card(conn, "Иванов Иван", "+7 900 000");
  const auto petrov = add_card(conn, "Петров Пётр");

  // A text of blanks names nobody. The case stays without a card, and both texts are stored
  // untrimmed.
  Case blank = ok(cases::create_full(conn, sample_case("   ", " +7 1 ")));
  EXPECT_EQ(blank.client_id, std::nullopt);
  EXPECT_EQ(blank.client, "   ");
  EXPECT_EQ(blank.client_phone, " +7 1 ");

  // Letter case, runs of blanks and the final period do not matter for the match. Once linked, the
  // case shows the card's name and phone, and the typed +7 555 is dropped.
  Case by_norm = ok(cases::create_full(conn, sample_case("  иванов   ИВАН. ", "+7 555")));
  EXPECT_EQ(by_norm.client_id, ivanov);
  EXPECT_EQ(by_norm.client, "Иванов Иван");
  EXPECT_EQ(by_norm.client_phone, "+7 900 000");

  // The card has no phone, so the case shows a dash. The typed number is not added to the card.
  Case no_phone = ok(cases::create_full(conn, sample_case("Петров Пётр", "+7 1")));
  EXPECT_EQ(no_phone.client_id, petrov);
  EXPECT_EQ(no_phone.client_phone, "—");

  // No card has this name, so one is made. A dash typed as the phone means no phone: the card
  // stores an empty text and the case shows the dash.
  Case fresh_card = ok(cases::create_full(conn, sample_case("Сидорова Анна", "—")));
  ASSERT_TRUE(fresh_card.client_id.has_value());
  auto card = ok(repository::clients::get(conn, *fresh_card.client_id));
  EXPECT_EQ(card.name, "Сидорова Анна");
  EXPECT_EQ(card.phone, "");
  EXPECT_EQ(fresh_card.client_phone, "—");
}

TEST(Cases, AClientIdThatNamesNoCardWritesNothing) {
  auto conn = fresh();
  Case in = sample_case("Иванов");
  in.client_id = 99;
  // The bad id is reported as a missing row, and the counts below show that neither the case nor a
  // card for the typed name was left behind.
  EXPECT_EQ(cases::create_full(conn, in).error().display(), kNoRows);
  EXPECT_EQ(count_rows(conn, "cases"), 0);
  EXPECT_EQ(count_rows(conn, "clients"), 0);

  const auto id = ok(cases::create_full(conn, sample_case("   "))).id;
  // The same unknown id sent through an update: the stored client text must stay as it was.
  auto input = cases::input_of(in);
  EXPECT_EQ(cases::update(conn, id, input).error().display(), kNoRows);
  EXPECT_EQ(ok(cases::get(conn, id)).client, "   ");
  EXPECT_EQ(count_rows(conn, "clients"), 0);
}

TEST(Cases, UpdateRelinkRule) {
  auto conn = fresh();
  const auto ivanov = add_card(conn, "Иванов Иван", "+7 900");

  // Unlinked, text unchanged (blanks around it do not count): stays unlinked, phone as sent.
  const auto id = ok(cases::create_full(conn, sample_case("  ", ""))).id;
  // Written by SQL because creating a case with this text would link it to a card, and the test
  // needs a case that has a name but no link.
  ok(db::execute(conn, "UPDATE cases SET client = 'Кто-то\t' WHERE id = ?1", id));
  auto input = cases::input_of(sample_case("Кто-то\t", "тел. 123"));
  Case same = ok(cases::update(conn, id, input));
  EXPECT_EQ(same.client_id, std::nullopt);
  EXPECT_EQ(same.client, "Кто-то\t");
  EXPECT_EQ(same.client_phone, "тел. 123");

  // Changed text: linked, here to a new card.
  input.client = "Кто-то другой";
  // The phone sent with the earlier update is still in the input, so the new card takes it and the
  // case shows it.
  Case linked = ok(cases::update(conn, id, input));
  ASSERT_TRUE(linked.client_id.has_value());
  EXPECT_NE(*linked.client_id, ivanov);
  EXPECT_EQ(linked.client_phone, "тел. 123");

  // A given client id wins over typed texts, which are dropped.
  input.client_id = ivanov;
  input.client = "   ";
  input.client_phone = "+7 000";
  Case on_card = ok(cases::update(conn, id, input));
  EXPECT_EQ(on_card.client_id, ivanov);
  EXPECT_EQ(on_card.client, "Иванов Иван");
  EXPECT_EQ(on_card.client_phone, "+7 900");

  // Linked, sent without id and with a blank text: unlinked, texts stored as sent.
  input.client_id.reset();
  input.client = " ";
  input.client_phone = "+7 000";
  Case unlinked = ok(cases::update(conn, id, input));
  EXPECT_EQ(unlinked.client_id, std::nullopt);
  EXPECT_EQ(unlinked.client, " ");
  EXPECT_EQ(unlinked.client_phone, "+7 000");

  // An unknown case is an error here, unlike in the single-column setters, which ignore it.
  EXPECT_EQ(cases::update(conn, 999, input).error().display(), kNoRows);
}

TEST(Cases, UpdateRewritesScalarsAndLeavesTheLists) {
  auto conn = fresh();
  const Case stored = ok(cases::create_full(conn, with_lists()));
  Case edited = with_lists();
  edited.title = "Новое";
  edited.opponent = "ООО «Ромашка»";
  edited.deadline = std::nullopt;
  // The edited copy lacks the reminders and one document. If an update wrote lists, those rows
  // would vanish from the stored case.
  edited.reminders.clear();
  edited.documents.pop_back();
  const Case after = ok(cases::update(conn, stored.id, cases::input_of(edited)));
  EXPECT_EQ(after.title, "Новое");
  EXPECT_EQ(after.opponent, "ООО «Ромашка»");
  EXPECT_EQ(after.documents, stored.documents);
  EXPECT_EQ(after.reminders, stored.reminders);
  EXPECT_EQ(after.events, stored.events);
  EXPECT_EQ(after.hearings, stored.hearings);
  EXPECT_EQ(after.file_categories, stored.file_categories);
}

TEST(Cases, DeleteTakesEverythingHungOnTheCaseAndKeepsTheCard) {
  auto conn = fresh();
  // The first case makes the card and the second finds it by name, so both hang on one card.
  const Case gone = ok(cases::create_full(conn, sample_case("Иванов Иван")));
  const Case kept = ok(cases::create_full(conn, sample_case("Иванов Иван")));
  seed_dependents(conn, gone.id);
  seed_dependents(conn, kept.id);
  ok(cases::remove(conn, gone.id));
  for (const auto& table : dependent_tables()) {
    EXPECT_EQ(rows_of(conn, table, gone.id), 0) << table;
    // Exactly one row per table holds only because creating these cases stores no list rows
    // itself, so the seeded row is the only one.
    EXPECT_EQ(rows_of(conn, table, kept.id), 1) << table;
  }
  EXPECT_EQ(ok(repository::clients::get(conn, *gone.client_id)).name, "Иванов Иван");
  ok(cases::remove(conn, kept.id));
  // The card outlives even its last case, and the count of 1 also shows that the second case made
  // no card of its own.
  EXPECT_EQ(count_rows(conn, "clients"), 1);
}

TEST(Cases, SettersWriteOneColumnAndIgnoreUnknownIds) {
  using Setter = std::expected<void, db::DbError> (*)(db::Connection&, std::int64_t, std::string_view);
  struct Row {
    Setter set;
    std::string column;
  };
  // Each setter is paired with the column it must write. The value written contains the column's
  // name, so a setter that wrote to a neighbouring column would be caught.
  const std::vector<Row> rows = {{cases::set_number, "number"},           {cases::set_status, "status"},
                                 {cases::set_created, "created"},         {cases::set_court, "court"},
                                 {cases::set_judge, "judge"},             {cases::set_lower_court, "lower_court"},
                                 {cases::set_lower_judge, "lower_judge"}, {cases::set_lower_number, "lower_number"}};
  auto conn = fresh();
  const Case before = ok(cases::create_full(conn, sample_case("Иванов")));
  for (const auto& row : rows) {
    // The leading blank must survive, since setters store the text as given.
    ok(row.set(conn, before.id, " значение " + row.column));
    EXPECT_EQ(text(conn, "SELECT " + row.column + " FROM cases WHERE id = ?1", before.id), " значение " + row.column);
    // An unknown id gives no error, and the row count at the end shows that it adds no case
    // either.
    ok(row.set(conn, 999, "x"));
  }
  // Writing single columns does not disturb the link to the client card.
  EXPECT_EQ(ok(cases::get(conn, before.id)).client_id, before.client_id);
  EXPECT_EQ(count_rows(conn, "cases"), 1);
}

}  // namespace
}  // namespace dumvel::records_test
