/*
 * Checks the schema at version 23 and the steps that lead to it. Most tests build an older image
 * with at_version, put rows into it, apply all migrations and query what became of the rows. The
 * rest look at a fresh database, at runs that fail and must leave the image as it was, and at an
 * image newer than the program. Rows are mostly compared as strings that SQL puts together from
 * several columns. The client link step is a setting outside the connection, so the tests that
 * replace it have a fixture that resets it.
 */
#include <gtest/gtest.h>

#include <map>

#include "db/migrations/client_link_step.hpp"
#include "db/migrations/migrations.hpp"
#include "db_test_util.hpp"

namespace dumvel::db::migrations {
namespace {

using testing::add_case;
using testing::at_version;
using testing::ok;
using testing::scalar;

// Returns the first column of each row as text. The order is the query's own, so a query that can
// give several rows needs an ORDER BY for a stable comparison.
std::vector<std::string> names(Connection& conn, const std::string& sql) {
  return ok(query_all(conn, sql, [](const Statement& s) { return s.text(0); }));
}

// "name type notnull default pk" of every column, in table order.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  return ok(query_all(conn, "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || "
                            "' ' || pk FROM pragma_table_info(?1)",
                      [](const Statement& s) { return s.text(0); }, table));
}

TEST(Schema, FreshDatabaseIsAtVersion23WithExactlyTheseObjects) {
  auto conn = testing::current();
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 23);
  // The list must match exactly, so a table that is added or dropped has to be changed here too.
  // sqlite_sequence is SQLite's own table, present because some tables use AUTOINCREMENT.
  EXPECT_EQ(names(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"case_hidden_file_categories", "case_instances", "case_number_seq",
                                      "case_sources", "case_type_index_map", "cases", "categories", "clients",
                                      "cloud_account", "documents", "events", "file_categories", "hearings",
                                      "judicial_acts", "recording_speakers", "recordings", "reminders",
                                      "sqlite_sequence", "sync_proposals", "sync_state", "team_keys", "templates",
                                      "transcript_segments"}));
  // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text, and the
  // condition leaves them out.
  EXPECT_EQ(names(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{
                "idx_case_instances_case", "idx_case_instances_dedup", "idx_case_sources_case", "idx_cases_client",
                "idx_documents_case", "idx_events_case", "idx_file_categories_type", "idx_hearings_case",
                "idx_hidden_fc_case", "idx_judicial_acts_case", "idx_judicial_acts_dedup", "idx_recording_speakers_rec",
                "idx_recordings_case", "idx_recordings_source", "idx_reminders_case", "idx_sync_proposals_case",
                "idx_sync_proposals_dedup", "idx_sync_proposals_state", "idx_transcript_segments_rec"}));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);

  EXPECT_EQ(names(conn, "SELECT case_type || '=' || index_code FROM case_type_index_map ORDER BY id"),
            (std::vector<std::string>{"Гражданское=2", "Уголовное=1", "Административное=2а", "Арбитражное=2",
                                      "Трудовое=2", "Наследственное=2"}));
  // The row reads "1 0": the id, a space and the version number 0. A text column with content
  // would lengthen the string, and a NULL in one of them would turn all of it into NULL.
  EXPECT_EQ(names(conn, "SELECT id || ' ' || server_url || email || token || refresh_token || last_synced_version "
                        "|| last_synced_at || last_synced_digest FROM cloud_account"),
            std::vector<std::string>{"1 0"});
  EXPECT_EQ(names(conn, "SELECT id || ' ' || local_changes || changed_since || origin_device FROM sync_state"),
            std::vector<std::string>{"1 0"});
  EXPECT_EQ(names(conn, "SELECT id || ' [' || blob || ']' FROM team_keys"), std::vector<std::string>{"1 []"});
}

TEST(Schema, ColumnsStandInTheirOrderWithTheirConstraints) {
  auto conn = testing::current();
  // Each entry has the form that columns() builds. The vectors are compared by position, so a
  // column in the wrong place fails just like one with a wrong type or default.
  std::map<std::string, std::vector<std::string>> expected = {
      {"clients",
       {"id INTEGER 0 - 1", "name TEXT 1 - 0", "phone TEXT 1 '' 0", "note TEXT 0 - 0", "kind TEXT 1 'person' 0",
        "email TEXT 1 '' 0", "address TEXT 1 '' 0", "passport TEXT 1 '' 0", "inn TEXT 1 '' 0"}},
      {"cases",
       {"id INTEGER 0 - 1", "number TEXT 1 - 0", "client TEXT 1 - 0", "client_phone TEXT 1 '' 0", "type TEXT 1 - 0",
        "title TEXT 1 - 0", "status TEXT 1 'active' 0", "court TEXT 1 '' 0", "judge TEXT 1 '' 0",
        "opponent TEXT 0 - 0", "opponent_lawyer TEXT 0 - 0", "deadline TEXT 0 - 0", "deadline_note TEXT 0 - 0",
        "priority TEXT 1 'medium' 0", "created TEXT 1 - 0", "fee TEXT 1 '' 0", "description TEXT 1 '' 0",
        "lower_court TEXT 1 '' 0", "lower_judge TEXT 1 '' 0", "lower_number TEXT 1 '' 0", "client_id INTEGER 0 - 0"}},
      {"reminders",
       {"id INTEGER 0 - 1", "case_id INTEGER 1 - 0", "title TEXT 1 - 0", "date TEXT 1 - 0", "done INTEGER 1 0 0",
        "priority TEXT 1 'medium' 0", "time TEXT 1 '' 0"}},
      {"hearings",
       {"id INTEGER 0 - 1", "case_id INTEGER 1 - 0", "date TEXT 1 - 0", "time TEXT 0 - 0", "location TEXT 1 '' 0",
        "note TEXT 0 - 0", "result TEXT 1 '' 0"}},
      {"judicial_acts",
       {"id INTEGER 0 - 1", "case_id INTEGER 1 - 0", "date TEXT 1 '' 0", "title TEXT 1 '' 0", "url TEXT 1 '' 0",
        "discovered_at TEXT 1 datetime('now') 0", "from_court INTEGER 1 0 0", "note TEXT 1 '' 0"}},
      {"cloud_account",
       {"id INTEGER 0 - 1", "server_url TEXT 1 '' 0", "email TEXT 1 '' 0", "token TEXT 1 '' 0",
        "last_synced_version INTEGER 1 0 0", "last_synced_at TEXT 1 '' 0", "refresh_token TEXT 1 '' 0",
        "last_synced_digest TEXT 1 '' 0"}},
      {"sync_state",
       {"id INTEGER 0 - 1", "local_changes INTEGER 1 0 0", "changed_since TEXT 1 '' 0",
        "origin_device TEXT 1 '' 0"}},
      {"recordings",
       {"id INTEGER 0 - 1", "case_id INTEGER 1 - 0", "name TEXT 1 - 0", "path TEXT 1 - 0",
        "duration_ms INTEGER 1 0 0", "recorded_at TEXT 1 '' 0", "added_at TEXT 1 '' 0", "status TEXT 1 'new' 0",
        "mode TEXT 1 'accurate' 0", "speakers_hint INTEGER 1 0 0", "dictionary TEXT 1 '' 0",
        "progress_ms INTEGER 1 0 0", "error TEXT 1 '' 0", "finished_at TEXT 1 '' 0", "source TEXT 1 '' 0"}},
      {"recording_speakers",
       {"id INTEGER 0 - 1", "recording_id INTEGER 1 - 0", "label INTEGER 1 - 0", "name TEXT 1 '' 0",
        "embedding BLOB 0 - 0"}},
  };
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns(conn, table), cols) << table;

  // The single-row tables hold row 1 only.
  for (auto table : {"cloud_account", "sync_state", "team_keys"}) {
    // A table name can't be a bound parameter, so it is put into the text. The id 2 breaks the
    // table's check that id is 1.
    auto second = conn.exec(std::string("INSERT INTO ") + table + " (id) VALUES (2)");
    ASSERT_FALSE(second) << table;
    EXPECT_EQ(second.error().inner, std::string("CHECK constraint failed: id = 1")) << table;
  }
  // A card that cases point to cannot be deleted.
  ok(conn.exec("INSERT INTO clients (name) VALUES ('Петров')"));
  std::int64_t id = add_case(conn);
  // The card inserted above is the first in a fresh database and so has id 1.
  ok(execute(conn, "UPDATE cases SET client_id = 1 WHERE id = ?1", id));
  // SQLite enforces foreign keys per connection, so this also shows that a connection made from no
  // image has them switched on.
  auto deleted = conn.exec("DELETE FROM clients WHERE id = 1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), "sqlite error: FOREIGN KEY constraint failed");
}

// Starts from each version from 0, an empty database, to 22. The count must be the distance to the
// newest version: from version 20, three steps are applied.
TEST(Migrations, OlderImagesReachVersion23) {
  for (std::int64_t from = 0; from < kLatestVersion; ++from) {
    auto conn = at_version(from);
    auto applied = MigrationSet::all().apply(conn);
    ASSERT_TRUE(applied) << from << ": " << applied.error().display();
    EXPECT_EQ(*applied, static_cast<std::size_t>(kLatestVersion - from));
    EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 23);
    // The single row must exist whatever version the image started from.
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM team_keys"), 1);
  }
}

// Each image is filled at version 15, before the migrations run, because the starting value
// depends on the rows they find. A category, a client, a template or a case makes it 1; an empty
// database or a file category alone leaves it 0.
TEST(Migrations, SyncStateStartsAtOneOnlyWhenDataWasThere) {
  struct Case {
    const char* seed;
    std::int64_t expected;
  } cases[] = {
      {"", 0},
      {"INSERT INTO categories (kind, name) VALUES ('case', 'x')", 1},
      {"INSERT INTO clients (name) VALUES ('x')", 1},
      {"INSERT INTO templates (name, file_name, content, created_at) VALUES ('t', 't.docx', x'00', 'now')", 1},
      {"INSERT INTO file_categories (case_type, name) VALUES ('x', 'y')", 0},
  };
  for (const auto& k : cases) {
    auto conn = at_version(15);
    ok(conn.exec(k.seed));
    ok(MigrationSet::all().apply(conn));
    EXPECT_EQ(scalar(conn, "SELECT local_changes FROM sync_state"), k.expected) << k.seed;
  }
  // A case needs several required columns, so it is added by the helper and not by a seed line.
  auto with_case = at_version(15);
  add_case(with_case);
  ok(MigrationSet::all().apply(with_case));
  EXPECT_EQ(scalar(with_case, "SELECT local_changes FROM sync_state"), 1);
}

// Five documents give three categories. The repeated name within one case type collapses to one
// row, the document without a category adds none, and the same name under the other case type is
// kept as a row of its own.
TEST(Migrations, FileCategoriesAreCollectedFromDocuments) {
  auto conn = at_version(1);
  std::int64_t a = add_case(conn, "Гражданское");
  std::int64_t b = add_case(conn, "Уголовное");
  // The first element names its type, which lets the others be plain braces.
  for (auto [id, category] : {std::pair{a, "Иск"}, {a, "Иск"}, {a, ""}, {b, "Иск"}, {b, "Приговор"}})
    ok(execute(conn, "INSERT INTO documents (case_id, name, category) VALUES (?1, 'd', ?2)", id, category));
  ok(MigrationSet::all().apply(conn));
  EXPECT_EQ(names(conn, "SELECT case_type || ':' || name FROM file_categories ORDER BY case_type, name"),
            (std::vector<std::string>{"Гражданское:Иск", "Уголовное:Иск", "Уголовное:Приговор"}));
}

TEST(Migrations, Version10KeepsRowsAndMakesUniquenessPartial) {
  auto conn = at_version(9);
  std::int64_t id = add_case(conn);
  // The ids are set by hand with gaps, 7 and 9 here and 4 below, so a migration that renumbered
  // the rows would show.
  ok(execute(conn, "INSERT INTO judicial_acts (id, case_id, url) VALUES (7, ?1, 'u1'), (9, ?1, '')", id));
  ok(execute(conn, "INSERT INTO case_instances (id, case_id, court_code, instance_number) VALUES (4, ?1, 'c', 'n')",
             id));
  ok(MigrationSet::all().apply(conn));
  EXPECT_EQ(names(conn, "SELECT id || url FROM judicial_acts ORDER BY id"), (std::vector<std::string>{"7u1", "9"}));
  EXPECT_EQ(scalar(conn, "SELECT id FROM case_instances"), 4);
  // Row 9 already has a blank url for this case, and a second one is accepted. Repeating 'u1' is
  // refused, so uniqueness covers filled urls alone.
  ok(execute(conn, "INSERT INTO judicial_acts (case_id, url) VALUES (?1, '')", id));
  EXPECT_FALSE(execute(conn, "INSERT INTO judicial_acts (case_id, url) VALUES (?1, 'u1')", id));
  // The same holds for instances: with a blank court code the pair may repeat, while 'c' with 'n'
  // exists as row 4 and is refused a second time.
  ok(execute(conn, "INSERT INTO case_instances (case_id, court_code, instance_number) VALUES (?1, '', 'n')", id));
  ok(execute(conn, "INSERT INTO case_instances (case_id, court_code, instance_number) VALUES (?1, '', 'n')", id));
  EXPECT_FALSE(
      execute(conn, "INSERT INTO case_instances (case_id, court_code, instance_number) VALUES (?1, 'c', 'n')", id));
  EXPECT_GT(scalar(conn, "SELECT id FROM judicial_acts ORDER BY id DESC LIMIT 1"), 9) << "autoincrement carried on";
}

// An act is marked when it has a url and its case has a source. Act 'a' meets both conditions, the
// second act has no url, and 'b' belongs to the case without a source.
TEST(Migrations, Version19MarksOnlyCourtActsOfCasesWithASource) {
  auto conn = at_version(18);
  std::int64_t followed = add_case(conn);
  std::int64_t manual = add_case(conn);
  ok(execute(conn, "INSERT INTO case_sources (case_id) VALUES (?1)", followed));
  ok(execute(conn, "INSERT INTO judicial_acts (case_id, url) VALUES (?1, 'a'), (?1, ''), (?2, 'b')", followed, manual));
  ok(MigrationSet::all().apply(conn));
  EXPECT_EQ(names(conn, "SELECT url || '=' || from_court FROM judicial_acts ORDER BY id"),
            (std::vector<std::string>{"a=1", "=0", "b=0"}));
}

TEST(Migrations, Version14DropsTheOldSignIn) {
  auto conn = at_version(13);
  // The address and e-mail must survive the migration while both tokens end up blank, so the user
  // signs in again with the account details kept.
  ok(conn.exec("UPDATE cloud_account SET server_url = 's', email = 'e', token = 'old'"));
  ok(MigrationSet::all().apply(conn));
  EXPECT_EQ(names(conn, "SELECT server_url || email || '[' || token || refresh_token || ']' FROM cloud_account"),
            std::vector<std::string>{"se[]"});
}

struct LinkStep : ::testing::Test {
  // Runs after a failed assertion too. The step installed by the test refers to a local variable
  // of that test, so it must not stay in place for the next one.
  void TearDown() override { set_client_link_step(nullptr); }
};

// The image starts at version 12 and the step fails within version 18. Versions 13 to 17 have run
// by then, and they have to be undone as well.
TEST_F(LinkStep, RunsInsideTheTransactionAndItsFailureRollsEverythingBack) {
  int calls = 0;
  set_client_link_step([&](Connection& c) -> std::expected<void, DbError> {
    ++calls;
    // The SQL part of version 18 already ran.
    if (auto r = c.exec("UPDATE cases SET client_id = NULL"); !r) return r;
    return std::unexpected(DbError::sqlite("no such table: nowhere"));
  });
  auto conn = at_version(12);
  add_case(conn);
  auto failed = MigrationSet::all().apply(conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed.error().display(), "migration failed: v18 (client_cards): sqlite error: no such table: nowhere");
  // Back at 12, not at 17: the whole run is one transaction, not one per version.
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 12);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('sync_state', 'templates')"), 1)
      << "only the templates of version 7 remain";
  // The column belongs to a later version, so finding it would mean that a change to an existing
  // table had outlived the rollback.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM pragma_table_info('cloud_account') WHERE name = 'refresh_token'"), 0);

  // With the default step back, the same connection migrates to the end, which shows that the
  // failed run left no transaction open on it.
  set_client_link_step(nullptr);
  EXPECT_TRUE(MigrationSet::all().apply(conn));
}

// The newest known version is 23. An image marked 24 gets no steps, the count is 0 and the mark is
// not lowered, and a second run changes nothing either.
TEST(Migrations, NewerVersionsLoadUntouched) {
  auto conn = testing::current();
  ok(conn.exec("PRAGMA user_version = 24"));
  EXPECT_EQ(ok(MigrationSet::all().apply(conn)), 0u);
  EXPECT_EQ(ok(MigrationSet::all().apply(conn)), 0u);
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 24);
}

TEST(Migrations, AnUnconditionalCreateFailsOnAnExistingObject) {
  auto conn = at_version(21);
  // The name is taken before version 22 creates its own team_keys. The step must report that, not
  // accept a table whose columns it does not know.
  ok(conn.exec("CREATE TABLE team_keys (id INTEGER PRIMARY KEY, blob TEXT)"));
  auto failed = MigrationSet::all().apply(conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "migration failed: v22 (team_keys): sqlite error: table team_keys already exists");
  // The failed step does not count: the image keeps the version it came with.
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 21);
}

TEST(Migrations, AllIsInAscendingOrder) {
  auto set = MigrationSet::all();
  ASSERT_EQ(set.list().size(), 23u);
  // Versions run from 1 without gaps, so a version sits at its number minus one: index 17 holds
  // version 18.
  for (std::size_t i = 0; i < set.list().size(); ++i) EXPECT_EQ(set.list()[i]->version(), std::int64_t(i + 1));
  // These names appear in the error texts, as in "v18 (client_cards)", so renaming one also
  // changes what the failure tests expect.
  EXPECT_EQ(set.list()[17]->name(), "client_cards");
  EXPECT_EQ(set.list()[21]->name(), "team_keys");
  EXPECT_EQ(set.list()[22]->name(), "vault_digest");
}

}  // namespace
}  // namespace dumvel::db::migrations
