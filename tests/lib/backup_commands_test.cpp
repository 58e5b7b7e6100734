// The six backup commands through the real program: a backup read back by an independent
// reader (the argon2 tool and OpenSSL, no code of ours), restores that count as one change,
// keep this computer's session and survive a restart, and automatic copies.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "db/auto_backup.hpp"
#include "db/backup.hpp"
#include "db/database.hpp"
#include "db/image.hpp"
#include "db/migrations/migrations.hpp"
#include "framework/json.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"
#include "support/app_session.hpp"
#include "support/argon2_tool.hpp"
#include "support/child.hpp"
#include "support/full_disk.hpp"
#include "support/sample_case.hpp"

namespace {

namespace fs = std::filesystem;
using dumvel::db::Bytes;
using dumvel::db::Connection;
using dumvel::db::Database;
using dumvel::db::DbError;
using framework::Json;
using test_support::AppSession;

// Sixteen characters, so it clears the twelve-character minimum that create_backup enforces. Its
// Cyrillic text also makes the derived key depend on the UTF-8 bytes.
const std::string kPassword = "пароль для копии";

// A file that cannot be opened comes back as empty Bytes, not as an error, so a caller that needs
// the file must check the size or compare the contents.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter replacement leaves no tail of the old contents. A failed write is
// not reported.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What the tests look at in a database: its cases, its cloud tokens and its change counter.
struct Facts {
  // -1 means the value was not read; sqlite_int answers the same, so a missing table cannot pass
  // for a table with no rows.
  std::int64_t cases = -1;
  // Access and refresh tokens joined by a bar: "t|t" when both are t, "|" when the row exists with
  // both empty, and an empty string when there is no row.
  std::string token;
  std::int64_t local_changes = -1;
};

// AES-256-GCM with OpenSSL's EVP directly: nonce, ciphertext, 16-byte tag.
std::optional<Bytes> gcm_open(const std::vector<std::uint8_t>& key, const std::uint8_t* nonce, const std::uint8_t* data,
                              std::size_t len) {
  // Without this check the subtraction below would wrap around for input shorter than a tag and
  // ask for an enormous buffer.
  if (len < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(len - 16);
  int n = 0;
  // Copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while the input is const.
  Bytes tag(data + len - 16, data + len);
  // The order matters: the cipher is chosen without a key so that the nonce length can be set,
  // then key and nonce go in. The tag must be set before the final call, which is the step that
  // verifies it. A wrong key or a changed byte therefore fails there, after the decryption itself
  // has already run.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(out.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1)
    return std::nullopt;
  // Reached only after the tag matched, so a caller never sees unauthenticated plaintext.
  return out;
}

// Gives the first column of the first row. A query that does not compile or has no row gives -1,
// so a missing table shows up as a wrong number in the test and not as a crash.
std::int64_t sqlite_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  // Finalizing a null statement does nothing, so this also serves the case where prepare failed.
  sqlite3_finalize(st);
  return v;
}

// Reads a plain SQLite image with the engine alone.
Facts image_facts(const Bytes& image) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The buffer must come from SQLite's own allocator, because SQLITE_DESERIALIZE_FREEONCLOSE hands
  // it to the connection, which releases it with sqlite3_free. Memory from new or a vector would
  // break that.
  auto* buf = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  std::memcpy(buf, image.data(), image.size());
  sqlite3_deserialize(db, "main", buf, static_cast<sqlite3_int64>(image.size()),
                      static_cast<sqlite3_int64>(image.size()), SQLITE_DESERIALIZE_FREEONCLOSE);
  Facts f;
  f.cases = sqlite_int(db, "SELECT count(*) FROM cases");
  f.local_changes = sqlite_int(db, "SELECT local_changes FROM sync_state WHERE id = 1");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT token || '|' || refresh_token FROM cloud_account WHERE id = 1", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    f.token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // Must come before the close: sqlite3_close refuses with SQLITE_BUSY while a statement is open,
  // and the connection and its image would then leak.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return f;
}

// GoogleTest builds a new fixture for each test, so each one starts from its own empty root. Tests
// alternate between the running program and direct access to the database it uses; the two must
// not overlap, so a session is stopped or goes out of scope before open_direct is called.
struct BackupCommands : ::testing::Test {
  test_support::TempDir root;
  fs::path home() const { return fs::path(root.path()) / "home"; }
  // Must be the folder the program itself uses when started on this root. Otherwise cases added
  // directly would never appear in its answers.
  fs::path data_dir() const { return fs::path(root.path()) / "credentials" / "data" / "com.morvanek.dumvel"; }

  // The program's own database, opened directly while the program is not running.
  std::shared_ptr<Database> open_direct() {
    fs::create_directories(data_dir());
    // The credential store is the one the program is started with, so both sides use the same
    // database key. The program's bookkeeping hooks are passed in as well, since the tests compare
    // the change counter.
    auto db = Database::open(data_dir(), platform::file_store(root.path() + "/credentials"), dumvel::repository::bookkeeping::hooks());
    EXPECT_TRUE(db) << db.error().display();
    return *db;
  }
  // Adds `cases` cases and sets the cloud tokens, directly.
  void change_directly(int cases, const std::string& token) {
    auto db = open_direct();
    for (int i = 0; i < cases; ++i) {
      // Each case is a write of its own, not one batch, so adding two cases goes through the write
      // path twice.
      auto added = db->write([](Connection& c) -> std::expected<void, DbError> {
        auto done = dumvel::db::execute(c,
                                        "INSERT INTO cases (number, client, type, title, created) "
                                        "VALUES ('2-1/2024', 'Иванов', 'Гражданское', 'Иск', '2024-01-01')");
        if (!done) return std::unexpected(done.error());
        return {};
      });
      EXPECT_TRUE(added) << added.error().display();
    }
    // One value serves as both access and refresh token, so "old-token" reads back through
    // image_facts as "old-token|old-token".
    auto set = db->write([&](Connection& c) { return dumvel::repository::cloud_account::set_tokens(c, token, token); });
    EXPECT_TRUE(set) << set.error().display();
  }
  Facts facts_directly() {
    auto db = open_direct();
    auto image = db->snapshot_raw();
    // A failed snapshot yields the default Facts with -1 in the counters, which fails a comparison
    // with an expected count instead of passing unnoticed.
    return image ? image_facts(*image) : Facts{};
  }
  // The order is whatever the directory gives, so this suits counting; archives_newest_first is
  // for tests that care which archive is which.
  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_dir()))
      if (e.path().filename().string().starts_with("dumvel.db.enc.bak-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(BackupCommands, ABackupOpensWithAnIndependentReader) {
  change_directly(2, "secret-token");
  AppSession app(root.path());
  fs::path folder = home() / "Документы";
  fs::create_directories(folder);
  fs::path dest = folder / "копия.dumvel-backup";

  // The tool takes the salt as an argument: draw again on the rare salt with a zero byte.
  Bytes file;
  // Each attempt writes to the same path, so this also goes over an existing backup when a redraw
  // is needed. If salts are random, about 6 in 100 contain a zero byte, and eight such draws in a
  // row are practically impossible.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto made = app.call("create_backup", {{"password", kPassword}, {"destPath", dest.string()}});
    ASSERT_TRUE(made.ok) << made.error();
    EXPECT_TRUE(made.value.is_null());
    file = read_file(dest);
    // The salt is bytes 20 to 35. std::find returning the end of that range means it holds no zero
    // byte, so the file can go to the tool.
    if (std::find(file.begin() + 20, file.begin() + 36, 0) == file.begin() + 36) break;
  }
  struct stat st{};
  ::stat(dest.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: owner
  // read and write, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));

  // 48 bytes precede the ciphertext and 16 bytes of tag end it, so anything longer than 64 has a
  // payload. The fixed offsets below rely on this.
  ASSERT_GT(file.size(), 64u);
  const std::uint8_t fixed[20] = {'Z', 'E', 'F', 'A', 'B', 'K', 'P', 1, 0, 0, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(fixed), std::end(fixed), file.begin()));
  std::string salt(file.begin() + 20, file.begin() + 36);
  // The cost parameters are written out here, not taken from the program's headers. If the program
  // changed them, older backups would stop opening, and this test would fail.
  auto key = test_support::argon2id_tool(kPassword, salt, 65536, 3, 1);
  ASSERT_TRUE(key) << "the argon2 tool (package argon2) did not run";
  // The nonce is bytes 36 to 47, and the ciphertext with its tag runs from 48 to the end. A file
  // of 1000 bytes would pass 952 here and give 936 bytes of plaintext.
  auto payload = gcm_open(*key, file.data() + 36, file.data() + 48, file.size() - 48);
  ASSERT_TRUE(payload) << "the backup did not open";
  Facts inside = image_facts(*payload);
  EXPECT_EQ(inside.cases, 2);
  // The lone bar shows that the account row was read and both tokens were empty; a missing row
  // would have given an empty string.
  EXPECT_EQ(inside.token, "|");  // a backup carries no credentials

  // The password rule, with nothing written.
  auto short_pw = app.call("create_backup", {{"password", "абвгдеёжзий"}, {"destPath", (folder / "b").string()}});
  EXPECT_FALSE(short_pw.ok);
  // The password has 11 letters but 22 bytes in UTF-8, so a check that counted bytes would have
  // let it through.
  EXPECT_EQ(short_pw.error(), "crypto error: пароль должен быть не короче 12 символов");
  EXPECT_FALSE(fs::exists(folder / "b"));

  // A failed write leaves the older backup at that path whole.
  auto blocked = [&] {
    // Half the size of the finished backup is too little for a new one of the same database, so
    // the write has to fail partway. The limit must be in place before the restart, as the program
    // takes it over when it starts.
    test_support::FullDisk full(file.size() / 2);  // inherited by the program started now
    app.restart();                                 // an up-to-date database opens on a full disk
    return app.call("create_backup", {{"password", kPassword}, {"destPath", dest.string()}});
  }();
  // The running program still carries the limit after FullDisk is gone; a fresh process is needed
  // for the calls that follow.
  app.restart();
  EXPECT_FALSE(blocked.ok);
  EXPECT_TRUE(blocked.error().starts_with("не удалось сохранить файл: ")) << blocked.error();
  EXPECT_EQ(read_file(dest), file);
  // The destination treats the existing backup file as a folder, which the system refuses with
  // ENOTDIR.
  auto nowhere = app.call("create_backup", {{"password", kPassword}, {"destPath", (dest / "нет" / "b").string()}});
  EXPECT_EQ(nowhere.error(), "не удалось сохранить файл: Not a directory");
  // Never over the program's own files, and no folder is made among them.
  auto own = app.call("create_backup", {{"password", kPassword}, {"destPath", (data_dir() / "dumvel.db.enc").string()}});
  EXPECT_EQ(own.error(), "не удалось сохранить файл: Permission denied");
  auto own_new = app.call("create_backup", {{"password", kPassword}, {"destPath", (data_dir() / "new" / "b").string()}});
  EXPECT_EQ(own_new.error(), "не удалось сохранить файл: Permission denied");
  EXPECT_FALSE(fs::exists(data_dir() / "new"));
}

TEST_F(BackupCommands, RestoreCountsOneChangeKeepsTheSessionAndSurvivesARestart) {
  change_directly(2, "old-token");
  // Read before the backup is made, so it is the counter the backup will contain. The check after
  // the restore is built on it.
  std::int64_t changes_in_backup = facts_directly().local_changes;
  fs::path dest = home() / "b.dumvel-backup";
  {
    // The session lives in its own block so that the program has ended before the database is
    // opened directly again.
    AppSession app(root.path());
    auto made = app.call("create_backup", {{"password", kPassword}, {"destPath", dest.string()}});
    ASSERT_TRUE(made.ok) << made.error();
  }
  // From here this computer differs from the backup in both cases and tokens: three cases against
  // two, "this-computer" against "old-token". The final checks can thus tell which side each value
  // came from.
  change_directly(1, "this-computer");
  Facts before = facts_directly();
  ASSERT_EQ(before.cases, 3);
  auto archived_before = archives().size();

  AppSession app(root.path());
  // Only the start of each message is compared, because a read failure ends with the system's own
  // text.
  struct Refusal {
    std::string password;
    std::string path;
    std::string error_start;
  } refusals[] = {
      {"неверный пароль!", dest.string(), "crypto error: неверный пароль или повреждённый файл резервной копии"},
      {kPassword, (home() / "нет.dumvel-backup").string(), "не удалось прочитать файл: "},
      {kPassword, home().string(), "не удалось прочитать файл: "},
  };
  // The refusals run before the successful restore on purpose: the archive count at the end would
  // be too high if one of them had archived the database.
  for (const auto& r : refusals) {
    auto answer = app.call("restore_backup", {{"password", r.password}, {"srcPath", r.path}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with(r.error_start)) << answer.error();
  }
  auto restored = app.call("restore_backup", {{"password", kPassword}, {"srcPath", dest.string()}});
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_TRUE(restored.value.is_null());
  // The program must have exited before facts_directly opens its database, and a clean exit is
  // part of what is tested.
  ASSERT_EQ(app.stop(), 0);

  Facts after = facts_directly();
  EXPECT_EQ(after.cases, 2);
  EXPECT_EQ(after.token, "this-computer|this-computer");
  // The counter continues from the backup's value, not from this computer's. With 5 in the backup,
  // the result must be 6, however many changes were made here since.
  EXPECT_EQ(after.local_changes, changes_in_backup + 1);
  EXPECT_EQ(archives().size(), archived_before + 1);

  // The next start of the program opens the restored data.
  app.restart();
  auto listed = app.call("list_cases");
  ASSERT_TRUE(listed.ok) << listed.error();
  EXPECT_EQ(listed.value.size(), 2u);
}

// The archives beside the database file, newest first: read from their names here, the
// seconds as numbers and then the counter after them.
std::vector<fs::path> archives_newest_first(const fs::path& data) {
  std::vector<std::pair<std::pair<long long, long long>, fs::path>> found;
  const std::string prefix = "dumvel.db.enc.bak-";
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // A name without a counter keeps 0 here, so "1000000000" sorts as older than "1000000000-002".
    long long seconds = 0, counter = 0;
    // Parsed as numbers because text order would be wrong: "999999999" would sort after
    // "1000000000". With no second number, sscanf leaves counter untouched.
    std::sscanf(name.c_str() + prefix.size(), "%lld-%lld", &seconds, &counter);
    found.push_back({{seconds, counter}, e.path()});
  }
  // Sorting through reverse iterators puts the largest pair first: newest second, then highest
  // counter within it.
  std::sort(found.rbegin(), found.rend());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Seven restores as fast as the program answers, from the start of a second: each archives
// the file it replaces, the three archives kept are the three files last replaced, however
// many restores share a second. Archives left by earlier restores go first, in the order of
// their seconds (a nine-digit second is older than any ten-digit one).
TEST_F(BackupCommands, RestoresInOneSecondKeepTheFilesTheyReplaced) {
  change_directly(1, "t");
  for (const char* older : {"dumvel.db.enc.bak-999999999", "dumvel.db.enc.bak-1000000000", "dumvel.db.enc.bak-1000000000-002"})
    write_file(data_dir() / older, Bytes{1});
  AppSession app(root.path());
  // One automatic copy is the source for all seven restores, so differences between archives come
  // from the files replaced and not from what is restored.
  auto made = app.call("run_auto_backup", {{"dir", (fs::path(root.path()) / "copies").string()}});
  ASSERT_TRUE(made.ok) << made.error();
  const std::string copy = made.value["made"]["path"];

  using namespace std::chrono;
  auto now = system_clock::now();
  // Starting on a whole second gives the loop as much of that second as possible, which makes
  // shared timestamps likely.
  std::this_thread::sleep_until(ceil<seconds>(now));
  std::vector<Bytes> replaced;
  std::set<long long> seconds_used;
  for (int i = 0; i < 7; ++i) {
    // Must be read before the restore, which replaces this file. The bytes are compared later with
    // the archive made from it.
    replaced.push_back(read_file(data_dir() / "dumvel.db.enc"));
    auto restored = app.call("restore_auto_backup", {{"path", copy}});
    ASSERT_TRUE(restored.ok) << restored.error();
    auto kept = archives_newest_first(data_dir());
    ASSERT_EQ(kept.size(), 3u) << "after restore " << i + 1;
    // Four archives exist at this moment and three stay. The new one is first, the two planted in
    // second 1000000000 follow, and 999999999 is the one dropped.
    if (i == 0) {
      EXPECT_EQ(kept[1].filename(), "dumvel.db.enc.bak-1000000000-002");
      EXPECT_EQ(kept[2].filename(), "dumvel.db.enc.bak-1000000000");
    }
    // The newest archive must match the last file replaced, and so on backwards. After the fifth
    // restore, kept[0] is replaced[4] and kept[2] is replaced[2]. The bound on replaced.size()
    // skips the planted archives that still fill places after the first two restores.
    for (std::size_t k = 0; k < 3 && k < replaced.size(); ++k)
      EXPECT_EQ(read_file(kept[k]), replaced[replaced.size() - 1 - k]) << "after restore " << i + 1 << ": " << kept[k];
    // The prefix "dumvel.db.enc.bak-" is 18 characters long. stoll stops at the dash before a
    // counter, so archives of the same second count once.
    seconds_used.insert(std::stoll(kept[0].filename().string().substr(18)));
  }
  // Printed and not asserted, because how many restores fit into a second depends on the machine.
  std::printf("7 restores in %zu second(s)\n", seconds_used.size());
}

// A damaged database file ends start-up with where the data and its copies are; the way
// the README gives (the file moved aside, an archive put in its place) brings the data back.
TEST_F(BackupCommands, ADamagedFileSaysWhereTheCopiesAreAndAnArchiveBringsTheDataBack) {
  std::string copies;
  {
    AppSession app(root.path());
    auto folder = app.call("default_backup_dir");
    ASSERT_TRUE(folder.ok) << folder.error();
    copies = folder.value;
    // An ASSERT inside a lambda leaves only the lambda, so a failed creation is recorded while the
    // test goes on.
    auto sample = [&](const char* number) {
      auto form = test_support::sample_case();
      form.number = number;
      auto created = app.call("create_case", {{"case", Json(form)}});
      ASSERT_TRUE(created.ok) << created.error();
    };
    sample("2-1/2026");
    auto made = app.call("run_auto_backup", {{"dir", copies}});
    ASSERT_TRUE(made.ok) << made.error();
    // Added after the copy was made, so the copy holds one case and the file archived by the
    // restore holds two. The count at the end of the test depends on this difference.
    sample("2-2/2026");
    // The restore archives the file with both cases.
    auto restored = app.call("restore_auto_backup", {{"path", made.value["made"]["path"]}});
    ASSERT_TRUE(restored.ok) << restored.error();
  }
  const fs::path file = data_dir() / "dumvel.db.enc";
  Bytes damaged = read_file(file);
  // One flipped bit in the middle is enough: the file is encrypted with authentication, so it
  // fails as a crypto error instead of opening with a wrong value.
  damaged[damaged.size() / 2] ^= 0x10;
  write_file(file, damaged);
  auto archive = archives_newest_first(data_dir());
  ASSERT_EQ(archive.size(), 1u);

  // The program gets the same credential folder as the sessions above. With another key the file
  // would fail to open for a different reason than the damage.
  auto env = test_support::isolated_env(root.path());
  env["DUMVEL_CREDENTIALS"] = "file:" + root.path() + "/credentials";
  // Started as a bare child process, since the program is expected to end with status 1 during
  // start-up and never answer a call.
  test_support::Child run(test_support::dumvel_binary(), {"--headless"}, env);
  EXPECT_EQ(run.wait(), 1);
  const std::string err = run.read_stderr();
  ASSERT_NE(err.find("failed to open database: crypto error: "), std::string::npos) << err;
  // Said once, in the text the user reads before the program ends.
  for (const std::string& line : {"\nПапка данных: " + data_dir().string() + ".",
                                  "\nАрхивы прежних версий файла, сделанные при восстановлении (новые первыми):\n  " +
                                      archive[0].string(),
                                  "\nАвтоматические копии: " + copies + " (последняя — "}) {
    const auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << err;
    // The second search starts one character past the first hit. If the line was missing, at + 1
    // wraps to 0 and finds nothing again, so only the check above reports it.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << line << " is said twice\n" << err;
  }
  EXPECT_EQ(read_file(file), damaged) << "the damaged file is left as it was";

  // Moved out of the data folder first, which frees the name for the archive and keeps the damaged
  // file, as the README's way does.
  fs::rename(file, fs::path(root.path()) / "damaged.db.enc");
  fs::rename(archive[0], file);
  AppSession again(root.path());
  auto listed = again.call("list_cases");
  ASSERT_TRUE(listed.ok) << listed.error();
  // Two cases prove the data came from the archive; the automatic copy would have given one.
  EXPECT_EQ(listed.value.size(), 2u);
}

TEST_F(BackupCommands, ABackupFromANewerProgramIsRefused) {
  change_directly(1, "t");
  auto conn = dumvel::db::conn_from_bytes(std::nullopt);
  ASSERT_TRUE(conn);
  // One above the newest schema this build knows is the smallest version that must be refused. The
  // database has no tables of ours, so the refusal has to come from the version number.
  ASSERT_TRUE(conn->exec("PRAGMA user_version = " + std::to_string(dumvel::db::migrations::kLatestVersion + 1)));
  auto image = dumvel::db::serialize(*conn);
  ASSERT_TRUE(image);
  fs::create_directories(home());
  fs::path file = home() / "newer.dumvel-backup";
  // Packed directly because create_backup would reject so short a password. Restoring does not
  // apply the length rule, so the version check is reached.
  write_file(file, *dumvel::db::backup::pack(*image, "x"));

  AppSession app(root.path());
  auto answer = app.call("restore_backup", {{"password", "x"}, {"srcPath", file.string()}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "копия сделана более новой версией Dumvel — обновите программу, чтобы её восстановить");
  app.stop();
  EXPECT_EQ(facts_directly().cases, 1);
}

// The most memory the program has held so far, from the kernel's count.
std::size_t peak_bytes(int pid) {
  // VmHWM is the peak resident size in kB. substr(6) cuts the label, and stoull skips the blanks
  // and stops before the unit: "VmHWM: 20480 kB" gives 20971520 bytes.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  // Zero means that no reading was found, for example because the process has ended, and not that
  // it used no memory.
  return 0;
}

// Files no backup and no copy can be: a pipe nobody writes to, a link to an endless device,
// and large sparse files, the one with a backup's header larger than any image. Each answer
// comes within seconds and says what the file is, the program reads none of them whole, and
// it goes on answering with the database as it was.
TEST_F(BackupCommands, HostileFilesAreRefusedInBoundedTimeAndMemory) {
  change_directly(1, "t");
  const fs::path dir = home() / "hostile";
  fs::create_directories(dir);
  // A well-formed copy name, so the refusals below are about the file itself and not about what it
  // is called.
  const std::string copy_name = "dumvel-2025-03-14_093005.dumvel-auto";
  auto sparse = [&](const fs::path& p, std::uintmax_t size, const std::string& head) {
    // The temporary stream is closed at the end of this statement, so the head is on disk before
    // resize_file extends the file. The extension is a hole that reads as zeros and takes almost
    // no disk space.
    std::ofstream(p, std::ios::binary) << head;
    fs::resize_file(p, size);
    return p;
  };
  const std::string not_a_file = "не удалось прочитать файл: это не обычный файл (папка, канал или устройство)";
  const std::string not_a_backup = "crypto error: файл не похож на резервную копию Dumvel";
  const std::string not_a_copy = "это не автоматическая копия Dumvel";
  struct Case {
    const char* what;
    std::string command;
    fs::path path;
    std::string error;
  };
  std::vector<Case> table;
  // Both commands get the same kinds of file, each kind in a folder of its own, because an
  // automatic copy must keep the same valid name in all of them.
  for (const std::string command : {"restore_backup", "restore_auto_backup"}) {
    const bool copy = command == "restore_auto_backup";
    const fs::path sub = dir / command;
    fs::create_directories(sub);
    const std::string name = copy ? copy_name : "x.dumvel-backup";
    for (const char* kind : {"fifo", "zero", "big", "huge"}) fs::create_directories(sub / kind);
    // A plain blocking open of a pipe for reading waits until a writer appears, which never
    // happens here. The command has to find out what the file is without waiting.
    ASSERT_EQ(::mkfifo((sub / "fifo" / name).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", sub / "zero" / name);
    table.push_back({"a FIFO", command, sub / "fifo" / name, copy ? not_a_copy : not_a_file});
    table.push_back({"a link to /dev/zero", command, sub / "zero" / name, copy ? not_a_copy : not_a_file});
    // For a backup the zeros already fail as a header, so the answer is about the format. An
    // automatic copy is judged by its size, and 3 GB is over the 2 GB limit.
    table.push_back({"3 GB of zeros", command, sparse(sub / "big" / name, 3ull << 30, ""),
                     copy ? "файл слишком велик для автоматической копии Dumvel: копия не бывает больше 2 ГБ"
                          : not_a_backup});
    if (!copy)
      table.push_back({"20 GB behind a backup's header", command,
                       sparse(sub / "huge" / name, 20ull << 30, std::string(dumvel::db::backup::kMagic) + '\1'),
                       "файл слишком велик для резервной копии Dumvel: копия не бывает больше 2 ГБ"});
  }

  AppSession app(root.path());
  // One process goes through the whole table, so a file that blocked or ended it would also be
  // noticed by the next call.
  for (const auto& c : table) {
    SCOPED_TRACE(c.command + " of " + c.what);
    const Json args = c.command == "restore_backup" ? Json{{"password", "x"}, {"srcPath", c.path.string()}}
                                                    : Json{{"path", c.path.string()}};
    const auto start = std::chrono::steady_clock::now();
    auto answer = app.call(c.command, args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), c.error);
    // The peak never falls, so after each row this bound covers the files before it too. 512 MiB
    // is far below the 3 GB and 20 GB files, so reading one whole would exceed it.
    EXPECT_LT(peak_bytes(app.pid()), std::size_t{512} << 20);
    auto listed = app.call("list_cases");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value.size(), 1u);
  }
  app.stop();
  // A restore archives the database file before replacing it, so no archives means that none of
  // the refused files got that far.
  EXPECT_TRUE(archives().empty());
}

// A backup sealed with the right password, or a copy with this computer's key, that holds
// another program's database or no database at all would restore as an empty one: refused
// with the backup's own text, before anything is replaced.
TEST_F(BackupCommands, ABackupOfAForeignOrEmptyDatabaseIsRefusedAndTheCasesStay) {
  change_directly(1, "t");
  Bytes foreign;
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &other), SQLITE_OK);
    sqlite3_exec(other, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES (1, 'x')",
                 nullptr, nullptr, nullptr);
    sqlite3_int64 size = 0;
    // With flags 0, SQLite returns a copy in memory of its own, to be released with sqlite3_free
    // after the bytes are taken over.
    unsigned char* bytes = sqlite3_serialize(other, "main", &size, 0);
    foreign.assign(bytes, bytes + size);
    sqlite3_free(bytes);
    sqlite3_close(other);
  }
  const fs::path copies = home() / "copies";
  fs::create_directories(copies);
  struct Payload {
    const char* what;
    Bytes image;
    const char* copy_name;
  } payloads[] = {{"another program's database", foreign, "dumvel-2025-03-14_093005.dumvel-auto"},
                  {"nothing", {}, "dumvel-2025-03-15_093005.dumvel-auto"},
                  {"not a database", Bytes(4096, 7), "dumvel-2025-03-16_093005.dumvel-auto"}};
  {
    // Opened for its key: a copy encrypted with db->crypto() decrypts on this computer, so the
    // refusal must come from the contents. The block closes the database before the program
    // starts.
    auto db = open_direct();
    for (const auto& p : payloads) {
      write_file(home() / (std::string(p.copy_name) + ".dumvel-backup"), *dumvel::db::backup::pack(p.image, "x"));
      write_file(copies / p.copy_name, *db->crypto().encrypt(p.image));
    }
  }
  AppSession app(root.path());
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.what);
    const fs::path backup = home() / (std::string(p.copy_name) + ".dumvel-backup");
    auto restored = app.call("restore_backup", {{"password", "x"}, {"srcPath", backup.string()}});
    EXPECT_FALSE(restored.ok);
    EXPECT_EQ(restored.error(), "crypto error: файл не похож на резервную копию Dumvel");
    auto copied = app.call("restore_auto_backup", {{"path", (copies / p.copy_name).string()}});
    EXPECT_FALSE(copied.ok);
    EXPECT_EQ(copied.error(), "это не автоматическая копия Dumvel");
    // Asked after each payload, so a restore that emptied the database would be pinned to the one
    // that caused it.
    EXPECT_EQ(app.call("list_cases").value.size(), 1u);
  }
  app.stop();
  EXPECT_EQ(facts_directly().cases, 1);
  EXPECT_TRUE(archives().empty());
}

TEST_F(BackupCommands, DefaultFolderComesFromTheUserDirsSettings) {
  fs::create_directories(fs::path(root.path()) / "config");
  // $HOME is written literally; the program must expand it to its own home folder for the expected
  // path below to match.
  std::ofstream(fs::path(root.path()) / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n";
  AppSession app(root.path());
  auto answer = app.call("default_backup_dir");
  ASSERT_TRUE(answer.ok) << answer.error();
  fs::path expected = home() / "Документы" / "Dumvel" / "Резервные копии";
  EXPECT_EQ(answer.value, expected.string());
  // Asking for the default folder must not create it; the folders appear only when a backup is
  // written there.
  EXPECT_FALSE(fs::exists(expected));

  // A backup into it makes the folders that are missing, private.
  fs::path dest = expected / "копия.dumvel-backup";
  auto made = app.call("create_backup", {{"password", kPassword}, {"destPath", dest.string()}});
  ASSERT_TRUE(made.ok) << made.error();
  EXPECT_TRUE(fs::is_regular_file(dest));
  // The Documents folder is checked too, since it was missing as well and create_backup had to
  // make the whole chain.
  for (const fs::path& dir : {home() / "Документы", home() / "Документы" / "Dumvel", expected}) {
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(BackupCommands, NoDocumentsFolderAnswersUnknownPath) {
  // No home and no user-dirs entry: the system has no Documents folder.
  AppSession app(root.path(), {{"HOME", ""}});
  auto answer = app.call("default_backup_dir");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "unknown path");
}

TEST_F(BackupCommands, AutomaticCopies) {
  change_directly(2, "old-token");
  // Taken before the copy is made, so it is the counter the copy contains; the last check of the
  // test adds one to it.
  std::int64_t changes_in_copy = facts_directly().local_changes;
  fs::path dir = fs::path(root.path()) / "copies" / "auto";
  std::string copy_path;
  {
    AppSession app(root.path());
    auto first = app.call("run_auto_backup", {{"dir", dir.string()}});
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["dir"], dir.string());
    EXPECT_TRUE(first.value["previous"].is_null());
    ASSERT_TRUE(first.value["made"].is_object());
    copy_path = first.value["made"]["path"];
    EXPECT_TRUE(dumvel::db::auto_backup::parse_name(first.value["made"]["name"].get<std::string>()));
    EXPECT_EQ(first.value["copies"], Json::array({first.value["made"]}));

    // What cut writes of copies left is removed by the next run; the user's files stay.
    for (const char* name : {"dumvel-2025-03-14_093005.tmp", "notes.tmp", "dumvel-x.tmp"})
      write_file(dir / name, Bytes(64, 1));
    // A second run on the same day makes no new copy, but it still sweeps leftovers. Only the name
    // with a full date and time is removed; "notes.tmp" and "dumvel-x.tmp" do not fit the pattern.
    auto second = app.call("run_auto_backup", {{"dir", dir.string()}});
    ASSERT_TRUE(second.ok) << second.error();
    EXPECT_FALSE(fs::exists(dir / "dumvel-2025-03-14_093005.tmp"));
    EXPECT_TRUE(fs::exists(dir / "notes.tmp") && fs::exists(dir / "dumvel-x.tmp"));
    EXPECT_TRUE(second.value["made"].is_null());
    EXPECT_EQ(second.value["previous"], first.value["made"]["made"]);

    auto listed = app.call("list_auto_backups", {{"dir", dir.string()}});
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value, first.value["copies"]);

    // A regular file where a parent folder should be makes creating the folder fail, whatever
    // rights the test runs with.
    std::ofstream(fs::path(root.path()) / "a-file") << "x";
    std::string bad = (fs::path(root.path()) / "a-file" / "sub").string();
    auto failed = app.call("run_auto_backup", {{"dir", bad}});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error().starts_with("не удалось сделать резервную копию в «" + bad + "»: io error: "))
        << failed.error();
    auto unlistable = app.call("list_auto_backups", {{"dir", (fs::path(root.path()) / "a-file").string()}});
    EXPECT_FALSE(unlistable.ok);
    EXPECT_TRUE(unlistable.error().starts_with("io error: ")) << unlistable.error();

    // A folder that is empty or relative would land in the working directory: refused, nothing written.
    const std::pair<std::string, std::string> refused[] = {
        {"", "не удалось сделать резервную копию в «»: папка не указана"},
        {"copies", "не удалось сделать резервную копию в «copies»: путь к папке должен быть полным, от корня файловой "
                   "системы"},
    };
    // Counts the entries of the working directory, so that the empty folder name is covered too: a
    // stray file under an unknown name would change the number.
    const auto here = std::distance(fs::directory_iterator(fs::current_path()), fs::directory_iterator());
    for (const auto& [folder, text] : refused) {
      auto answer = app.call("run_auto_backup", {{"dir", folder}});
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error(), text);
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "copies"));
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::current_path()), fs::directory_iterator()), here);

    // No file was written at this path, yet the answer is about it not being a copy and not about
    // a failed read.
    auto not_a_copy = app.call("restore_auto_backup", {{"path", (dir / "b.dumvel-backup").string()}});
    EXPECT_FALSE(not_a_copy.ok);
    EXPECT_EQ(not_a_copy.error(), "это не автоматическая копия Dumvel");
  }

  // A copy made by another computer, under another key.
  test_support::TempDir other_root;
  fs::path foreign_dir = fs::path(other_root.path()) / "copies";
  {
    // An in-memory credential store shares nothing with this root, so the other database gets a
    // key that the program under test cannot have.
    auto other = Database::open(fs::path(other_root.path()) / "data", platform::memory_store(), dumvel::repository::bookkeeping::hooks());
    ASSERT_TRUE(other);
    auto run = dumvel::db::auto_backup::run(**other, foreign_dir, dumvel::db::auto_backup::local_now());
    ASSERT_TRUE(run && run->made);
  }

  // As in the backup test, a third case and new tokens make this computer differ from the copy
  // before it is restored.
  change_directly(1, "this-computer");
  AppSession app(root.path());
  auto foreign = app.call("restore_auto_backup",
                          {{"path", dumvel::db::auto_backup::list(foreign_dir)->front().path}});
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.error(), "копия сделана на другом компьютере — её можно открыть только там");

  auto restored = app.call("restore_auto_backup", {{"path", copy_path}});
  ASSERT_TRUE(restored.ok) << restored.error();
  EXPECT_TRUE(restored.value.is_null());
  ASSERT_EQ(app.stop(), 0);
  Facts after = facts_directly();
  EXPECT_EQ(after.cases, 2);
  EXPECT_EQ(after.token, "this-computer|this-computer");
  // Restoring a copy counts as one change on top of the copy's own counter, the same rule as for a
  // backup.
  EXPECT_EQ(after.local_changes, changes_in_copy + 1);
}

}  // namespace
