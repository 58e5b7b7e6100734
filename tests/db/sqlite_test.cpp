/*
 * Checks the SQLite wrapper against in-memory databases: values bound and read back by type,
 * engine failures turned into DbError, the one-row helpers, and reuse of prepared statements.
 * SqliteLayer tests start from a fresh connection whose only row is the parent with id 1, so the
 * kids rows they insert must refer to it. Calls expected to succeed go through ok(); failure cases
 * keep the result and inspect error().
 */
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "db_test_util.hpp"

namespace dumvel::db {
namespace {

using testing::ok;

struct SqliteLayer : ::testing::Test {
  Connection conn = ok(Connection::open_memory());
  void SetUp() override {
    ok(conn.exec("PRAGMA foreign_keys = ON;"
                 "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                 "CREATE TABLE kids (id INTEGER PRIMARY KEY, parent INTEGER NOT NULL REFERENCES parents(id),"
                 " n INTEGER, r REAL, t TEXT, b BLOB, flag INTEGER);"
                 "INSERT INTO parents (id) VALUES (1);"));
  }
};

TEST_F(SqliteLayer, BindsAndReadsEveryKind) {
  std::optional<std::string> none;
  Bytes blob{0, 1, 2, 255};
  // 1 << 40 does not fit in 32 bits, so a bind or read that narrowed it would show. The blob holds
  // a zero byte in front, which would cut it short if it were handled as a C string.
  auto changed = execute(conn, "INSERT INTO kids (parent, n, r, t, b, flag) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", 1,
                         std::int64_t{1} << 40, 2.5, std::string("привет"), blob, true);
  EXPECT_EQ(ok(std::move(changed)), 1);
  // An empty optional and nullptr must both arrive as NULL; n is left out of the column list and
  // so is NULL as well.
  ok(execute(conn, "INSERT INTO kids (parent, t, b) VALUES (1, ?1, ?2)", none, nullptr));

  struct Kid {
    std::optional<std::int64_t> n;
    double r;
    std::optional<std::string> t;
    std::optional<Bytes> b;
    bool flag;
  };
  auto kids = ok(query_all(conn, "SELECT n, r, t, b, flag FROM kids ORDER BY id", [](const Statement& s) {
    // Result columns count from 0, while the ?1 style parameters count from 1.
    return Kid{s.optional_int64(0), s.real(1), s.optional_text(2), s.optional_blob(3), s.boolean(4)};
  }));
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].n, std::int64_t{1} << 40);
  EXPECT_EQ(kids[0].r, 2.5);
  EXPECT_EQ(kids[0].t, "привет");
  EXPECT_EQ(kids[0].b, blob);
  EXPECT_TRUE(kids[0].flag);
  EXPECT_EQ(kids[1].n, std::nullopt);
  EXPECT_EQ(kids[1].t, std::nullopt);
  EXPECT_EQ(kids[1].b, std::nullopt);
}

TEST_F(SqliteLayer, EngineErrorsCarryTheEngineText) {
  auto orphan = execute(conn, "INSERT INTO kids (parent) VALUES (?1)", 42);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "sqlite error: FOREIGN KEY constraint failed");

  // Column names are resolved while preparing, so this fails before any step.
  auto bad = conn.prepare("SELECT nope FROM kids");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "sqlite error: no such column: nope");

  // A bind past the last parameter is answered by the step.
  auto range = execute(conn, "SELECT ?1", 1, 2);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().kind, DbErrorKind::Sqlite);
  // inner is the engine's text alone; display() is what adds the "sqlite error: " prefix.
  EXPECT_EQ(range.error().inner, "column index out of range");
}

TEST_F(SqliteLayer, OneRowHelpers) {
  auto none = query_row(conn, "SELECT id FROM kids WHERE id = ?1", [](const Statement& s) { return s.int64(0); }, 7);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
  EXPECT_EQ(none.error().display(), "sqlite error: Query returned no rows");

  // The same kind of miss as above, but here it is a success holding nullopt instead of an error.
  auto maybe = ok(query_optional(conn, "SELECT id FROM parents WHERE id = ?1",
                                 [](const Statement& s) { return s.int64(0); }, 7));
  EXPECT_EQ(maybe, std::nullopt);

  // A mapper may fail on its own.
  auto refused = query_row(conn, "SELECT id FROM parents", [](const Statement&) -> std::expected<int, DbError> {
    // The mapper's own error must come through unchanged, without the "sqlite error: " prefix.
    return std::unexpected(DbError::message("нет"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "нет");
}

TEST_F(SqliteLayer, ReusedStatementsStartClean) {
  const char* insert = "INSERT INTO kids (parent, t) VALUES (1, ?1)";
  ok(execute(conn, insert, std::string("a")));
  // The cached statement comes back without the old binding: NULL, not "a".
  {
    auto stmt = ok(conn.prepare(insert));
    ok(stmt.run());
  }
  const char* select = "SELECT t FROM kids ORDER BY id";
  auto outer = ok(conn.prepare(select));
  ASSERT_TRUE(ok(outer.step()));
  // The same text prepared while the first is mid-way gets a statement of its own.
  auto inner = ok(query_all(conn, select, [](const Statement& s) { return s.optional_text(0); }));
  EXPECT_EQ(inner, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
  // Still on its first row: had both shared one statement, the inner query would have moved this
  // cursor.
  EXPECT_EQ(outer.optional_text(0), "a");
  ASSERT_TRUE(ok(outer.step()));
  EXPECT_EQ(outer.optional_text(0), std::nullopt);
}

// Statements still idle in the cache do not keep a replaced connection open.
TEST(SqliteCache, ReplacedConnectionClosesWithIdleStatements) {
  auto conn = ok(Connection::open_memory());
  ok(conn.exec("CREATE TABLE t (x)"));
  ok(execute(conn, "INSERT INTO t VALUES (?1)", 1));
  conn = ok(Connection::open_memory());
  // Table t existed only in the first database, so the failure shows that conn now reaches the
  // new, empty one.
  EXPECT_FALSE(conn.prepare("SELECT x FROM t").has_value());
}

TEST(DbErrorDisplay, EveryVariantReadsAsItsPrefixAndInnerText) {
  EXPECT_EQ(DbError::sqlite("x").display(), "sqlite error: x");
  EXPECT_EQ(DbError::migration("x").display(), "migration failed: x");
  EXPECT_EQ(DbError::crypto("x").display(), "crypto error: x");
  EXPECT_EQ(DbError::keychain("x").display(), "keychain error: x");
  EXPECT_EQ(DbError::io("x").display(), "io error: x");
  // This variant has no inner text, and message() below shows its text with no prefix.
  EXPECT_EQ(DbError::out_of_memory().display(), "out of memory while loading database");
  EXPECT_EQ(DbError::message("Дело не найдено").display(), "Дело не найдено");
}

}  // namespace
}  // namespace dumvel::db
