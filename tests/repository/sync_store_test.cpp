/*
 * Exercises the store behind the court check directly on a fresh database: sources, the proposals
 * they yield, acts, instances and the applying of a proposal to its case. A proposal needs a case
 * with a source, starts as pending and is then accepted or rejected; while it is pending, a twin
 * with the same source, kind and key is dropped. Acts and instances hang on the case instead of
 * the source and have twin rules of their own. The batch insert is checked against single inserts
 * in a second database, and the last tests apply proposals one by one and read the case back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "repository/cases.hpp"
#include "repository/events.hpp"
#include "repository/hearings.hpp"
#include "repository/sync.hpp"
#include "sync_fixture.hpp"

namespace dumvel::sync_test {
namespace {

namespace store = repository::sync;
using records_test::fresh;
using records_test::scalar;

// Keeps the order of the list, so a comparison of ids also checks the sorting.
std::vector<std::int64_t> ids_of(const std::vector<db::models::SyncProposal>& list) {
  std::vector<std::int64_t> ids;
  for (const auto& p : list) ids.push_back(p.id);
  return ids;
}

TEST(SyncSources, MissingSourceIsNoneAndListsGoByCase) {
  auto conn = fresh();
  auto first = records_test::add_case(conn, {});
  auto second = records_test::add_case(conn, {});
  auto bare = records_test::add_case(conn, {});
  // The sources are added in the reverse order of their cases, so that a list in insertion order
  // would fail below.
  add_source(conn, second);
  add_source(conn, first);

  // A case without a source is a successful read with no value, unlike a missing proposal or act,
  // which is an error.
  EXPECT_FALSE(ok(store::get_source(conn, bare)).has_value());
  auto got = ok(store::get_source(conn, first));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->case_id, first);
  // add_source names no provider, so this is the default of the column.
  EXPECT_EQ(got->provider, "gas_pravosudie");
  EXPECT_EQ(got->card_url, "https://mos-gorsud.ru/card");
  EXPECT_FALSE(got->last_sync_at.has_value());

  auto all = ok(store::list_sources(conn));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].case_id, first);
  EXPECT_EQ(all[1].case_id, second);
}

TEST(SyncSources, UnreadableColumnIsAStorageError) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  // Reads a real row but puts NULL in place of the provider, a value that map_source cannot read
  // as text. The alias keeps the column's name, which the error text must mention.
  auto mapped = db::query_row(conn,
                              "SELECT id, case_id, NULL AS provider, card_url, court_code, external_number, uid, "
                              "last_status, last_message, last_sync_at FROM case_sources WHERE id = ?1",
                              store::map_source, s.source_id);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind, db::DbErrorKind::Sqlite);
  EXPECT_NE(mapped.error().display().find("provider"), std::string::npos) << mapped.error().display();
}

TEST(SyncProposals, PendingTwinKeepsTheFirstRow) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  auto id = propose(conn, s, "judge_set", "Иванова", {{"judge", "Иванова"}}, "первое");
  ASSERT_GT(id, 0);
  // Same source, kind and key as the row above, so it is a twin although payload and summary
  // differ; 0 means that nothing was inserted.
  EXPECT_EQ(propose(conn, s, "judge_set", "Иванова", {{"judge", "Другая"}}, "второе"), 0);
  // Another kind or key is another fact.
  EXPECT_GT(propose(conn, s, "number_set", "Иванова", {{"number", "1"}}), 0);

  auto stored = ok(store::get_proposal(conn, id));
  // The pending row is not refreshed by its twin: summary and payload stay those of the first
  // call.
  EXPECT_EQ(stored.summary, "первое");
  EXPECT_EQ(stored.payload.value(), Json({{"judge", "Иванова"}}));
  EXPECT_EQ(stored.state, "pending");
  EXPECT_FALSE(stored.resolved_at.has_value());
  // The judge row and the number row; the dropped twin left nothing behind.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sync_proposals"), 2);
}

TEST(SyncProposals, PayloadIsStoredWithSortedKeys) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  // Json here is an ordered_json, which keeps keys as written: time, date, note. The sorted order
  // in the stored text therefore comes from the store and not from the JSON type.
  auto id = propose(conn, s, "hearing_add", "k", {{"time", "10:00"}, {"date", "2026-05-01"}, {"note", ""}});
  EXPECT_EQ(records_test::text(conn, "SELECT payload FROM sync_proposals WHERE id = ?1", id),
            R"({"date":"2026-05-01","note":"","time":"10:00"})");
}

TEST(SyncProposals, RejectedFactIsProposedAgainAndListsAfterThePending) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  auto old = propose(conn, s, "judge_set", "Иванова", {{"judge", "Иванова"}});
  // Set back by hand because rows inserted by one test may share a second, and then the date would
  // not decide their order.
  set_created_at(conn, old, "2026-01-01 10:00:00");
  // Once rejected, the row no longer holds its place as a pending twin, so the same kind and key
  // can be stored again below.
  ok(store::resolve_proposal(conn, old, store::kRejected));
  auto again = propose(conn, s, "judge_set", "Иванова", {{"judge", "Иванова"}});
  ASSERT_GT(again, 0);
  // Two of one run share their second: the later insert lists first.
  auto a = propose(conn, s, "number_set", "1", {{"number", "1"}});
  auto b = propose(conn, s, "court_set", "Суд", {{"court", "Суд"}});
  for (auto id : {again, a, b}) set_created_at(conn, id, "2026-02-01 10:00:00");

  auto listed = ok(store::list_proposals(conn, s.case_id));
  // The three rows of February come first, by falling id since their times are equal, and the
  // January row comes last because of its date.
  EXPECT_EQ(ids_of(listed), (std::vector<std::int64_t>{b, a, again, old}));
  EXPECT_EQ(listed.back().state, "rejected");
  EXPECT_TRUE(listed.back().resolved_at.has_value());
}

TEST(SyncProposals, ResolutionTouchesOnlyPendingRows) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  auto id = propose(conn, s, "judge_set", "x", {{"judge", "x"}});
  ok(store::resolve_proposal(conn, id, store::kAccepted));
  // The proposal is already accepted, so this call succeeds but changes nothing; the first
  // resolution stands. An id that does not exist is passed over in the same way.
  ok(store::resolve_proposal(conn, id, store::kRejected));
  ok(store::resolve_proposal(conn, 9999, store::kRejected));
  EXPECT_EQ(state_of(conn, id), "accepted");
}

TEST(SyncProposals, PayloadThatIsNotJsonReadsAsNull) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  // Written with plain SQL because insert_proposal takes a JSON value and could not store a text
  // that lacks its closing brace.
  ok(db::execute(conn,
                 "INSERT INTO sync_proposals (case_id, source_id, kind, payload) VALUES (?1, ?2, 'number_set', "
                 "'{\"number\": \"1\"')",
                 s.case_id, s.source_id));
  auto listed = ok(store::list_proposals(conn, s.case_id));
  // The damaged payload must not fail the whole list: the row is still there and its payload reads
  // as null.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].payload.value().is_null());
}

// Every column of every proposal, as text, in id order.
std::vector<std::vector<std::string>> proposal_rows(db::Connection& conn) {
  // Takes the columns that two databases filled the same way must share. The creation time is not
  // selected, since the two are filled at different moments. A NULL resolved_at becomes '-' so
  // that it can be read as text.
  return ok(db::query_all(conn,
                          "SELECT id, case_id, source_id, kind, dedup_key, summary, payload, state, "
                          "coalesce(resolved_at, '-') FROM sync_proposals ORDER BY id",
                          [](const db::Statement& row) {
                            std::vector<std::string> columns;
                            // The bound is the number of columns in the SELECT and has to change
                            // with it.
                            for (int col = 0; col < 9; ++col) columns.push_back(row.text(col));
                            return columns;
                          }));
}

// An import's run of proposals keeps, drops and stores what inserting them one by one does:
// twins held pending by the source or taken earlier in the run are dropped, a rejected twin
// or another source's does not block, and the rows get the same ids, across statements.
TEST(SyncProposals, ARunStoresWhatOneByOneStores) {
  // A database with one sourced case. Two of them are built by the same steps, so equal ids in
  // both mean equal behaviour. conn is declared first because s is made from it.
  struct Setup {
    db::Connection conn = fresh();
    Sourced s = sourced_case(conn);
  };
  // Leaves three earlier rows: a pending one that must block its twin, a rejected one that must
  // not, and a pending one of another case and source that must not either.
  auto prepare = [](Setup& at) {
    propose(at.conn, at.s, "event_add", "held", {{"title", "старое"}});
    auto rejected = propose(at.conn, at.s, "event_add", "rejected", {{"title", "отклонено"}});
    ok(store::resolve_proposal(at.conn, rejected, store::kRejected));
    auto other = sourced_case(at.conn);
    propose(at.conn, other, "event_add", "other", {{"title", "чужое"}});
  };
  Setup one, run;
  prepare(one);
  prepare(run);

  std::vector<Json> payloads;
  std::vector<std::string> kinds, keys, summaries;
  for (int i = 0; i < 300; ++i) {
    kinds.push_back(i % 3 == 0 ? "event_add" : "hearing_add");
    // Each tenth entry repeats an earlier key: i = 9 takes the key k3 of i = 3. The step back is
    // 6, a multiple of 3, so both also get the same kind and are true twins. This gives 30 twins
    // among the 300.
    keys.push_back(i % 10 == 9 ? keys[i - 6] : "k" + std::to_string(i));
    summaries.push_back("Событие " + std::to_string(i));
    // The quotation marks inside the title make sure that the batch escapes text as the single
    // insert does.
    payloads.push_back({{"type", "action"}, {"title", "Событие \"" + std::to_string(i) + "\""}, {"date", "2024-01-01"}});
  }
  // Values the store reads back otherwise than written: a broken sequence, a fraction.
  kinds.insert(kinds.end(), {"event_add", "event_add"});
  keys.insert(keys.end(), {"broken", "fraction"});
  summaries.insert(summaries.end(), {"broken", "fraction"});
  // The byte C3 opens a two-byte UTF-8 sequence, but the bracket after it cannot continue one, so
  // this title is not valid UTF-8.
  payloads.push_back({{"title", "a\xC3(b"}});
  payloads.push_back({{"share", 2.5}, {"zero", -0.0}});
  // The three keys that prepare() stored: the first has to be dropped, while the other two are to
  // be stored anew.
  for (const char* key : {"held", "rejected", "other"}) {
    kinds.push_back("event_add");
    keys.push_back(key);
    summaries.push_back(key);
    payloads.push_back({{"title", key}});
  }

  std::vector<bool> one_by_one;
  std::vector<db::models::SortedJson> texts;
  std::vector<store::NewProposal> proposals;
  // The texts are completed before the next loop takes pointers to them; a vector that grew
  // afterwards would move its elements and leave those pointers dangling.
  for (const auto& payload : payloads) texts.emplace_back(payload);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    one_by_one.push_back(ok(store::insert_proposal(one.conn, one.s.case_id, one.s.source_id, kinds[i], keys[i],
                                                   summaries[i], payloads[i])));
    proposals.push_back({kinds[i], keys[i], summaries[i], &texts[i]});
  }
  const auto stored = ok(store::insert_proposals(run.conn, run.s.case_id, run.s.source_id, proposals));
  // One flag for each proposal in the order given, true where it was stored, just as the single
  // inserts answered.
  EXPECT_EQ(stored.kept, one_by_one);
  EXPECT_EQ(proposal_rows(run.conn), proposal_rows(one.conn));
  // The kept rows as the run gives them are the rows as the store reads them.
  EXPECT_EQ(stored.rows.size(), static_cast<std::size_t>(std::count(one_by_one.begin(), one_by_one.end(), true)));
  for (const auto& row : stored.rows) {
    const auto read = ok(store::get_proposal(run.conn, row.id));
    // The batch returns its rows without the caller reading them again, so they must equal what a
    // read gives, also for the broken text and the fraction, which do not come back as written.
    EXPECT_EQ(row, read) << row.dedup_key;
  }
  // Later code may take the front row as the lowest id of the run, as the last check of this test
  // does.
  EXPECT_TRUE(std::ranges::is_sorted(stored.rows, {}, &db::models::SyncProposal::id));
  // 30 repeated keys from the loop and the one held as pending make 31 dropped, so 274 of the 305
  // proposals are stored.
  EXPECT_EQ(std::count(one_by_one.begin(), one_by_one.end(), false), 31);

  // The pending list is the whole list's pending part, in its order.
  auto pending = ok(store::list_proposals(run.conn, run.s.case_id));
  std::erase_if(pending, [](const auto& p) { return p.state != store::kPending; });
  EXPECT_EQ(ok(store::list_pending_proposals(run.conn, run.s.case_id)), pending);
  // The optional last argument limits the list to ids below it. With the first id of this run as
  // the bound, just the older pending row remains, the one stored under "held".
  std::erase_if(pending, [&](const auto& p) { return p.id >= stored.rows.front().id; });
  EXPECT_EQ(ok(store::list_pending_proposals(run.conn, run.s.case_id, stored.rows.front().id)), pending);
}

// Arrays nested to the given depth: nested(2) gives "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Stored payloads read back as nlohmann reads their text, whatever the text, held as the
// sorted writer writes that value; only one nested past the bound of every JSON text is
// refused.
TEST(SyncProposals, PayloadReadsAsItsTextParses) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  // Number limits, a repeated key, escapes, a depth on either side of the bound, and texts that
  // are cut off, empty or not JSON at all.
  const std::vector<std::string> texts = {
      R"({"z":1,"a":{"b":[1,2.5,-0,-0.0,1e400,18446744073709551615,-9223372036854775808]}})",
      R"({"k":1,"k":2})", R"({"t":"\u0410\ud83d\ude00\n"})", R"({"big":123456789012345678901234567890})",
      nested(256), nested(257), "{\"a\":", "not json", "", "null", R"("текст")"};
  for (const auto& text : texts) {
    // The rows have the same kind and name no key, so as pending ones they would be the same fact
    // several times over; stored as accepted they are not twins of each other.
    ok(db::execute(conn, "INSERT INTO sync_proposals (case_id, source_id, kind, payload, state) "
                         "VALUES (?1, ?2, 'number_set', ?3, 'accepted')",
                   s.case_id, s.source_id, text));
    const auto read = store::get_proposal(conn, conn.last_insert_rowid());
    // 256 levels are still read and 257 are refused. This is an error and not a null payload, so
    // the loop leaves before the comparison with nlohmann, which has no such bound.
    if (text == nested(257)) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "сохранённые данные повреждены: JSON вложен глубже 256 уровней");
      continue;
    }
    ASSERT_TRUE(read) << text << ": " << read.error().display();
    // With exceptions turned off, a text that does not parse gives a discarded value. The store
    // shows such a payload as null, so the expectation is changed to match.
    auto expected = Json::parse(text, nullptr, false);
    if (expected.is_discarded()) expected = nullptr;
    // Both sides go through the sorted writer, so the order of keys in the stored text does not
    // matter.
    EXPECT_EQ(read->payload.text(), db::models::SortedJson(expected).text()) << text;
  }
}

TEST(SyncProposals, MissingProposalIsTheNoRowError) {
  auto conn = fresh();
  auto missing = store::get_proposal(conn, 42);
  ASSERT_FALSE(missing);
  // get_proposal promises a row, so an unknown id is an error with this text and not an empty
  // value.
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
}

TEST(SyncStore, DetachingDropsProposalsOfEveryStateButKeepsActsAndInstances) {
  auto conn = fresh();
  auto s = sourced_case(conn);
  // One accepted and one pending proposal, so that both a settled and an open row are there when
  // the source goes.
  auto done = propose(conn, s, "judge_set", "a", {{"judge", "a"}});
  ok(store::resolve_proposal(conn, done, store::kAccepted));
  propose(conn, s, "judge_set", "b", {{"judge", "b"}});
  ok(store::insert_act(conn, s.case_id, "2026-01-01", "Решение", "https://x/act", true));
  ok(store::upsert_instance(conn, s.case_id, {0, "Первая инстанция", "77RS", "Суд", "2-1/2026", "", "", ""}));

  // Deletes nothing but the source row, so the proposals that are gone afterwards were removed by
  // their tie to it in the database. The act and the instance were stored with the case id alone
  // and stay.
  ok(db::execute(conn, "DELETE FROM case_sources WHERE case_id = ?1", s.case_id));
  EXPECT_TRUE(ok(store::list_proposals(conn, s.case_id)).empty());
  EXPECT_EQ(ok(store::list_acts(conn, s.case_id)).size(), 1u);
  EXPECT_EQ(ok(store::list_instances(conn, s.case_id)).size(), 1u);
}

TEST(SyncActs, AddressDecidesTwinsPerCase) {
  auto conn = fresh();
  auto one = records_test::add_case(conn, {});
  auto other = records_test::add_case(conn, {});
  EXPECT_TRUE(ok(store::insert_act(conn, one, "2026-03-01", "Определение", "", false)));
  // An empty address identifies nothing, so two acts that are equal in each value given here are
  // both stored.
  EXPECT_TRUE(ok(store::insert_act(conn, one, "2026-03-01", "Определение", "", false)));
  EXPECT_TRUE(ok(store::insert_act(conn, one, "2026-04-10", "Решение", "https://x/act/1", true)));
  ok(db::execute(conn, "UPDATE judicial_acts SET note = 'моё' WHERE url = 'https://x/act/1'"));
  // The address is known for this case, so a new date and title do not matter: the answer is false
  // and the stored act keeps its values. The note set on the line before shows that the row was
  // not rewritten.
  EXPECT_FALSE(ok(store::insert_act(conn, one, "2026-04-11", "Другое", "https://x/act/1", false)));
  // The same address under another case is not a twin.
  EXPECT_TRUE(ok(store::insert_act(conn, other, "2026-04-10", "Решение", "https://x/act/1", true)));

  auto acts = ok(store::list_acts(conn, one));
  // Two acts without an address and one with it. The April act lists first because it has the
  // newest date.
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[0].title, "Решение");
  EXPECT_EQ(acts[0].date, "2026-04-10");
  EXPECT_TRUE(acts[0].from_court);
  EXPECT_EQ(acts[0].note, "моё");
  EXPECT_EQ(ok(store::get_act(conn, acts[0].id)), acts[0]);
  EXPECT_FALSE(store::get_act(conn, 9999));
}

TEST(SyncActs, NewestDateFirstUndatedLast) {
  auto conn = fresh();
  auto c = records_test::add_case(conn, {});
  ok(store::insert_act(conn, c, "2026-03-01", "март", "", false));
  // Inserted between the dated ones so that neither insertion order nor its reverse gives the
  // expected list.
  ok(store::insert_act(conn, c, "", "без даты", "", false));
  ok(store::insert_act(conn, c, "2026-04-10", "апрель", "", false));
  std::vector<std::string> titles;
  for (const auto& a : ok(store::list_acts(conn, c))) titles.push_back(a.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"апрель", "март", "без даты"}));
}

TEST(SyncInstances, CourtAndNumberUpdateInPlaceOtherwiseInsert) {
  auto conn = fresh();
  auto c = records_test::add_case(conn, {});
  // The leading 0 stands where the id goes; the row's real id is given by the table and read back
  // below.
  ok(store::upsert_instance(conn, c, {0, "Апелляция", "77OS", "Мосгорсуд", "33-1/2026", "2026-02-01", "", ""}));
  auto first = ok(store::list_instances(conn, c)).at(0);
  // Court code 77OS and number 33-1/2026 match the first call, so label, court name, date, result
  // and address replace the old values in that row.
  ok(store::upsert_instance(conn, c,
                            {0, "Апелляционная инстанция", "77OS", "Московский городской суд", "33-1/2026",
                             "2026-03-01", "Оставлено без изменения", "https://x/r"}));
  // Without a number the court code alone does not identify an instance, so this call and the
  // identical one after it each insert a row.
  ok(store::upsert_instance(conn, c, {0, "Кассация", "77OS", "Суд", "", "2026-01-01", "", ""}));
  ok(store::upsert_instance(conn, c, {0, "Кассация", "77OS", "Суд", "", "2026-01-01", "", ""}));

  auto list = ok(store::list_instances(conn, c));
  // One updated row and two without a number. The updated one leads the list by its date,
  // 2026-03-01 against 2026-01-01.
  ASSERT_EQ(list.size(), 3u);
  // The id is unchanged, so the row was updated where it stood rather than deleted and inserted
  // again.
  EXPECT_EQ(list[0].id, first.id);
  EXPECT_EQ(list[0], (db::models::CaseInstance{first.id, "Апелляционная инстанция", "77OS", "Московский городской суд",
                                               "33-1/2026", "2026-03-01", "Оставлено без изменения", "https://x/r"}));
  EXPECT_EQ(list[1].instance_number, "");
  EXPECT_GT(list[1].id, list[2].id);  // same date: the later row first
}

// --- applying one proposal -------------------------------------------------------------

class ApplyProposal : public ::testing::Test {
 protected:
  db::Connection conn = fresh();
  Sourced s = sourced_case(conn);

  void SetUp() override {
    // The columns start with known values, so a test can tell a field that was cleared or
    // overwritten from one that was left alone.
    ok(db::execute(conn,
                   "UPDATE cases SET number = '2-1/2026', judge = 'Петров', court = 'Суд', lower_judge = 'Старый' "
                   "WHERE id = ?1",
                   s.case_id));
  }

  std::expected<void, db::DbError> apply(const std::string& kind, const Json& payload) {
    // A new key for each call keeps the proposals from being twins. Otherwise a second one of the
    // same kind, while the first is still pending, would be dropped, and propose would answer 0,
    // which is no id to read back.
    static int key = 0;
    auto id = propose(conn, s, kind, std::to_string(++key), payload);
    // Noted before the proposal is applied, so that state() also works after a failure.
    last_ = id;
    return store::apply_proposal(conn, ok(store::get_proposal(conn, id)));
  }
  db::models::Case stored() { return ok(repository::cases::get(conn, s.case_id)); }
  std::string state() { return state_of(conn, last_); }

  std::int64_t last_ = 0;
};

TEST_F(ApplyProposal, RequiredValueMissingFailsAndStaysPending) {
  struct Row {
    std::string kind;
    Json payload;
    std::string error;
  };
  // A required text that is absent, empty, of another type or in a null payload gives the same
  // error. A hearing id has to be a positive whole number, so 0, -3, 1.5 and the text "1" are
  // refused. The row with id 1 has no result and the case has no hearing, yet the error is about
  // the result.
  const std::vector<Row> rows = {
      {"number_set", Json::object(), store::kEmptyNumber},
      {"number_set", {{"number", ""}}, store::kEmptyNumber},
      {"number_set", {{"number", 7}}, store::kEmptyNumber},
      {"number_set", nullptr, store::kEmptyNumber},
      {"created_set", Json::object(), store::kEmptyCreated},
      {"court_set", {{"court", ""}}, store::kEmptyCourt},
      {"status_change", {{"status", ""}}, store::kEmptyStatus},
      {"hearing_update", {{"hearing_id", 0}, {"result", "Отложено"}}, store::kBadHearingId},
      {"hearing_update", {{"hearing_id", -3}, {"result", "Отложено"}}, store::kBadHearingId},
      {"hearing_update", {{"hearing_id", 1.5}, {"result", "Отложено"}}, store::kBadHearingId},
      {"hearing_update", {{"hearing_id", "1"}, {"result", "Отложено"}}, store::kBadHearingId},
      {"hearing_update", {{"hearing_id", 1}}, store::kEmptyResult},
      {"no_such_kind", Json::object(), "unknown proposal kind: no_such_kind"},
  };
  // Compared after the loop with the case as it is then: a refused proposal must leave no partial
  // change behind.
  const auto before = stored();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.payload.dump());
    auto done = apply(row.kind, row.payload);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), row.error);
    // A failed proposal is not used up and can still be resolved later.
    EXPECT_EQ(state(), "pending");
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(ApplyProposal, CaseFieldsAreSetAndTheProposalAccepted) {
  ASSERT_TRUE(apply("number_set", {{"number", "2-15/2026"}}));
  EXPECT_EQ(state(), "accepted");
  // Accepting records the time of the decision along with the state.
  EXPECT_TRUE(ok(store::get_proposal(conn, last_)).resolved_at.has_value());
  ASSERT_TRUE(apply("created_set", {{"created", "2026-01-15"}}));
  ASSERT_TRUE(apply("court_set", {{"court", "Мещанский районный суд"}}));
  ASSERT_TRUE(apply("status_change", {{"status", "closed"}}));
  // One proposal covers three columns. Only the court has a value here, so the other two must be
  // passed over.
  ASSERT_TRUE(apply("lower_instance_set", {{"lower_court", "Тверской суд"}, {"lower_judge", ""}, {"lower_number", ""}}));
  auto c = stored();
  EXPECT_EQ(c.number, "2-15/2026");
  EXPECT_EQ(c.created, "2026-01-15");
  EXPECT_EQ(c.court, "Мещанский районный суд");
  EXPECT_EQ(c.status, "closed");
  EXPECT_EQ(c.lower_court, "Тверской суд");
  EXPECT_EQ(c.lower_judge, "Старый");  // an empty piece leaves its column alone
  EXPECT_EQ(c.lower_number, "");
}

TEST_F(ApplyProposal, JudgeWithoutValueClearsTheJudge) {
  // Unlike number, court or status, a judge is not a required value: with nothing in the payload
  // the stored "Петров" is removed and the proposal is accepted.
  ASSERT_TRUE(apply("judge_set", Json::object()));
  EXPECT_EQ(stored().judge, "");
  EXPECT_EQ(state(), "accepted");
}

TEST_F(ApplyProposal, HearingsAreAddedAndGivenResults) {
  // The payload has no time, and the hearing must then show none at all instead of an empty text.
  ASSERT_TRUE(apply("hearing_add", {{"date", "2026-05-01"}, {"location", "Зал № 5"}, {"note", "Беседа"}}));
  auto hearings = stored().hearings;
  ASSERT_EQ(hearings.size(), 1u);
  EXPECT_EQ(hearings[0].date, "2026-05-01");
  EXPECT_FALSE(hearings[0].time.has_value());
  EXPECT_EQ(hearings[0].location, "Зал № 5");
  EXPECT_EQ(hearings[0].note, "Беседа");
  EXPECT_EQ(hearings[0].result, "");

  // The id is taken from the stored hearing, since the proposal names the row it updates by that
  // id.
  ASSERT_TRUE(apply("hearing_update", {{"hearing_id", hearings[0].id}, {"result", "Отложено"}}));
  EXPECT_EQ(stored().hearings.at(0).result, "Отложено");
  // A hearing deleted since the run: nothing to write, yet the proposal is settled.
  ASSERT_TRUE(apply("hearing_update", {{"hearing_id", 9999}, {"result", "Отложено"}}));
  EXPECT_EQ(state(), "accepted");
}

TEST_F(ApplyProposal, EventsDefaultToActionWithoutDescription) {
  // Gives neither type, time nor description: the type falls back to "action" and the other two
  // stay without a value.
  ASSERT_TRUE(apply("event_add", {{"title", "Регистрация иска"}, {"date", "2026-01-15"}}));
  ASSERT_TRUE(apply("event_add", {{"type", "court"},
                                  {"title", "Заседание"},
                                  {"date", "2026-02-01"},
                                  {"time", "10:00"},
                                  {"description", "Отложено"}}));
  auto events = stored().events;
  ASSERT_EQ(events.size(), 2u);
  // Events list with the newest date first, so the one applied first, of 2026-01-15, stands at
  // index 1 behind that of 2026-02-01.
  EXPECT_EQ(events[1].type, "action");
  EXPECT_EQ(events[1].title, "Регистрация иска");
  EXPECT_FALSE(events[1].time.has_value());
  EXPECT_FALSE(events[1].description.has_value());
  EXPECT_EQ(events[0].type, "court");
  EXPECT_EQ(events[0].time, "10:00");
  EXPECT_EQ(events[0].description, "Отложено");
}

}  // namespace
}  // namespace dumvel::sync_test
