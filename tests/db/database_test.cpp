/*
 * Takes the encrypted database through open, write, snapshot, restore and reopen in a temporary
 * directory, comparing both the rows in memory and the bytes of the sealed file. DatabaseTest owns
 * the directory and an in-memory key store that outlive a Database, so dropping the pointer and
 * calling open() again acts as a restart with the same key. RestoreTest adds an open database that
 * already holds a cloud session. Sealing uses a fresh nonce, so changed file bytes show that a
 * flush took place and equal bytes show that none did; many tests rest on this.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "db_test_util.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"

namespace dumvel::db {
namespace {

using repository::CloudAccount;
using repository::SyncState;
using testing::add_case;
using testing::file_mode;
using testing::ok;
using testing::read_all;
using testing::scalar;
using testing::TempDir;
using testing::write_all;

// Directories are listed too, so a test can state the exact contents of the data directory and
// notice any leftover.
std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct DatabaseTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<platform::CredentialStore> store = platform::memory_store();
  std::filesystem::path file() const { return dir.path() / "data" / "dumvel.db.enc"; }
  // open() unwraps the result and is for starts that must succeed; try_open() makes the same call
  // but hands the error back for inspection.
  std::shared_ptr<Database> open() { return ok(Database::open(dir.path() / "data", store, dumvel::repository::bookkeeping::hooks())); }
  std::expected<std::shared_ptr<Database>, DbError> try_open() { return Database::open(dir.path() / "data", store, dumvel::repository::bookkeeping::hooks()); }

  static SyncState state(Database& db) {
    return ok(db.read([](Connection& c) { return repository::sync_state::get(c); }));
  }
  static std::int64_t count(Database& db, const std::string& sql) {
    // The explicit return type wraps scalar()'s plain number in the expected type that read()
    // works with.
    return ok(db.read([&](Connection& c) -> std::expected<std::int64_t, DbError> { return scalar(c, sql); }));
  }
  // Gives add_case() the signature that write() takes; the id of the new row comes back through
  // the result.
  static std::expected<std::int64_t, DbError> insert_case(Connection& c) { return add_case(c); }
};

TEST_F(DatabaseTest, FirstStartMakesKeyAndFileThenReopens) {
  auto db = open();
  auto key = platform::Keychain(store, crypto::kKeyService, crypto::kKeyAccount).get();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  Bytes image = ok(db->snapshot_raw());
  // The file is the sealed image and nothing more: no header of its own, just the 28 bytes of
  // nonce and tag.
  EXPECT_EQ(read_all(file()).size(), image.size() + 28);
  EXPECT_EQ(file_mode(file()), 0600);
  EXPECT_EQ(entries(file().parent_path()), (std::set<std::string>{"dumvel.db.enc", "dumvel.db.enc.lock"}));
  EXPECT_EQ(file_mode(file().string() + ".lock"), 0600);

  ok(db->write(insert_case));
  // Dropping the only reference closes the database, so the case counted below can only have come
  // from the file.
  db.reset();
  auto again = open();
  EXPECT_EQ(count(*again, "SELECT count(*) FROM cases"), 1);
}

TEST_F(DatabaseTest, AStartWritesOnlyWhatItCreatedOrChanged) {
  open();
  Bytes first = read_all(file());
  open();
  EXPECT_EQ(read_all(file()), first) << "an up-to-date database is only read";

  // A file at an older version is migrated and written back.
  auto old_conn = testing::at_version(21);
  Bytes old = ok(serialize(old_conn));
  // This open() serves only to borrow the cipher: the old image has to be sealed with the key in
  // the store, or the next start would fail on decryption before it reached the migration.
  write_all(file(), ok(open()->crypto().encrypt(old)));
  Bytes sealed_old = read_all(file());
  auto db = open();
  EXPECT_NE(read_all(file()), sealed_old);
  db.reset();
  Bytes migrated = read_all(file());
  // The migrated file is now at the current version, so one more start must leave its bytes alone.
  open();
  EXPECT_EQ(read_all(file()), migrated);
}

// A write cut by a kill leaves its temporary file; the next open, holding the lock, removes
// those of the database and its archives and nothing else.
TEST_F(DatabaseTest, OpenRemovesTheTemporaryFilesOfCutWrites) {
  open();
  const auto data = file().parent_path();
  for (const char* name : {"dumvel.db.enc.tmp-Ab3xYz", "dumvel.db.enc.bak-1700000000-001.tmp-q1W2e3"})
    write_all(data / name, Bytes(4096, 7));
  // Near misses that must survive: another base name, a suffix of five characters instead of six,
  // an archive stamp that is not a number, and a finished archive.
  const std::set<std::string> others = {"notes.txt.tmp-Ab3xYz", "dumvel.db.enc.tmp-short", "dumvel.db.enc.bak-x.tmp-Ab3xYz",
                                        "dumvel.db.enc.bak-1700000000"};
  for (const auto& name : others) write_all(data / name, Bytes{1});
  // The suffix dir123 has the right six characters, but this is a directory, and only files are
  // removed.
  std::filesystem::create_directory(data / "dumvel.db.enc.tmp-dir123");
  auto expected = others;
  expected.insert({"dumvel.db.enc", "dumvel.db.enc.lock", "dumvel.db.enc.tmp-dir123"});
  open();
  EXPECT_EQ(entries(data), expected);
}

TEST_F(DatabaseTest, UnreadableFilesFailWithTheirTextAndStayUntouched) {
  open();
  Bytes good = read_all(file());
  Bytes flipped = good;
  // One bit in the middle of the file is enough, because the tag covers the whole ciphertext.
  flipped[good.size() / 2] ^= 0x04;
  struct Case {
    const char* what;
    Bytes content;
    const char* reason;
  } cases[] = {
      {"5 bytes", Bytes(5, 1), "(ciphertext too short)"},
      {"20 bytes", Bytes(20, 1), "(aead::Error)"},
      {"a flipped bit", flipped, "(aead::Error)"},
      {"the last byte cut", Bytes(good.begin(), good.end() - 1), "(aead::Error)"},
      {"a byte appended", [&] { Bytes longer = good; longer.push_back(0); return longer; }(), "(aead::Error)"},
  };
  // Authentication fails the same way for a wrong key and for damaged bytes, so the message names
  // both causes. Only the reason in brackets differs between the cases.
  const std::string mismatch = "crypto error: ключ из хранилища (хранилище в памяти этого запуска) не подходит к "
                               "файлу базы данных " + file().string() + ": файл зашифрован другим ключом или повреждён ";
  for (const auto& k : cases) {
    write_all(file(), k.content);
    auto db = try_open();
    ASSERT_FALSE(db) << k.what;
    EXPECT_EQ(db.error().kind, DbErrorKind::Crypto) << k.what;
    EXPECT_EQ(db.error().display(), mismatch + k.reason + "; файл не изменён") << k.what;
    EXPECT_EQ(read_all(file()), k.content) << k.what;
  }
}

// A store without the file's key (a copied data directory, another DUMVEL_CREDENTIALS) gets
// no new key: one made now could never open the file, and would stay behind in the store.
TEST_F(DatabaseTest, AFileWithoutItsKeyIsRefusedAndNoKeyIsMade) {
  open();
  Bytes foreign = read_all(file());
  // The second round stores a 16-byte key. Crypto::load_or_create() on its own would replace such
  // an entry, but with a database file present the start must refuse instead.
  for (const auto& stored : {std::optional<Bytes>(), std::optional<Bytes>(Bytes(16, 7))}) {
    store = platform::memory_store();
    platform::Keychain entry(store, crypto::kKeyService, crypto::kKeyAccount);
    if (stored) {
      ASSERT_TRUE(entry.set(*stored));
    }
    // The second start shows that the first left nothing behind. Had a key been made, this round
    // would report a key that does not fit rather than a missing one.
    for (int start = 0; start < 2; ++start) {
      auto db = try_open();
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().display(),
                "crypto error: в хранилище ключей (хранилище в памяти этого запуска) нет ключа к файлу базы данных " +
                    file().string() + "; без него файл не открыть, новый ключ не создан, файл не изменён");
      EXPECT_EQ(read_all(file()), foreign);
      EXPECT_EQ(entry.get().value(), stored) << "the store is left as it was";
    }
  }
}

TEST_F(DatabaseTest, ImageThatIsNoDatabaseFailsWithTheEngineText) {
  auto db = open();
  Bytes junk(4096, 'x');
  // The junk is sealed with the right key, so decryption succeeds and the refusal comes from
  // SQLite itself.
  write_all(file(), ok(db->crypto().encrypt(junk)));
  auto again = try_open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "sqlite error: file is not a database");
}

TEST_F(DatabaseTest, TriggersAndViewsThatCameWithAnImageAreDropped) {
  auto conn = testing::current();
  // The trigger's name contains a double quote, so dropping it works only if the name is quoted
  // with that character doubled.
  ok(conn.exec("CREATE TABLE log (x TEXT);"
               "CREATE TRIGGER \"sneaky\"\"one\" AFTER INSERT ON cases BEGIN INSERT INTO log VALUES ('x'); END;"
               "CREATE VIEW peek AS SELECT * FROM cloud_account;"));
  Bytes image = ok(serialize(conn));
  auto loaded = ok(conn_from_bytes(image));
  EXPECT_EQ(scalar(loaded, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
  add_case(loaded);
  // The log table itself is kept; it stays empty after an insert into cases because the trigger is
  // gone.
  EXPECT_EQ(scalar(loaded, "SELECT count(*) FROM log"), 0);
  EXPECT_EQ(scalar(loaded, "PRAGMA foreign_keys"), 1);
  int defensive = -1;
  int trusted = -1;
  // A value of -1 asks for the current setting without changing it. The results start at -1 so
  // that a call which reports nothing cannot pass for 0 or 1.
  sqlite3_db_config(loaded.raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(loaded.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);
}

TEST_F(DatabaseTest, CountsUserWritesOnly) {
  auto db = open();
  auto file_changes = [&] { return read_all(file()); };

  // Bookkeeping only: not counted, still flushed.
  Bytes before = file_changes();
  ok(db->write([](Connection& c) { return repository::cloud_account::set_tokens(c, "t", "r"); }));
  EXPECT_EQ(state(*db).local_changes, 0);
  EXPECT_NE(file_changes(), before);

  // No change at all: not counted, still flushed.
  before = file_changes();
  ok(db->write([](Connection&) -> std::expected<void, DbError> { return {}; }));
  EXPECT_EQ(state(*db).local_changes, 0);
  EXPECT_NE(file_changes(), before);

  // Two counted writes: two, the first stamp kept.
  ok(db->write(insert_case));
  SyncState first = state(*db);
  EXPECT_EQ(first.local_changes, 1);
  EXPECT_TRUE(first.changed_since.ends_with("+00:00")) << first.changed_since;
  // 25 is the length without a fraction: 19 characters of date and time, as in
  // 2024-03-05T07:08:09, and 6 for the offset.
  EXPECT_EQ(first.changed_since.size() >= 25u, true) << first.changed_since;
  // Lets the clock move on. Otherwise a wrongly renewed stamp could equal the first one by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::int64_t id = ok(db->write(insert_case));
  EXPECT_EQ(state(*db).local_changes, 2);
  EXPECT_EQ(state(*db).changed_since, first.changed_since);

  // A delete that cascades counts once.
  ok(db->write([&](Connection& c) -> std::expected<void, DbError> {
    // One write is one change however many rows it touches: these three inserts take the counter
    // from 2 to 3, and the delete below, with its three cascaded events, takes it to 4.
    for (int i = 0; i < 3; ++i)
      if (auto r = execute(c, "INSERT INTO events (case_id, type, title, date) VALUES (?1, 'x', 'y', 'z')", id); !r)
        return std::unexpected(r.error());
    return {};
  }));
  ok(db->write([&](Connection& c) { return execute(c, "DELETE FROM cases WHERE id = ?1", id); }));
  EXPECT_EQ(state(*db).local_changes, 4);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM events"), 0);

  // Once cleared, the next counted write stamps anew.
  ok(db->write([](Connection& c) { return repository::sync_state::clear_changes(c); }));
  // Clearing goes through write() as well, yet the counter reads 0 and not 1, since a write to the
  // bookkeeping alone is not counted.
  EXPECT_EQ(state(*db), (SyncState{0, "", ""}));
  ok(db->write(insert_case));
  EXPECT_EQ(state(*db).local_changes, 1);
  EXPECT_FALSE(state(*db).changed_since.empty());
}

TEST_F(DatabaseTest, FailingClosureLeavesNoRowsAndIsNotCounted) {
  auto db = open();
  Bytes before = read_all(file());
  auto failed = db->write([](Connection& c) -> std::expected<int, DbError> {
    // The insert succeeds before the closure reports its error, so there is a row to roll back.
    add_case(c);
    return std::unexpected(DbError::message("Дело не найдено"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Дело не найдено");
  EXPECT_EQ(read_all(file()), before) << "nothing is flushed after a failed closure";
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 0);
  EXPECT_EQ(state(*db).local_changes, 0);

  // An engine error inside the closure rolls back the statements before it too.
  auto orphan = db->write([](Connection& c) -> std::expected<void, DbError> {
    add_case(c);
    // No case has the id 999, so the foreign key rejects the event after the case above has
    // already gone in.
    auto r = execute(c, "INSERT INTO events (case_id, type, title, date) VALUES (999, 'x', 'y', 'z')");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "sqlite error: FOREIGN KEY constraint failed");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 0);

  EXPECT_EQ(state(*db).local_changes, 0);
  // flush() stores whatever memory holds now. Reopening then proves that neither the rows nor a
  // raised counter were still waiting to be saved.
  ok(db->flush());
  db.reset();
  auto again = open();
  EXPECT_EQ(state(*again).local_changes, 0);
  EXPECT_EQ(count(*again, "SELECT count(*) FROM cases"), 0);
}

TEST_F(DatabaseTest, CounterErrorWinsOverTheClosure) {
  auto db = open();
  auto r = db->write([](Connection& c) -> std::expected<void, DbError> {
    add_case(c);
    (void)c.exec("DROP TABLE sync_state");
    return std::unexpected(DbError::message("closure"));
  });
  ASSERT_FALSE(r);
  // The savepoint undid the drop, so the bump worked and the closure's error stands.
  EXPECT_EQ(r.error().display(), "closure");

  // Here the closure succeeds, so nothing is rolled back and the drop stands. Counting the change
  // then finds no table, and that error is returned although the closure reported none.
  auto lost = db->write([](Connection& c) -> std::expected<void, DbError> {
    add_case(c);
    return c.exec("DROP TABLE sync_state");
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "sqlite error: no such table: sync_state");
}

TEST_F(DatabaseTest, AWriteThatCannotBeSavedDidNotHappen) {
  auto db = open();
  ok(db->write(insert_case));
  Bytes before = read_all(file());
  // Both need more pages than the file has now.
  auto big_case = [](Connection& c) { return execute(c, "UPDATE cases SET description = hex(randomblob(40000))"); };
  // The image to restore is built on a separate connection. Its description has 80,000 characters,
  // two hex digits for each of 40,000 random bytes.
  auto bigger = testing::current();
  add_case(bigger);
  ok(big_case(bigger));
  {
    // The limit leaves room for a copy of the present file, which the archive needs, but not for
    // one that has grown by 80,000 characters. Space returns at the end of this block.
    testing::FullDisk full(before.size() + 100);
    // The write and the restore both fail whole; nothing is left beside the file.
    auto r = db->write([&](Connection& c) -> std::expected<void, DbError> {
      insert_case(c);
      if (auto r = big_case(c); !r) return std::unexpected(r.error());
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error().display();
    auto restored = db->restore_from_raw(ok(serialize(bigger)));
    ASSERT_FALSE(restored) << "the archive fits, the restored database does not";
    EXPECT_EQ(read_all(file()), before);
    // Memory must go back together with the file. If the refused case stayed in memory, the next
    // successful write would save it after all.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 1);
    EXPECT_EQ(state(*db).local_changes, 1);
    std::set<std::string> left = entries(file().parent_path());
    // The failed restore had already made its archive, which may stay. Any other extra name would
    // be a leftover of a cut write.
    std::erase_if(left, [](const std::string& n) { return n.starts_with("dumvel.db.enc.bak-"); });
    EXPECT_EQ(left, (std::set<std::string>{"dumvel.db.enc", "dumvel.db.enc.lock"}));
    // An up-to-date database still opens while the disk is full.
    db.reset();
    db = open();
  }
  // Space is back: the next write stores itself only.
  ok(db->write(insert_case));
  // Two and not three: the case from before the full disk and the one just added.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 2);
  EXPECT_EQ(state(*db).local_changes, 2);
  db.reset();
  auto again = open();
  EXPECT_EQ(count(*again, "SELECT count(*) FROM cases"), 2);
  EXPECT_EQ(state(*again).local_changes, 2);
}

TEST(DatabasePoison, PoisonedLockEndsTheProcess) {
  // This style runs the death test in a freshly started copy of the test program instead of a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception is caught, so the process survives the write. It is the read() afterwards that
  // meets the poisoned lock and ends the process, so data left half changed by a throwing closure
  // is not handed out.
  EXPECT_DEATH(
      {
        TempDir dir;
        auto db = ok(Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
        std::filesystem::remove_all(dir.path());  // the process ends before the destructor runs
        try {
          (void)db->write([](Connection&) -> std::expected<void, DbError> { throw std::runtime_error("fault"); });
        } catch (const std::exception&) {
        }
        (void)db->read([](Connection&) -> std::expected<void, DbError> { return {}; });
      },
      "db mutex poisoned");
}

TEST_F(DatabaseTest, PortableSnapshotHasNoTokensAndNoVoicePrints) {
  // Marked secrets: a short token inside its row, a refresh token and a voice print that
  // spill over into pages of their own.
  const std::string token = "access-7f3a9c1e-token";
  std::string refresh = "refresh-";
  while (refresh.size() < 9000) refresh += "5b2d8e41";
  std::string voice = "voice-print-";
  while (voice.size() < 6000) voice += "c0ffee17";
  auto db = open();
  ok(db->write([&](Connection& c) -> std::expected<void, DbError> {
    if (auto r = repository::cloud_account::put(c, {"https://vault.example", "a@b.ru", token, refresh, 5, "t"}); !r)
      return r;
    std::int64_t id = add_case(c);
    if (auto r = execute(c, "INSERT INTO recordings (case_id, name, path) VALUES (?1, 'r', '/r.mp3')", id); !r)
      return std::unexpected(r.error());
    // The voice print is passed as a string; the cast makes SQLite store it as a BLOB, the type
    // that an embedding has.
    if (auto r = execute(c,
                         "INSERT INTO recording_speakers (recording_id, label, name, embedding) "
                         "VALUES (1, 1, 'A', CAST(?1 AS BLOB))",
                         voice);
        !r)
      return std::unexpected(r.error());
    return c.exec("INSERT INTO recording_speakers (recording_id, label, embedding) VALUES (1, 2, x'03');");
  }));
  Bytes image = ok(db->snapshot_portable());
  // Not in the rows, and not in the free space or free pages they leave either.
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  // SQLite splits a long value over overflow pages, so a search for the whole string would miss it
  // even if it were there. Short pieces from the start and from deep inside, at 8000 and 5000,
  // cover the first page and the later ones.
  for (const std::string_view secret : {std::string_view(token), std::string_view(refresh).substr(0, 16),
                                        std::string_view(refresh).substr(8000, 16),
                                        std::string_view(voice).substr(0, 16),
                                        std::string_view(voice).substr(5000, 16)})
    EXPECT_EQ(bytes.find(secret), std::string_view::npos) << secret;
  auto conn = ok(conn_from_bytes(image));
  EXPECT_EQ(ok(repository::cloud_account::get(conn)), (CloudAccount{"https://vault.example", "a@b.ru", "", "", 5, "t"}));
  // Both speakers keep their rows and labels; only the embedding is emptied.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM recording_speakers"), 2);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM recording_speakers WHERE embedding IS NOT NULL"), 0);
  // The single write above counts as 1. Removing the secrets for the snapshot must not add a
  // change of its own.
  EXPECT_EQ(scalar(conn, "SELECT local_changes FROM sync_state"), 1);
  // The live database keeps both.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM recording_speakers WHERE embedding IS NOT NULL"), 2);
  // The stripping is done on a copy, so this computer stays signed in.
  EXPECT_EQ(ok(db->read([](Connection& c) { return repository::cloud_account::get(c); })).token, token);
}

struct RestoreTest : DatabaseTest {
  // A member of the derived fixture is destroyed before those of its base, so the database closes
  // while its directory and key store still exist.
  std::shared_ptr<Database> db;
  void SetUp() override {
    db = open();
    // Only the account is written, so each restore test starts with no cases and a counter of 0.
    ok(db->write([](Connection& c) {
      return repository::cloud_account::put(c, {"https://here", "me@here", "t1", "r1", 7, "2024-05-01T00:00:00+00:00"});
    }));
  }
  // An image holding another account's session, two cases and its own counter.
  static Bytes other_image() {
    auto conn = testing::current();
    ok(repository::cloud_account::put(conn, {"https://there", "them@there", "t2", "r2", 99, "x"}));
    add_case(conn);
    add_case(conn);
    // A plain connection does no counting, so the counter is set by hand, to values that can be
    // recognised after a restore.
    ok(execute(conn, "UPDATE sync_state SET local_changes = 5, changed_since = 'then', origin_device = 'PC-2'"));
    return ok(serialize(conn));
  }
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
      if (e.path().filename().string().starts_with("dumvel.db.enc.bak-")) out.push_back(e.path().filename());
    // Directory order is unspecified. Sorting by bytes matches the age of the archives as long as
    // their seconds have the same number of digits, as in the tests that use this helper.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RestoreTest, KeepsThisComputersSessionAndTheImagesCounter) {
  Bytes live = read_all(file());
  ok(db->restore_from_raw(other_image()));
  // The account row is carried over from the replaced database. With the image's own row this
  // computer would be signed in as them@there.
  EXPECT_EQ(ok(db->read([](Connection& c) { return repository::cloud_account::get(c); })),
            (CloudAccount{"https://here", "me@here", "t1", "r1", 7, "2024-05-01T00:00:00+00:00"}));
  // The restore does not count as a change itself: the 5 from the image stays 5.
  EXPECT_EQ(state(*db), (SyncState{5, "then", "PC-2"}));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 2);
  auto names = archives();
  ASSERT_EQ(names.size(), 1u);
  // The archive is a copy of the sealed file as it was. Sealing the old contents again would give
  // other bytes, because of the nonce.
  EXPECT_EQ(read_all(file().parent_path() / names[0]), live);
  EXPECT_EQ(file_mode(file().parent_path() / names[0]), 0600);
  db.reset();
  EXPECT_EQ(count(*open(), "SELECT count(*) FROM cases"), 2) << "the restored database reached the file";
}

TEST_F(RestoreTest, MigratesAnOlderImageFirst) {
  auto old = testing::at_version(15);
  add_case(old);
  ok(db->restore_from_raw(ok(serialize(old))));
  // 23 is the current schema version, so this number has to move when a migration is added.
  EXPECT_EQ(count(*db, "PRAGMA user_version"), 23);
  // The case went in on a plain connection, yet the counter is 1: user data brought up from an old
  // schema start out as one local change.
  EXPECT_EQ(state(*db).local_changes, 1);
  EXPECT_EQ(ok(db->read([](Connection& c) { return repository::cloud_account::get(c); })).email, "me@here");
}

TEST_F(RestoreTest, KeepsTheThreeNewestArchives) {
  auto dir_path = file().parent_path();
  // Archives of earlier seconds, as four earlier restores would have left them.
  for (auto s : {"1000000001", "1000000002", "1000000003", "1000000004"})
    write_all(dir_path / (std::string("dumvel.db.enc.bak-") + s), Bytes{1});
  // The new archive is the fifth, so the two oldest go. Its second is later than all four planted
  // ones, which puts it last in the sorted names.
  ok(db->restore_from_raw(other_image()));
  auto names = archives();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "dumvel.db.enc.bak-1000000003");
  EXPECT_EQ(names[1], "dumvel.db.enc.bak-1000000004");
}

TEST_F(RestoreTest, TwoRestoresInOneSecondKeepBothArchives) {
  // This second's and the next second's names are taken by earlier restores.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::vector<std::filesystem::path> taken;
  for (int d = 0; d < 2; ++d) {
    taken.push_back(file().parent_path() / ("dumvel.db.enc.bak-" + std::to_string(now.count() + d)));
    write_all(taken.back(), Bytes{1});
  }
  ok(db->restore_from_raw(other_image()));
  for (const auto& path : taken) EXPECT_EQ(read_all(path), Bytes{1}) << path;
  auto names = archives();
  // The two planted archives and the new one make exactly three, so nothing is pruned here and
  // both planted files can still be checked.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("-001"); }),
            names.end());
}

// After four restores in one second the plain name of that second is pruned; the fifth's
// archive must still come after the others of its second, and is never the one pruned.
TEST_F(RestoreTest, AnArchiveAfterPrunedSiblingsOfItsSecondIsKept) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // What four restores in this second (or the next, should the clock turn meanwhile) left.
  for (int d = 0; d < 2; ++d)
    for (const char* counter : {"-001", "-002", "-003"})
      write_all(file().parent_path() / ("dumvel.db.enc.bak-" + std::to_string(now.count() + d) + counter), Bytes{1});
  Bytes live = read_all(file());
  ok(db->restore_from_raw(other_image()));
  auto kept = list_archives(file());
  // Six planted archives and the new one make seven, of which three stay. If the clock is still in
  // the first second, the three planted for the next second count as newer, so keeping the newest
  // three by stamp alone would drop the archive just made.
  ASSERT_EQ(kept.size(), 3u);
  // The new archive is found by its contents, since the second in its name is not known here; the
  // planted ones hold a single byte.
  auto made = std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return read_all(p) == live; });
  ASSERT_NE(made, kept.end()) << "the archive of the replaced file was pruned";
  // The plain name of the second is free, but taking it would sort the archive before -001. The
  // counter therefore goes one past the highest in use, from 3 to 4.
  EXPECT_TRUE(made->filename().string().ends_with("-004")) << *made;
}

// Seconds compare as numbers and counters follow their second, whatever the names' byte order.
TEST_F(RestoreTest, ArchivesAreOrderedByWhenTheyWereMade) {
  // A name without a counter counts as 0 and so comes before -001 of the same second.
  EXPECT_EQ(archive_stamp("dumvel.db.enc.bak-1700000000", "dumvel.db.enc"), (ArchiveStamp{1700000000, 0}));
  EXPECT_EQ(archive_stamp("dumvel.db.enc.bak-1700000000-012", "dumvel.db.enc"), (ArchiveStamp{1700000000, 12}));
  // A stamp is digits, optionally one dash with more digits, and then the end of the name. So 17x,
  // the empty counter of 1- and the second counter of 1-2-3 are all refused, as is an archive of
  // another file.
  for (const char* other : {"dumvel.db.enc.bak-", "dumvel.db.enc.bak-17x", "dumvel.db.enc.bak-1-", "dumvel.db.enc.bak-1--2",
                            "dumvel.db.enc.bak-1.tmp-abcDEF", "dumvel.db.enc.bak-1-2-3", "other.bak-1"})
    EXPECT_FALSE(archive_stamp(other, "dumvel.db.enc")) << other;

  auto dir_path = file().parent_path();
  // 999999999 has one digit fewer than the rest: by bytes it would sort as the newest, by number
  // it is the oldest.
  for (auto s : {"999999999", "1000000000-002", "1000000000", "1000000000-010", "1000000001"})
    write_all(dir_path / (std::string("dumvel.db.enc.bak-") + s), Bytes{1});
  std::vector<std::string> order;
  // The prefix dumvel.db.enc.bak- is 18 characters long, which leaves just the stamp.
  for (const auto& p : list_archives(file())) order.push_back(p.filename().string().substr(18));
  EXPECT_EQ(order, (std::vector<std::string>{"1000000001", "1000000000-010", "1000000000-002", "1000000000", "999999999"}));
}

TEST_F(RestoreTest, MissingFileArchivesNothingAndIsWrittenAnew) {
  // The open database lives in memory, so it keeps working without its file, and the restore has
  // nothing to archive.
  std::filesystem::remove(file());
  ok(db->restore_from_raw(other_image()));
  EXPECT_TRUE(archives().empty());
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(RestoreTest, StopsWhenTheCurrentFileCannotBeArchived) {
  Bytes live = read_all(file());
  auto image = other_image();
  testing::FullDisk full(live.size() / 2);  // no room for the copy
  auto r = db->restore_from_raw(image);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error().display();
  EXPECT_EQ(read_all(file()), live);
  // The image holds two cases, so 0 shows that it was not taken into memory either. Without a copy
  // of the old file there would be no way back, so the restore stops first.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 0);
}

TEST_F(RestoreTest, BadImagesChangeNothing) {
  Bytes live = read_all(file());
  auto junk = db->restore_from_raw(Bytes(4096, 'x'));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().display(), "sqlite error: file is not a database");
  auto newer = testing::at_version(21);
  // The migration to version 22 creates this table itself. Having it in the image already makes
  // that step fail.
  ok(newer.exec("CREATE TABLE team_keys (id INTEGER PRIMARY KEY)"));
  auto failed = db->restore_from_raw(ok(serialize(newer)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("migration failed: v22 (team_keys): "));
  EXPECT_EQ(read_all(file()), live);
  // Both images are refused before the archive step. Otherwise repeated failures would push out
  // useful archives, as only three are kept.
  EXPECT_TRUE(archives().empty());
}

TEST_F(RestoreTest, SealedSnapshotRoundTrips) {
  Bytes sealed = ok(db->snapshot_sealed());
  EXPECT_EQ(sealed.size(), ok(db->snapshot_raw()).size() + 28);
  // Written after the snapshot, so a restore that works has to make this case disappear again.
  ok(db->write(insert_case));
  ok(db->restore_sealed(sealed));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 0);
  // 40 bytes are longer than nonce and tag together, so the refusal comes from authentication and
  // not from the length check.
  auto foreign = db->restore_sealed(Bytes(40, 0));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "crypto error: aead::Error");
  EXPECT_EQ(db->backups_dir(), file().parent_path() / "backups");
}

TEST(InspectRaw, ReadsAnOlderImageAtTheCurrentSchema) {
  auto old = testing::at_version(15);
  add_case(old);
  Bytes image = ok(serialize(old));
  // The image is migrated in memory before the closure runs, so the closure can use the current
  // queries on data from version 15.
  auto state = ok(inspect_raw(image, [](Connection& c) { return repository::sync_state::get(c); }));
  EXPECT_EQ(state.local_changes, 1);
  auto junk = inspect_raw(Bytes(10, 0), [](Connection& c) { return repository::sync_state::get(c); });
  ASSERT_FALSE(junk);
}

TEST(Rfc3339, WritesUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  sys_days day = 2024y / 3 / 5;
  // The sum has whole seconds as its unit. Converting it to the clock's own duration lets the
  // fractions below be added without loss.
  auto t = time_point_cast<system_clock::duration>(day + 7h + 8min + 9s);
  EXPECT_EQ(rfc3339_utc(t), "2024-03-05T07:08:09+00:00");
  // Fractions come in groups of three digits: 120 ms is written .120 and not .12, and a whole
  // second has no fraction at all.
  EXPECT_EQ(rfc3339_utc(t + 120ms), "2024-03-05T07:08:09.120+00:00");
  EXPECT_EQ(rfc3339_utc(t + 123456us), "2024-03-05T07:08:09.123456+00:00");
  EXPECT_EQ(rfc3339_utc(t + 123456789ns), "2024-03-05T07:08:09.123456789+00:00");
}

// Whether the live database is the engine's memory database (one buffer it owns and grows,
// serialized without a copy) and may grow as far as the engine can allocate.
std::expected<bool, DbError> is_one_buffer(Connection& c) {
  sqlite3_int64 size = 0;
  // With NOCOPY, SQLite returns a pointer to its own buffer, or null if the database is not held
  // in one piece. The pointer still belongs to SQLite and must not be freed.
  const bool in_place = sqlite3_serialize(c.raw(), "main", &size, SQLITE_SERIALIZE_NOCOPY) != nullptr;
  sqlite3_int64 limit = -1;  // asks for the limit without changing it
  sqlite3_file_control(c.raw(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  // SQLite limits such a database to 1 GiB, which is 1 << 30, by default. A strictly larger limit
  // shows that it was raised.
  return in_place && limit > (std::int64_t{1} << 30);
}

TEST_F(DatabaseTest, TheLiveDatabaseIsOneBufferFromEveryStart) {
  auto db = open();
  EXPECT_TRUE(ok(db->read(is_one_buffer))) << "a new database";
  ok(db->write(insert_case));
  db.reset();
  db = open();
  EXPECT_TRUE(ok(db->read(is_one_buffer))) << "a database read from its file";
  EXPECT_EQ(count(*db, "SELECT count(*) FROM cases"), 1);
  // The buffer grows past the size it was loaded with, and is sealed as it is.
  ok(db->write([](Connection& c) { return execute(c, "UPDATE cases SET description = hex(randomblob(50000))"); }));
  EXPECT_EQ(read_all(file()).size(), ok(db->snapshot_raw()).size() + 28);
  // A restore replaces the live database with one loaded from the image, which must end up as a
  // single growing buffer too.
  ok(db->restore_from_raw(ok(db->snapshot_raw())));
  EXPECT_TRUE(ok(db->read(is_one_buffer))) << "a restored database";
  db.reset();
  // 50,000 random bytes in hex are 100,000 characters. Finding them all shows that the grown
  // buffer passed whole through the file and the restore.
  EXPECT_EQ(count(*open(), "SELECT length(description) FROM cases"), 100000);
}

// Rows of one import into a case: 2,000 events of 500 bytes.
std::expected<void, DbError> import_events(Connection& c, std::int64_t case_id) {
  // 250 random bytes become 500 hex characters, so one import adds about 1 MB, far more than an
  // almost empty database holds.
  for (int i = 0; i < 2000; ++i) {
    auto added = execute(c, "INSERT INTO events (case_id, type, title, date, description) "
                            "VALUES (?1, 'hearing', 'Заседание', '2024-01-01', hex(randomblob(250)))", case_id);
    if (!added) return std::unexpected(added.error());
  }
  return {};
}

TEST_F(DatabaseTest, FreePagesAreGivenBackByTheWriteThatFreedThem) {
  auto db = open();
  const auto id = ok(db->write(insert_case));
  const auto small = read_all(file()).size();
  ok(db->write([&](Connection& c) { return import_events(c, id); }));
  const auto large = read_all(file()).size();
  // Without clear growth first, the shrinking checked below would prove nothing.
  ASSERT_GT(large, small * 5);
  ok(db->write([&](Connection& c) { return execute(c, "DELETE FROM events WHERE case_id = ?1", id); }));
  EXPECT_LE(read_all(file()).size(), small + small / 10) << "the file shrinks back with the deletion";
  // The three are the new case, the import and the deletion.
  EXPECT_EQ(state(*db).local_changes, 3) << "three user writes, and nothing for the compaction";
  EXPECT_EQ(count(*db, "PRAGMA freelist_count"), 0);
  // A deletion that leaves most of the database in use keeps its free pages for later.
  ok(db->write([&](Connection& c) { return import_events(c, id); }));
  // Removes the 200 newest of 2,000 events: if the ids run from 1 to 2000, those above 1800. A
  // tenth of the rows frees too little to set off a compaction.
  ok(db->write([&](Connection& c) { return execute(c, "DELETE FROM events WHERE id > (SELECT max(id) - 200 FROM events)"); }));
  EXPECT_GT(count(*db, "PRAGMA freelist_count"), 0);
  db.reset();
  auto again = open();
  EXPECT_EQ(count(*again, "SELECT count(*) FROM cases"), 1);
  EXPECT_EQ(count(*again, "SELECT count(*) FROM events"), 1800);
  // Checked after reopening, so it covers the image that went through the earlier compaction, the
  // sealing and the loading.
  EXPECT_EQ(ok(again->read([](Connection& c) {
              return query_row(c, "PRAGMA integrity_check", [](const Statement& s) { return s.text(0); });
            })),
            "ok");
}

TEST_F(DatabaseTest, ACompactionAloneIsNoChange) {
  // A sparse file, as a previous program left it: most of its pages free.
  auto sparse = testing::current();
  const auto id = add_case(sparse);
  ok(import_events(sparse, id));
  // On a plain connection no compaction follows the delete, so the pages of 2,000 events stay in
  // the image as free ones.
  ok(execute(sparse, "DELETE FROM events"));
  ok(execute(sparse, "UPDATE sync_state SET local_changes = 4, changed_since = '2024-05-01T10:00:00+00:00'"));
  const Bytes image = ok(serialize(sparse));
  // Opened only to have a key made and to borrow the cipher. The file it created is then replaced
  // by the sparse image, sealed with the same key.
  auto key = open();
  write_all(file(), ok(key->crypto().encrypt(image)));
  key.reset();

  auto db = open();
  EXPECT_EQ(read_all(file()).size(), image.size() + 28) << "a start only reads";
  // The generation of events is read before and after the compaction, which rewrites the table's
  // pages without changing a row.
  auto generation = ok(db->read([](Connection& c) -> std::expected<std::uint64_t, DbError> { return c.generation("events"); }));
  // A write that changes no row still seals the file, compacted.
  ok(db->write([](Connection&) -> std::expected<void, DbError> { return {}; }));
  EXPECT_LT(read_all(file()).size(), image.size() / 4);
  // The stored 4 and its time must come through unchanged; a compaction mistaken for a user write
  // would make it 5.
  EXPECT_EQ(state(*db).local_changes, 4);
  EXPECT_EQ(state(*db).changed_since, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(ok(db->read([](Connection& c) -> std::expected<std::uint64_t, DbError> { return c.generation("events"); })),
            generation)
      << "the compaction reports no row change";
  db.reset();
  EXPECT_EQ(count(*open(), "SELECT count(*) FROM cases"), 1);
}

}  // namespace
}  // namespace dumvel::db
