// Automatic copies with an injected clock: the day rule, pruning to 14, what counts as a
// copy, and restoring copies made here and elsewhere.
#include <gtest/gtest.h>

#include "db/auto_backup.hpp"
#include "db/backup.hpp"
#include "db/database.hpp"
#include "db/migrations/migrations.hpp"
#include "db_test_util.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cloud_account.hpp"

namespace dumvel::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using auto_backup::AutoBackup;
using auto_backup::LocalTime;
using testing::add_case;
using testing::file_mode;
using testing::ok;
using testing::read_all;
using testing::scalar;
using testing::TempDir;
using testing::write_all;

// Left-out time parts give 12:00:00, so a plain at(2025, 1, 2) yields a name ending in _120000, as
// the expected names below do.
LocalTime at(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Keeps the order of the input, so comparing the result checks the sorting, newest first, together
// with the membership.
std::vector<std::string> names(const std::vector<AutoBackup>& copies) {
  std::vector<std::string> out;
  for (const auto& c : copies) out.push_back(c.name);
  return out;
}

// Member order matters: db opens inside dir and takes its key from store, so both have to be built
// before it. Destruction runs the other way, and db goes while dir still exists. Tests may point
// copies at another folder to start a second scenario with the same database.
struct AutoBackupTest : ::testing::Test {
  TempDir dir;
  // Kept as a member because a later reopening of the same data needs the same store; a fresh
  // memory_store() stands for another computer.
  std::shared_ptr<platform::CredentialStore> store = platform::memory_store();
  std::shared_ptr<Database> db = ok(Database::open(dir.path() / "data", store, dumvel::repository::bookkeeping::hooks()));
  // Two missing parent levels: run() has to create the whole path, not just the last folder.
  fs::path copies = dir.path() / "deep" / "er" / "copies";

  // Reads copies at the moment of the call, so changing that member redirects the next run. A test
  // that expects a failure calls auto_backup::run directly, because ok() is for results that must
  // succeed.
  auto_backup::AutoBackupStatus run(LocalTime now) { return ok(auto_backup::run(*db, copies, now)); }
  std::vector<AutoBackup> list() { return ok(auto_backup::list(copies)); }
  // A file named like a copy from `t`, with any content.
  void plant(LocalTime t, const fs::path& folder = {}) {
    fs::path where = folder.empty() ? copies : folder;
    fs::create_directories(where);
    // Ten equal bytes are no sealed image. Files planted here serve listing, the day rule and
    // pruning, which go by name; they cannot serve a successful restore.
    write_all(where / auto_backup::file_name(t), Bytes(10, 1));
  }
  std::int64_t cases() {
    return ok(db->read([](Connection& c) -> std::expected<std::int64_t, DbError> {
      return scalar(c, "SELECT count(*) FROM cases");
    }));
  }
  void insert_case() {
    ok(db->write([](Connection& c) -> std::expected<std::int64_t, DbError> { return add_case(c); }));
  }
};

TEST(AutoBackupNames, PatternAndParsing) {
  EXPECT_EQ(auto_backup::file_name(at(2025, 3, 14, 9, 30, 5)), "dumvel-2025-03-14_093005.dumvel-auto");
  EXPECT_EQ(auto_backup::parse_name("dumvel-2025-03-14_093005.dumvel-auto"), at(2025, 3, 14, 9, 30, 5));
  // Apart from the wrong endings, the list has names of the right shape with impossible values (30
  // February, hour 24), a time without seconds, a space for the underscore, and extra text before
  // or after. The parser therefore has to match the whole string and check the calendar as well.
  for (const char* other : {"dumvel-2025-03-14_093005.tmp", "dumvel-2025-03-14_093005.dumvel-backup",
                            "dumvel-2025-02-30_093005.dumvel-auto", "dumvel-2025-03-14_243005.dumvel-auto",
                            "dumvel-2025-03-14_0930.dumvel-auto", "dumvel-2025-03-14 093005.dumvel-auto",
                            "xdumvel-2025-03-14_093005.dumvel-auto", "dumvel-.dumvel-auto", "dumvel-auto",
                            "dumvel-2025-03-14_093005.dumvel-auto.tmp", ""})
    EXPECT_FALSE(auto_backup::parse_name(other)) << other;
}

TEST_F(AutoBackupTest, FirstRunCreatesTheFolderAndOneSealedCopy) {
  auto status = run(at(2025, 3, 14, 9, 30, 5));
  EXPECT_EQ(status.dir, copies.string());
  EXPECT_EQ(status.previous, std::nullopt);
  ASSERT_TRUE(status.made);
  fs::path file = copies / "dumvel-2025-03-14_093005.dumvel-auto";
  // The time comes from the clock passed to run(), not from the file's timestamp, and the size is
  // that of the sealed file on disk.
  EXPECT_EQ(*status.made, (AutoBackup{file.filename().string(), file.string(), fs::file_size(file),
                                      "2025-03-14T09:30:05"}));
  EXPECT_EQ(status.copies, std::vector<AutoBackup>{*status.made});
  // Octal 0600: the owner may read and write, group and others get nothing.
  EXPECT_EQ(file_mode(file), 0600);
  EXPECT_FALSE(fs::exists(copies / "dumvel-2025-03-14_093005.tmp"));
  // Sealed with this computer's key: the raw image, cloud tokens and all.
  EXPECT_EQ(ok(db->crypto().decrypt(read_all(file))), ok(db->snapshot_raw()));

  // ordered_json keeps insertion order, so the key comparisons below also fix the order of the
  // fields; plain nlohmann::json would sort them.
  nlohmann::ordered_json j = status;
  auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (const auto& item : o.items()) out.push_back(item.key());
    return out;
  };
  EXPECT_EQ(keys(j), (std::vector<std::string>{"dir", "made", "previous", "copies"}));
  EXPECT_EQ(keys(j["made"]), (std::vector<std::string>{"name", "path", "size", "made"}));
  // An absent value is written as null and its key stays in the object.
  EXPECT_TRUE(j["previous"].is_null());
  EXPECT_EQ(j["made"]["size"], fs::file_size(file));
  EXPECT_EQ(j["copies"], nlohmann::ordered_json::array({j["made"]}));
}

TEST_F(AutoBackupTest, AtMostOneCopyPerLocalDay) {
  run(at(2025, 3, 14, 0, 0, 0));
  // Almost 24 hours later but on the same date, so nothing is made. The next run comes two minutes
  // after midnight and does make a copy: the rule compares dates, not elapsed time.
  auto again = run(at(2025, 3, 14, 23, 59, 0));
  EXPECT_EQ(again.made, std::nullopt);
  EXPECT_EQ(again.previous, "2025-03-14T00:00:00");
  EXPECT_EQ(again.copies.size(), 1u);

  auto next_day = run(at(2025, 3, 15, 0, 1, 0));
  ASSERT_TRUE(next_day.made);
  // previous is the newest copy from before this run, never the one just made.
  EXPECT_EQ(next_day.previous, "2025-03-14T00:00:00");
  EXPECT_EQ(names(next_day.copies),
            (std::vector<std::string>{"dumvel-2025-03-15_000100.dumvel-auto", "dumvel-2025-03-14_000000.dumvel-auto"}));
}

TEST_F(AutoBackupTest, NamesDatedAfterNowDoNotDecide) {
  // The clock was set back: a copy from tomorrow does not stand for today's...
  plant(at(2025, 3, 15, 8));
  auto status = run(at(2025, 3, 14, 9));
  // The planted copy is listed below, yet it is not reported as previous because its date lies
  // after now.
  EXPECT_EQ(status.previous, std::nullopt);
  ASSERT_TRUE(status.made);
  EXPECT_EQ(names(status.copies),
            (std::vector<std::string>{"dumvel-2025-03-15_080000.dumvel-auto", "dumvel-2025-03-14_090000.dumvel-auto"}));
  // ...nor does one from later today; today's copy of the morning does.
  TempDir other;
  // An empty folder starts the second scenario; the copies made above would otherwise decide the
  // day rule.
  copies = other.path();
  plant(at(2025, 3, 14, 22));
  EXPECT_TRUE(run(at(2025, 3, 14, 9)).made);
  // At 10:00 the 22:00 name is still ahead of the clock, while the 09:00 copy is behind it and
  // blocks a second one.
  auto again = run(at(2025, 3, 14, 10));
  EXPECT_EQ(again.made, std::nullopt);
  EXPECT_EQ(again.previous, "2025-03-14T09:00:00");
}

TEST_F(AutoBackupTest, KeepsTheFourteenNewest) {
  // Fourteen planted copies and the new one make 15, so exactly one, that of 1 January, has to go.
  for (unsigned d = 1; d <= 14; ++d) plant(at(2025, 1, d));
  auto status = run(at(2025, 2, 1));
  // ASSERT rather than EXPECT, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(status.copies.size(), 14u);
  EXPECT_EQ(status.copies.front().name, "dumvel-2025-02-01_120000.dumvel-auto");
  EXPECT_EQ(status.copies.back().name, "dumvel-2025-01-02_120000.dumvel-auto");
  EXPECT_FALSE(fs::exists(copies / auto_backup::file_name(at(2025, 1, 1))));

  // Twenty older copies: one run leaves 14, the seven oldest gone.
  TempDir other;
  copies = other.path();
  for (unsigned d = 1; d <= 20; ++d) plant(at(2024, 12, d));
  // 20 planted and 1 new make 21. The 14 kept are the new copy and 8 to 20 December; 1 to 7
  // December are removed.
  status = run(at(2025, 2, 1));
  ASSERT_EQ(status.copies.size(), 14u);
  EXPECT_TRUE(status.made);
  EXPECT_EQ(status.copies.back().name, "dumvel-2024-12-08_120000.dumvel-auto");
  for (unsigned d = 1; d <= 7; ++d) EXPECT_FALSE(fs::exists(copies / auto_backup::file_name(at(2024, 12, d))));
}

TEST_F(AutoBackupTest, CopiesDatedInTheFutureNeitherCountNorGo) {
  // Fourteen names from a clock set ahead: the real copies of earlier days and the new one stay.
  for (unsigned d = 1; d <= 14; ++d) plant(at(2099, 1, d));
  for (unsigned d = 1; d <= 14; ++d) plant(at(2025, 1, d));
  auto status = run(at(2025, 2, 1));
  ASSERT_TRUE(status.made);
  EXPECT_EQ(status.made->name, "dumvel-2025-02-01_120000.dumvel-auto");
  EXPECT_EQ(status.previous, "2025-01-14T12:00:00");
  // 14 names from 2099 plus 14 real ones: 2 to 14 January and the new copy.
  ASSERT_EQ(status.copies.size(), 28u);  // the oldest real copy made room for the new one
  EXPECT_FALSE(fs::exists(copies / auto_backup::file_name(at(2025, 1, 1))));
  EXPECT_EQ(run(at(2025, 2, 1, 18)).made, std::nullopt);
}

TEST_F(AutoBackupTest, OnlyRegularFilesNamedLikeCopiesCount) {
  fs::create_directories(copies);
  plant(at(2025, 1, 1));
  // (A copy's own temporary file is not a copy either; a run removes it as a cut write's leftover.)
  const std::string temporary = "dumvel-2025-01-02_120000.tmp";
  // One name per reason to be passed over: the temporary ending, the ending of another kind of
  // backup, month 13, and text after a valid name.
  std::vector<std::string> strangers = {temporary, "b.dumvel-backup", "dumvel-2025-13-01_120000.dumvel-auto",
                                        "dumvel-2025-01-03_120000.dumvel-auto.bak"};
  for (const auto& n : strangers) write_all(copies / n, Bytes(5, 0));
  // The names of this folder and of the link below parse as copies, so it must be the file type
  // that keeps them out. The link points at a real copy; following it would list that copy a
  // second time.
  fs::create_directory(copies / auto_backup::file_name(at(2025, 1, 4)));  // a folder
  fs::create_symlink(copies / auto_backup::file_name(at(2025, 1, 1)),
                     copies / auto_backup::file_name(at(2025, 1, 5)));  // a link

  EXPECT_EQ(names(list()), std::vector<std::string>{"dumvel-2025-01-01_120000.dumvel-auto"});
  // Nothing else is pruned, even with more than 14 real copies.
  for (unsigned d = 6; d <= 25; ++d) plant(at(2025, 1, d));
  run(at(2025, 2, 1));
  EXPECT_EQ(list().size(), 14u);
  // The expected value is false for the temporary file and true for the other strangers.
  for (const auto& n : strangers) EXPECT_EQ(fs::exists(copies / n), n != temporary) << n;
  EXPECT_TRUE(fs::is_directory(copies / auto_backup::file_name(at(2025, 1, 4))));
  EXPECT_TRUE(fs::is_symlink(copies / auto_backup::file_name(at(2025, 1, 5))));

  for (const auto& n : strangers) {
    // The temporary file is already gone here and still gets this text rather than a file error,
    // so the name is judged before the file is read.
    auto restored = auto_backup::restore(*db, copies / n);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), "это не автоматическая копия Dumvel") << n;
  }
}

TEST_F(AutoBackupTest, ListingMissingAndUnreadableFolders) {
  // The copies folder does not exist yet: that is an empty list, not an error. A path that exists
  // but is no folder is an error, as the next lines show.
  EXPECT_TRUE(list().empty());
  write_all(dir.path() / "plain-file", Bytes(1, 0));
  auto listed = auto_backup::list(dir.path() / "plain-file");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().display().starts_with("io error: ")) << listed.error().display();

  // A run into a folder that cannot be made reports the file error.
  auto failed = auto_backup::run(*db, dir.path() / "plain-file" / "sub", at(2025, 1, 1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("io error: ")) << failed.error().display();
}

TEST_F(AutoBackupTest, RestoreBringsTheCopyBackAndKeepsTheSession) {
  insert_case();
  ok(db->write([](Connection& c) { return repository::cloud_account::set_tokens(c, "old-token", "old-refresh"); }));
  // The copy holds one case and the old tokens. The second case and the new tokens come after it,
  // so the checks can tell restored data from data kept.
  auto made = run(at(2025, 3, 14)).made;
  ASSERT_TRUE(made);
  insert_case();
  ok(db->write([](Connection& c) { return repository::cloud_account::set_tokens(c, "new-token", "new-refresh"); }));

  ok(auto_backup::restore(*db, made->path));
  EXPECT_EQ(cases(), 1);
  auto account = ok(db->read([](Connection& c) { return repository::cloud_account::get(c); }));
  // The copy contains old-token, so the restore must carry the current tokens over into the
  // restored database.
  EXPECT_EQ(account.token, "new-token");
  EXPECT_EQ(account.refresh_token, "new-refresh");

  // The file holds the restored database: a fresh start sees one case.
  db.reset();
  db = ok(Database::open(dir.path() / "data", store, dumvel::repository::bookkeeping::hooks()));
  EXPECT_EQ(cases(), 1);
}

TEST_F(AutoBackupTest, CopiesThatDoNotOpenHereWereMadeElsewhere) {
  const std::string elsewhere = "копия сделана на другом компьютере — её можно открыть только там";
  // A copy made by another computer (another key).
  TempDir other_dir;
  auto other = ok(Database::open(other_dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
  fs::path foreign = ok(auto_backup::run(*other, copies, at(2025, 3, 1))).made->path;
  // A damaged copy of our own.
  fs::path own = run(at(2025, 3, 2)).made->path;
  Bytes damaged = read_all(own);
  // One flipped bit is enough to make decryption fail. A wrong key fails the same way, so both
  // files get the same text.
  damaged[damaged.size() / 2] ^= 1;
  write_all(own, damaged);

  insert_case();
  // Read after the insert, so the comparison below shows that a refused restore leaves the
  // database file byte for byte as it was.
  Bytes file_before = read_all(db->path());
  for (const fs::path& p : {foreign, own}) {
    auto restored = auto_backup::restore(*db, p);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), elsewhere) << p;
  }
  EXPECT_EQ(cases(), 1);
  EXPECT_EQ(read_all(db->path()), file_before);

  // A valid name without a file behind it gives a file error, not the text about another computer.
  auto missing = auto_backup::restore(*db, copies / auto_backup::file_name(at(2020, 1, 1)));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("io error: ")) << missing.error().display();
}

TEST_F(AutoBackupTest, ACopyFromANewerProgramIsRefused) {
  auto newer = testing::current();
  ok(newer.exec("PRAGMA user_version = " + std::to_string(migrations::kLatestVersion + 1)));
  fs::create_directories(copies);
  fs::path file = copies / auto_backup::file_name(at(2025, 3, 1));
  // Sealed with this database's own key, so decryption succeeds and the refusal comes from the
  // schema version.
  write_all(file, ok(db->crypto().encrypt(ok(serialize(newer)))));
  insert_case();

  auto restored = auto_backup::restore(*db, file);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(),
            "копия сделана более новой версией Dumvel — обновите программу, чтобы её восстановить");
  EXPECT_EQ(cases(), 1);
}

TEST_F(AutoBackupTest, MakingCopiesChangesNoData) {
  // Neither a run nor a listing may alter this counter, so it is read before and after both.
  auto before = ok(db->read([](Connection& c) {
    return query_row(c, "SELECT local_changes FROM sync_state WHERE id = 1", [](const Statement& s) { return s.int64(0); });
  }));
  run(at(2025, 3, 14));
  list();
  auto after = ok(db->read([](Connection& c) {
    return query_row(c, "SELECT local_changes FROM sync_state WHERE id = 1", [](const Statement& s) { return s.int64(0); });
  }));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace dumvel::db
