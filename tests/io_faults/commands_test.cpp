// The faults the sweep found, each through the program's commands: failed restores on a
// failing and on a really full disk, a folder sync that fails after the rename, and a
// start-up that meets an I/O error; a disk that stays failed under a write and under a restore.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "faults.hpp"
#include "framework/json.hpp"
#include "home.hpp"
#include "support/app_session.hpp"
#include "support/child.hpp"
#include "support/sample_case.hpp"

namespace io_faults {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using test_support::AppSession;

std::size_t cases(AppSession& app) {
  auto listed = app.call("list_cases");
  return listed.ok ? listed.value.size() : 0;
}

// The archives beside the database file, by path.
Files archives(const Home& home) {
  Files out;
  for (auto& [path, bytes] : files_of(home))
    if (path.filename().string().starts_with("dumvel.db.enc.bak-")) out[path] = bytes;
  return out;
}

// Three failed tries (what a user does when a restore fails), then one that works: the
// failed ones archive and prune nothing, and the database and its file stay as they were.
void three_failed_restores_then_one(const Home& home, AppSession& app, const std::function<void()>& before_each) {
  const Files archived = archives(home);
  ASSERT_EQ(archived.size(), 3u);
  const Files files = files_of(home);
  for (int attempt = 0; attempt < 3; ++attempt) {
    before_each();
    auto answer = app.call("restore_backup", {{"password", kPassword}, {"srcPath", home.cheap_backup().string()}});
    EXPECT_FALSE(answer.ok) << "attempt " << attempt;
    EXPECT_TRUE(archives(home) == archived) << "attempt " << attempt << ": " << answer.error();
    EXPECT_TRUE(files_of(home).at(home.db_file()) == files.at(home.db_file()));
    EXPECT_EQ(cases(app), 3u);
  }
}

TEST(IoFaults, RestoresThatFailOnAFailingDiskKeepEveryArchive) {
  test_support::TempDir dir;
  const Home home = copy_of_prepared(dir.path());
  FaultDisk disk(home.root / "faults", {home.data()});
  AppSession app(home.root.string(), disk.env());
  const std::string replaced = files_of(home).at(home.db_file());
  // The archive is the first write, the restored file's nonce the second.
  three_failed_restores_then_one(home, app, [&] { disk.arm(2, ENOSPC, "write"); });
  disk.disarm();
  const Files archived = archives(home);
  auto restored = app.call("restore_backup", {{"password", kPassword}, {"srcPath", home.cheap_backup().string()}});
  ASSERT_TRUE(restored.ok) << restored.error();
  const Files after = archives(home);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after.contains(home.data() / "dumvel.db.enc.bak-1000000001"));  // the oldest made room
  for (const char* kept : {"dumvel.db.enc.bak-1000000002", "dumvel.db.enc.bak-1000000003"})
    EXPECT_TRUE(after.at(home.data() / kept) == archived.at(home.data() / kept)) << kept;
  std::size_t of_replaced = 0;
  for (const auto& [path, bytes] : after) of_replaced += bytes == replaced ? 1 : 0;
  EXPECT_EQ(of_replaced, 1u);
  EXPECT_EQ(cases(app), 2u);
}

// A tmpfs of its own for the data folder, filled so that the archive of the file still fits
// and the restored file does not. Needs the right to mount; skipped without it.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Leaves `free_bytes` free.
  void fill(std::size_t free_bytes) {
    struct statvfs st {};
    ::statvfs(at_.c_str(), &st);
    const std::size_t available = st.f_bavail * st.f_frsize;
    std::ofstream(at_ / "filler", std::ios::binary) << std::string(available - free_bytes, '\0');
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(IoFaults, RestoresThatFailOnAFullDiskKeepEveryArchive) {
  test_support::TempDir dir;
  SmallDisk disk(fs::path(dir.path()) / "credentials" / "data");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const Home home = copy_of_prepared(dir.path());
  AppSession app(home.root.string());
  ASSERT_EQ(cases(app), 3u);
  const std::size_t size = fs::file_size(home.db_file());
  disk.fill(size + size / 2);
  three_failed_restores_then_one(home, app, [] {});
  fs::remove(home.data().parent_path() / "filler");
  auto restored = app.call("restore_backup", {{"password", kPassword}, {"srcPath", home.cheap_backup().string()}});
  EXPECT_TRUE(restored.ok) << restored.error();
  EXPECT_EQ(archives(home).size(), 3u);
}

// Once the file is renamed into place the change is made: a failing sync of its folder after
// the rename is answered ok, and the program, a restart and the files agree.
TEST(IoFaults, AFolderSyncThatFailsAfterTheRenameIsAnsweredOk) {
  struct Case {
    const char* command;
    int sync;  // which folder sync fails: a restore's archive has one of its own first
    std::size_t cases_after;
  } table[] = {{"create_case", 1, 4}, {"create_backup", 1, 3}, {"run_auto_backup", 1, 3}, {"restore_backup", 2, 2}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.command);
    test_support::TempDir dir;
    const Home home = copy_of_prepared(dir.path());
    FaultDisk disk(home.root / "faults", {home.data(), home.copies(), home.backups()});
    const Files before = files_of(home);
    AppSession app(home.root.string(), disk.env());
    ASSERT_EQ(cases(app), 3u);
    auto form = test_support::sample_case();
    form.number = "2-9/2026";
    const std::string command = c.command;
    const Json args = command == "create_case"     ? Json{{"case", Json(form)}}
                      : command == "create_backup" ? Json{{"password", kPassword}, {"destPath", home.backup().string()}}
                      : command == "run_auto_backup"
                          ? Json{{"dir", home.copies().string()}}
                          : Json{{"password", kPassword}, {"srcPath", home.cheap_backup().string()}};
    disk.arm(c.sync, EIO, "fsync-dir");
    auto answer = app.call(command, args);
    disk.disarm();
    EXPECT_NE(disk.failed(), "- -");
    EXPECT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(cases(app), c.cases_after);
    app.restart();
    EXPECT_EQ(cases(app), c.cases_after);
    const Files after = files_of(home);
    if (command == "create_backup") {
      EXPECT_NE(after.at(home.backup()), before.at(home.backup()));
    }
    if (command == "run_auto_backup") {
      EXPECT_EQ(after.size(), before.size() + 1);
    }
  }
}

// A read error at start-up: said once, with what failed and that the file was left as it is,
// and no advice to move a healthy file aside. The next start opens it.
TEST(IoFaults, AStartUpOnAnIoErrorLeavesTheFileAndSaysSo) {
  test_support::TempDir dir;
  const Home home = copy_of_prepared(dir.path());
  FaultDisk disk(home.root / "faults", {home.data()});
  const std::string file = files_of(home).at(home.db_file());
  disk.arm(1, EIO, "read");
  auto env = test_support::isolated_env(home.root.string());
  env["DUMVEL_CREDENTIALS"] = "file:" + (home.root / "credentials").string();
  for (auto& [k, v] : disk.env()) env[k] = v;
  test_support::Child run(test_support::dumvel_binary(), {"--headless"}, env);
  EXPECT_EQ(run.wait(), 1);
  const std::string err = run.read_stderr();
  const std::string failed =
      "failed to open database: io error: reading " + home.db_file().string() + ": Input/output error";
  EXPECT_NE(err.find(failed), std::string::npos) << err;
  const std::string left = "Файл базы данных оставлен как есть";
  const auto at = err.find(left);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(left, at + 1), std::string::npos) << "said twice:\n" << err;
  EXPECT_EQ(err.find("уберите файл"), std::string::npos) << err;
  EXPECT_EQ(files_of(home).at(home.db_file()), file);

  disk.disarm();
  AppSession again(home.root.string());
  EXPECT_EQ(cases(again), 3u);
}

// The ids of the cases the program shows, or nullopt with what it answered instead.
std::optional<std::vector<std::int64_t>> case_ids(AppSession& app, std::string* said = nullptr) {
  auto listed = app.call("list_cases");
  if (!listed.ok) {
    if (said != nullptr) *said = listed.error();
    return std::nullopt;
  }
  std::vector<std::int64_t> ids;
  for (const auto& c : listed.value) ids.push_back(c["id"].get<std::int64_t>());
  return ids;
}

// A deletion answered as failed on a disk that stays failed is never shown nor stored: while
// the file cannot be read back every command answers the disk's error, and once the disk is
// back the program starts from the file, through one more change and a restart.
TEST(IoFaults, AChangeAnsweredAsFailedOnADiskThatStaysFailedNeverComesBack) {
  struct Case {
    const char* disk;
    FaultDisk::Mode mode;
    int error;
    bool reads;  // whether the file still reads while the disk is failed
  } table[] = {{"pulled", FaultDisk::Mode::stays, EIO, false}, {"read-only", FaultDisk::Mode::writes, EROFS, true}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.disk);
    test_support::TempDir dir;
    const Home home = copy_of_prepared(dir.path());
    FaultDisk disk(home.root / "faults", {home.data()});
    AppSession app(home.root.string(), disk.env());
    const auto before = case_ids(app);
    ASSERT_TRUE(before && before->size() == 3u);
    const std::int64_t doomed = before->front();

    disk.arm(1, c.error, FaultDisk::kEveryCall, c.mode);
    auto deleted = app.call("delete_case", {{"id", doomed}});
    EXPECT_FALSE(deleted.ok);
    std::string said;
    auto during = case_ids(app, &said);
    if (c.reads) {
      EXPECT_EQ(during, before);
    } else {
      EXPECT_FALSE(during) << "shown from memory while the file does not read";
      EXPECT_NE(said.find("io error: reading " + home.db_file().string()), std::string::npos) << said;
      auto backup = app.call("create_backup", {{"password", kPassword}, {"destPath", home.backup().string()}});
      EXPECT_FALSE(backup.ok) << "a backup of what memory holds";
    }

    disk.disarm();
    EXPECT_EQ(case_ids(app), before);
    auto form = test_support::sample_case();
    form.number = "2-9/2026";
    ASSERT_TRUE(app.call("create_case", {{"case", Json(form)}}).ok);
    auto after = case_ids(app);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 4u);
    EXPECT_NE(std::find(after->begin(), after->end(), doomed), after->end());
    app.restart();
    EXPECT_EQ(case_ids(app), after);
  }
}

// A restore that fails on a disk gone read-only leaves its archive behind, a copy of the file
// it did not replace; the next good restore removes it first and so still keeps the two
// older archives beside its own.
TEST(IoFaults, AnArchiveLeftByAFailedRestorePushesOutNoOlderOne) {
  test_support::TempDir dir;
  const Home home = copy_of_prepared(dir.path());
  FaultDisk disk(home.root / "faults", {home.data()});
  AppSession app(home.root.string(), disk.env());
  ASSERT_EQ(cases(app), 3u);
  const Files archived = archives(home);
  const std::string replaced = files_of(home).at(home.db_file());
  const Json restore{{"password", kPassword}, {"srcPath", home.cheap_backup().string()}};
  // The archives in place, without the temporary files the failed writes could not remove
  // (the next start does).
  auto in_place = [&] {
    Files out = archives(home);
    std::erase_if(out, [](const auto& a) { return a.first.filename().string().find(".tmp") != std::string::npos; });
    return out;
  };
  // The first write after the archive is in place: from there on the disk takes no write.
  bool left = false;
  for (long n = 1; n < 50 && !left; ++n) {
    disk.fail_writes_from(n);
    auto answer = app.call("restore_backup", restore);
    disk.disarm();
    ASSERT_FALSE(answer.ok) << "at write " << n;
    left = in_place().size() == archived.size() + 1;
  }
  ASSERT_TRUE(left) << "no failed restore left its archive";
  EXPECT_EQ(cases(app), 3u);

  auto restored = app.call("restore_backup", restore);
  ASSERT_TRUE(restored.ok) << restored.error();
  const Files after = in_place();
  EXPECT_EQ(after.size(), 3u);
  for (const char* kept : {"dumvel.db.enc.bak-1000000002", "dumvel.db.enc.bak-1000000003"})
    EXPECT_TRUE(after.contains(home.data() / kept)) << kept;
  std::size_t of_replaced = 0;
  for (const auto& [path, bytes] : after) of_replaced += bytes == replaced ? 1 : 0;
  EXPECT_EQ(of_replaced, 1u);
  EXPECT_EQ(cases(app), 2u);
}

}  // namespace
}  // namespace io_faults
