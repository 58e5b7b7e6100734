#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "framework/paths.hpp"
#include "handlers/phone_records.hpp"
#include "phone_records/inbox.hpp"
#include "phone_records/outbox_fixture.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"
#include "util/unicode.hpp"

namespace phone_test {
namespace {

namespace inbox = dumvel::phone_records::inbox;
namespace seal = dumvel::phone_records::seal;
using dumvel::db::models::Recording;

// Sets variables for one test and puts back what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* was = std::getenv(name.c_str());
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The service side as a map of sealed files.
struct MapRemote final : inbox::Remote {
  std::vector<std::string> order;
  std::map<std::string, std::string> files;
  std::set<std::string> failing_removals;
  std::vector<std::string> downloads, removals;

  std::expected<std::vector<std::string>, std::string> waiting() override {
    std::vector<std::string> out;
    for (const auto& id : order) {
      if (files.contains(id)) out.push_back(id);
    }
    return out;
  }
  std::expected<void, std::string> download(const std::string& id, const fs::path& to) override {
    downloads.push_back(id);
    write_file(to, files.at(id));
    return {};
  }
  std::expected<void, std::string> remove(const std::string& id) override {
    removals.push_back(id);
    if (failing_removals.contains(id)) return std::unexpected("нет связи");
    files.erase(id);
    return {};
  }
};

struct InboxTest : ::testing::Test {
  test_support::TempDir tmp;
  fs::path root = tmp.path();
  std::shared_ptr<dumvel::db::Database> db = dumvel::db::Database::open(root / "data", platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
  inbox::Places places{root / "data" / "phone-inbox", root / "Documents" / "Dumvel" / "Записи с телефона"};
  MapRemote remote;
  std::vector<Secret> keys;
  std::vector<Recording> called;
  std::int64_t case_id = add_case("2-17/2026", "О взыскании");

  InboxTest() { keys.push_back(key_of(1)); }

  std::int64_t add_case(const std::string& number, const std::string& title) {
    return db
        ->write([&](dumvel::db::Connection& c) -> std::expected<std::int64_t, dumvel::db::DbError> {
          auto done = dumvel::db::execute(c,
                                          "INSERT INTO cases (number, client, type, title, created) VALUES "
                                          "(?1, 'Иванов', 'civil', ?2, '2026-03-01')",
                                          number, title);
          if (!done) return std::unexpected(done.error());
          return c.last_insert_rowid();
        })
        .value();
  }
  void sql(const std::string& statement) {
    db->write([&](dumvel::db::Connection& c) -> std::expected<void, dumvel::db::DbError> {
        auto done = dumvel::db::execute(c, statement);
        if (!done) return std::unexpected(done.error());
        return {};
      }).value();
  }

  seal::Header header(const std::string& file_name = "Запись.m4a") {
    return {case_id, "2-17/2026", "О взыскании", "Встреча", "2026-12-15", 61'000, file_name};
  }
  // A recording as the phone seals and uploads it.
  void upload(const std::string& id, const std::string& sound, const seal::Header& h, const Secret& key) {
    write_file(root / "phone.sound", sound);
    ASSERT_TRUE(seal::write(root / "phone.sound", root / "phone.sealed", h, key.key()));
    remote.order.push_back(id);
    remote.files[id] = read_file(root / "phone.sealed");
  }
  void upload(const std::string& id, const std::string& sound) { upload(id, sound, header(), keys[0]); }

  inbox::Collected collect() {
    auto r = inbox::collect(*db, remote, keys, places, "2026-12-16",
                            [&](const Recording& rec) { called.push_back(rec); });
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }
  std::vector<std::string> inbox_files() {
    std::vector<std::string> names;
    if (!fs::exists(places.inbox)) return names;
    for (const auto& e : fs::directory_iterator(places.inbox)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(InboxTest, FilesTheRecordingUnderItsCaseAndDeletesItOnTheService) {
  upload("f-1", "the sound");
  auto got = collect();
  ASSERT_TRUE(got.waiting.empty()) << got.waiting[0].reason;
  ASSERT_EQ(got.added.size(), 1u);
  const Recording& rec = got.added[0];
  EXPECT_EQ(rec.case_id, case_id);
  EXPECT_EQ(rec.name, "Встреча");
  EXPECT_EQ(rec.path, (places.filed / "Запись.m4a").string());
  EXPECT_EQ(rec.duration_ms, 61'000);
  EXPECT_EQ(rec.recorded_at, "2026-12-15");
  EXPECT_EQ(rec.added_at, "2026-12-16");
  EXPECT_EQ(rec.source, "f-1");
  EXPECT_EQ(rec.status, "new");
  EXPECT_EQ(called, got.added);
  EXPECT_EQ(read_file(rec.path), "the sound");
  EXPECT_EQ(remote.removals, std::vector<std::string>{"f-1"});
  EXPECT_TRUE(inbox_files().empty());
  // Private audio: both folders and the filed file are the user's alone.
  for (const fs::path& p : {places.inbox, places.filed, fs::path(rec.path)}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, p == rec.path ? 0600u : 0700u) << p;
  }

  // A second recording of the same name goes beside the first.
  upload("f-2", "another");
  EXPECT_EQ(collect().added.at(0).path, (places.filed / "Запись (2).m4a").string());
}

// A phone's name with bidirectional controls is filed and shown without them.
TEST_F(InboxTest, NamesFromThePhoneLoseTheirBidiControls) {
  seal::Header h = header("\u202Ea4m.exe");
  h.name = "\u2067Встреча\u2069";
  upload("f-1", "x", h, keys[0]);
  auto got = collect();
  ASSERT_EQ(got.added.size(), 1u);
  EXPECT_EQ(got.added[0].name, "Встреча");
  EXPECT_EQ(got.added[0].path, (places.filed / "a4m.exe").string());
}

// Without a data folder nothing falls back to the current one.
TEST(PhonePlaces, AnUnknownDataFolderIsAnError) {
  ScopedEnv env({{"HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  const framework::Paths paths("com.morvanek.dumvel");
  EXPECT_EQ(inbox::places(paths).error(), inbox::kNoDataFolder);
  EXPECT_EQ(dumvel::handlers::phone_records::outbox_dir(paths).error(), inbox::kNoDataFolder);
}

// Each waiting state keeps what it should and the next collection resumes from it.
TEST_F(InboxTest, WaitingFilesResumeWhereTheyStopped) {
  const Secret later_key = key_of(9);
  upload("no-key", "needs a key", header(), later_key);
  seal::Header elsewhere = header();
  elsewhere.case_id = add_case("3-1/2026", "Другое");
  elsewhere.case_number = "2-17/2026";
  elsewhere.case_title = "О взыскании";
  upload("other-case", "wrong case", elsewhere, keys[0]);
  seal::Header unknown = header();
  unknown.case_id = 999;
  upload("no-case", "no case", unknown, keys[0]);
  upload("damaged", "x");
  remote.files["damaged"].back() ^= 1;
  remote.order.push_back("../escape");
  remote.files["../escape"] = "anything";

  auto first = collect();
  EXPECT_TRUE(first.added.empty());
  const std::vector<inbox::Waiting> expected{
      {"no-key", "", "", std::string(inbox::kWaitKey)},
      {"other-case", "2-17/2026", "Встреча", std::string(inbox::kWaitCase)},
      {"no-case", "2-17/2026", "Встреча", std::string(inbox::kWaitCase)},
      {"damaged", "", "", std::string(seal::kDamaged)},
      {"../escape", "", "", "некорректный идентификатор"},
  };
  EXPECT_EQ(first.waiting, expected);
  EXPECT_EQ(inbox_files(), (std::vector<std::string>{"damaged.sealed", "no-case.sealed", "no-key.sealed",
                                                     "other-case.sealed"}));
  EXPECT_TRUE(remote.removals.empty());
  EXPECT_FALSE(fs::exists(root / "data" / "escape.sealed"));

  // Nothing is downloaded twice; each reason stays until its cause goes.
  remote.downloads.clear();
  EXPECT_EQ(collect().waiting, expected);
  EXPECT_TRUE(remote.downloads.empty());

  // The key arrives, the case is synced here: both file now.
  keys.push_back(later_key.clone());
  sql("UPDATE cases SET number = '2-17/2026', title = 'Новое название' WHERE id = " +
      std::to_string(elsewhere.case_id));
  auto third = collect();
  ASSERT_EQ(third.added.size(), 2u);
  EXPECT_EQ(third.added[0].source, "no-key");
  EXPECT_EQ(third.added[1].source, "other-case");
  EXPECT_EQ(third.added[1].case_id, elsewhere.case_id);
  EXPECT_EQ(third.waiting.size(), 3u);
  EXPECT_TRUE(remote.downloads.empty());
}

TEST_F(InboxTest, AFiledFileIsOnlyDeletedOnTheService) {
  upload("f-1", "x");
  remote.failing_removals.insert("f-1");
  testing::internal::CaptureStderr();
  auto first = collect();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Phone recording filed but not deleted from the server (next time): нет связи\n");
  ASSERT_EQ(first.added.size(), 1u);
  EXPECT_TRUE(first.waiting.empty());

  // Next time: no second copy, only the delete; its failure is reported now.
  auto second = collect();
  EXPECT_TRUE(second.added.empty());
  EXPECT_EQ(second.waiting, (std::vector<inbox::Waiting>{{"f-1", "", "", "нет связи"}}));
  remote.failing_removals.clear();
  auto third = collect();
  EXPECT_TRUE(third.added.empty() && third.waiting.empty());
  EXPECT_FALSE(remote.files.contains("f-1"));
  EXPECT_EQ(std::distance(fs::directory_iterator(places.filed), fs::directory_iterator()), 1);
}

// A failed filing leaves only the sealed file: the next collection opens it again and files it once.
TEST_F(InboxTest, AFailedFilingLeavesNoCopyBehind) {
  upload("f-1", "x");
  sql("CREATE TRIGGER refuse BEFORE INSERT ON recordings BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  auto failed = collect();
  ASSERT_EQ(failed.waiting.size(), 1u);
  EXPECT_NE(failed.waiting[0].reason.find("диск полон"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(places.filed));
  EXPECT_EQ(inbox_files(), std::vector<std::string>{"f-1.sealed"});
  sql("DROP TRIGGER refuse");
  auto filed = collect();
  ASSERT_EQ(filed.added.size(), 1u);
  EXPECT_EQ(filed.added[0].path, (places.filed / "Запись.m4a").string());
  EXPECT_EQ(std::distance(fs::directory_iterator(places.filed), fs::directory_iterator()), 1);
}

// A filing whose recording was not written and whose copy could not be removed (a failing
// disk) leaves the sound under its name. The next collection knows it by its bytes and files
// it there, not as a second copy; a file of other bytes, or one a recording names, is not it.
TEST_F(InboxTest, ASoundLeftByAFilingWithoutItsRecordIsFiledOnce) {
  seal::Header mine = header("Встреча.m4a"), other = header("Другая.m4a"), named = header("Своя.m4a");
  upload("f-1", "the meeting", mine, keys[0]);
  upload("f-2", "other sound", other, keys[0]);
  upload("f-3", "owned sound", named, keys[0]);
  fs::create_directories(places.filed);
  write_file(places.filed / "Встреча.m4a", "the meeting");
  write_file(places.filed / "Другая.m4a", "other bytes");  // the same size
  write_file(places.filed / "Своя.m4a", "owned sound");
  db->write([&](dumvel::db::Connection& c) {
      return dumvel::repository::recordings::create(c, case_id, "Своя", (places.filed / "Своя.m4a").string(), 1,
                                                    "2026-12-01", "2026-12-01");
    }).value();

  auto got = collect();
  ASSERT_TRUE(got.waiting.empty()) << got.waiting[0].reason;
  ASSERT_EQ(got.added.size(), 3u);
  EXPECT_EQ(got.added[0].path, (places.filed / "Встреча.m4a").string());
  EXPECT_EQ(got.added[1].path, (places.filed / "Другая (2).m4a").string());
  EXPECT_EQ(got.added[2].path, (places.filed / "Своя (2).m4a").string());
  EXPECT_EQ(read_file(places.filed / "Встреча.m4a"), "the meeting");
  EXPECT_EQ(std::distance(fs::directory_iterator(places.filed), fs::directory_iterator()), 5);
  EXPECT_TRUE(inbox_files().empty());
}

// An opened sound the collection could not remove is gone at the next start.
TEST(InboxOpened, AreRemovedAndTheSealedFilesStay) {
  test_support::TempDir tmp;
  const inbox::Places places{fs::path(tmp.path()) / "phone-inbox", fs::path(tmp.path()) / "filed"};
  fs::create_directories(places.inbox);
  write_file(places.inbox / "f-1.sound", "opened");
  write_file(places.inbox / "f-1.sealed", "sealed");
  inbox::forget_opened(places);
  EXPECT_FALSE(fs::exists(places.inbox / "f-1.sound"));
  EXPECT_TRUE(fs::exists(places.inbox / "f-1.sealed"));
  inbox::forget_opened({fs::path(tmp.path()) / "missing", places.filed});  // no folder: nothing to do
}

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A folder on another file system than `near`: /dev/shm when it is one (no rights needed),
// else a tmpfs mounted for the test; empty when neither can be had. `size` asks for a tmpfs
// of that many bytes, which only a mount gives.
struct OtherFileSystem {
  fs::path dir;
  bool mounted = false;

  explicit OtherFileSystem(const fs::path& near, const char* size = nullptr) {
    if (!size && device_of("/dev/shm") != 0 && device_of("/dev/shm") != device_of(near)) {
      std::string name = "/dev/shm/dumvel-inbox-XXXXXX";
      if (::mkdtemp(name.data())) dir = name;
      return;
    }
    const fs::path point = near / "other-disk";
    fs::create_directories(point);
    const std::string options = std::string("mode=0700") + (size ? std::string(",size=") + size : "");
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted = true;
      dir = point;
    }
  }
  ~OtherFileSystem() {
    if (mounted) {
      ::umount2(dir.c_str(), MNT_DETACH);
    } else if (!dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
};

// Documents on another disk: the sound is copied across, forced to the disk and put in
// place under its free name; nothing of it stays in the inbox.
TEST_F(InboxTest, FilesIntoAFolderOnAnotherFileSystem) {
  OtherFileSystem other(root);
  if (other.dir.empty())
    GTEST_SKIP() << "no folder on another file system than " << root
                 << ": /dev/shm is on the same one or missing, and mounting a tmpfs is not permitted here";
  places.filed = other.dir / "Записи с телефона";
  const std::string sound(200'000, 's');  // more than one piece of the copy
  upload("f-1", sound);
  upload("f-2", "second");
  auto got = collect();
  ASSERT_TRUE(got.waiting.empty()) << got.waiting[0].reason;
  ASSERT_EQ(got.added.size(), 2u);
  EXPECT_EQ(got.added[0].path, (places.filed / "Запись.m4a").string());
  EXPECT_EQ(got.added[1].path, (places.filed / "Запись (2).m4a").string());
  EXPECT_EQ(read_file(got.added[0].path), sound);
  EXPECT_EQ(read_file(got.added[1].path), "second");
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(places.filed), fs::directory_iterator()), 2);  // no temporary left
  struct stat st {};
  ASSERT_EQ(::stat(got.added[0].path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The copy across fails (the other disk is full): the user reads why in Russian, the opened
// sound is gone from both folders, and the sealed file waits for the next collection.
TEST_F(InboxTest, AFilingThatCannotCopyAcrossLeavesOnlyTheSealedFile) {
  OtherFileSystem small(root, "64k");
  if (small.dir.empty()) GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  places.filed = small.dir / "Записи с телефона";
  upload("f-1", std::string(256 * 1024, 's'));
  auto got = collect();
  ASSERT_EQ(got.waiting.size(), 1u);
  EXPECT_TRUE(got.waiting[0].reason.starts_with(inbox::kNotFiled)) << got.waiting[0].reason;
  EXPECT_EQ(inbox_files(), std::vector<std::string>{"f-1.sealed"});
  EXPECT_TRUE(fs::is_empty(places.filed));
  EXPECT_TRUE(remote.files.contains("f-1"));
}

TEST(FreeName, CleansTheProposedNameAndCounts) {
  test_support::TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "taken.m4a", "");
  write_file(dir / "taken (2).m4a", "");
  write_file(dir / "plain", "");
  struct Case {
    std::string proposed;
    std::string name;
  };
  const std::string long_stem(300, 'x');
  for (const Case& c : {
           Case{"Допрос: кто?.m4a", "Допрос_ кто_.m4a"},
           Case{"a\"*/<>\\|b\x01\x7f\u0085.wav", "a_______b___.wav"},
           Case{"taken.m4a", "taken (3).m4a"},
           Case{"plain", "plain (2)"},
           Case{" . . ", "Запись.m4a"},
           Case{"", "Запись.m4a"},
           Case{" ..  .hidden.m4a ", "hidden.m4a"},
           Case{long_stem + ".m4a", std::string(251, 'x') + ".m4a"},
           // Bidirectional controls go: "\u202Ea4m.exe" would show as "exe.m4a".
           Case{"\u202Ea4m.exe", "a4m.exe"},
           Case{"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069Звонок.m4a", "Звонок.m4a"},
           Case{"\u2069\u202E", "Запись.m4a"},
           Case{"a\u200Eb\u2065\u202F.m4a", "a\u200Eb\u2065\u202F.m4a"},  // neighbours stay
       }) {
    SCOPED_TRACE(c.proposed);
    EXPECT_EQ(inbox::free_name(dir, c.proposed).value(), dir / c.name);
  }
  std::string stem;
  for (int i = 0; i < 130; ++i) stem += "ж";  // 260 bytes: cut between two letters
  const std::string name = inbox::free_name(dir, stem + ".m4a").value().filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(dumvel::util::unicode::is_valid(name));
  EXPECT_TRUE(name.ends_with("ж.m4a"));
  // A name that cannot be looked at is not free: it may be a filed recording.
  EXPECT_EQ(inbox::free_name(dir / "plain", "x.m4a").error(), std::errc::not_a_directory);
}

// The service's records: only live files named "dumvel-recording" with a string id.
TEST_F(OutboxTest, ServiceListsTheWaitingRecordings) {
  blobs.put("f-live", 1, {"x", 4, true, true, {}, {}, "dumvel-recording"});
  blobs.put("f-other", 1, {"x", 4, true, true, {}, {}, "notes.txt"});
  blobs.put("f-gone", 1, {"x", 4, true, true, {}, {}, "dumvel-recording"});
  ASSERT_TRUE(client.delete_file("f-gone"));
  for (const char* raw : {R"({"id":7,"data":{"filename":"dumvel-recording"}})",
                          R"({"id":"no-data","deleted_at":null})",
                          R"({"id":"f-extra","data":{"filename":"dumvel-recording","x":1}})",
                          R"({"id":"f-deleted","data":{"filename":"dumvel-recording"},"deleted_at":"2026-01-01"})",
                          R"("text")"}) {
    blobs.add_record_element(raw);
  }
  inbox::ClientRemote remote(client);
  EXPECT_EQ(remote.waiting().value(), (std::vector<std::string>{"f-live", "f-extra"}));
  EXPECT_EQ(fake.log("/v1/records").back().target, "/v1/records?kind=blobs.file");
  EXPECT_TRUE(inbox::waiting_ids(nlohmann::ordered_json::parse(R"({"id":"f"})")).empty());

  EXPECT_TRUE(remote.remove("f-live"));
  EXPECT_TRUE(remote.remove("f-live"));  // gone already: 404 counts as done
  fake.script("DELETE", "/v1/m/blobs/files/f-other", Script::reply(500, R"({"error":"сбой"})"));
  EXPECT_EQ(remote.remove("f-other").error(), "Сбой");
}

}  // namespace
}  // namespace phone_test
