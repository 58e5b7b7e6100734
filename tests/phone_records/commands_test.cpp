// The phone-record commands through the headless program against the fake service: what an
// independent phone sealed is collected and filed; the outbox sends what the desktop then
// collects.
#include <libsecret/secret.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "account_plugin/plugin.hpp"
#include "framework/headless.hpp"
#include "lib/headless_run.hpp"
#include "lib/keychains.hpp"
#include "lib/run.hpp"
#include "phone_records/keychain.hpp"
#include "phone_records/seal_fixture.hpp"
#include "speech/models.hpp"
#include "support/fake_service/fake_blobs.hpp"
#include "vendrix_e2e/base64.hpp"

namespace phone_test {
namespace {

using framework::Json;
using test_support::FakeBlobs;
using test_support::FakeService;
using test_support::Script;

// The account id goes into the derivation of the recordings key together with kPassphrase, so a
// change to either gives another key. The password serves only to sign in.
const test_support::User kAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
const std::string kPassphrase = "пароль синхронизации";

struct Outcome {
  std::vector<Json> answers;
  std::vector<Json> events;
};

// Reads 64 hex digits as 32 bytes, two digits for each: "0aff" at the start gives 0x0a, then 0xff.
// Characters after the 64th are ignored, so a line end in a tool's output does no harm; shorter
// input makes substr or stoi throw.
Secret key_from_hex(const std::string& hex) {
  Secret k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

// A fixture with the fake service and its file store beside the program's isolated home. Each
// drive() is a run of its own, so what one call leaves for the next must have reached the disk,
// the credential store or the service. Commands that have to overlap go into a single drive().
class PhoneCommands : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    fake.add_user(kAnna);
    // Small parts make a sound of some 150 KiB need several of them. phone_uploads stores its
    // files with the same part size.
    blobs.set_part_size(64 * 1024);
  }

  // One run of the program over `calls`; answers by position, events in order.
  Outcome drive(const std::vector<std::pair<std::string, Json>>& calls) {
    Outcome r;
    r.answers = call(calls, &r.events);
    return r;
  }
  // Runs one command in a run of its own. If it answers with an error, the failure is recorded
  // without stopping the test and the result is null, so a caller that indexes into the result may
  // report further failures.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = drive({{cmd, std::move(args)}}).answers[0];
    if (!r.contains("ok")) ADD_FAILURE() << cmd << ": " << r.dump();
    return r.value("ok", Json());
  }

  void create_case(const std::string& number, const std::string& title) {
    dumvel::db::models::Case c;
    c.number = number;
    c.type = "Гражданское";
    c.title = title;
    c.status = "active";
    c.created = "2026-03-01";
    // The expected id is 1, so this works only for the first case of a fresh home. The headers
    // used in these tests name case 1 and rely on it.
    ASSERT_EQ(ok("create_case", {{"case", Json(c)}})["id"], 1);
  }
  void sign_in() {
    ok("plugin:vendrix|sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", kAnna.password}});
  }
  // The key as the test's own tools derive it from the passphrase and the account.
  Secret phone_key() {
    auto derived = Tool::run({"derive", kPassphrase, kAnna.id});
    EXPECT_EQ(derived.code, 0) << derived.out;
    return key_from_hex(derived.out);
  }
  // A recording sealed by the independent writer and stored on the service.
  void phone_uploads(const std::string& id, const std::string& sound, const std::string& header) {
    // The plain and the sealed file are rewritten by each upload. The service is given the bytes,
    // so an earlier upload is not affected.
    write_file(root() + "/phone.sound", sound);
    auto sealed = Tool::seal(phone_key(), root() + "/phone.sound", root() + "/phone.sealed", header);
    ASSERT_EQ(sealed.code, 0) << sealed.out;
    FakeBlobs::Stored stored{read_file(root() + "/phone.sealed"), 64 * 1024};
    stored.filename = "dumvel-recording";
    blobs.put(id, 1, stored);
  }
  std::string filed_dir() const { return root() + "/home/Documents/Dumvel/Записи с телефона"; }
  std::string inbox_dir() const { return data_dir() + "/phone-inbox"; }
  void models_present() {
    const fs::path pack = dumvel::speech::models::pack_dir(data_dir());
    for (const auto& f : dumvel::speech::models::catalog().files) {
      fs::create_directories((pack / f.name).parent_path());
      std::ofstream(pack / f.name, std::ios::binary).close();
      // The files are created empty and stretched to the size in the catalogue, which fills them
      // with zeros. That is enough for a new recording to be queued, with no real model on disk.
      fs::resize_file(pack / f.name, f.size);
    }
  }

  // The order matters: blobs is built on fake, and members are constructed in the order declared
  // and destroyed in reverse.
  FakeService fake;
  FakeBlobs blobs{fake};
};

// The title differs from the one the desktop has for this case, the file name contains a colon,
// and there is an extra key, future. None of them may stop the filing.
const std::string kHeaderOfCaseOne =
    R"({"caseId":1,"caseNumber":"2-17/2026","caseTitle":"На телефоне иначе","name":"Встреча с клиентом",)"
    R"("recordedAt":"2026-12-15","durationMs":61000,"fileName":"Встреча: итог.m4a","future":true})";

TEST_F(PhoneCommands, TheDesktopFilesWhatThePhoneSealed) {
  create_case("2-17/2026", "О взыскании долга");
  sign_in();
  phone_uploads("f-1", "the sound of the meeting", kHeaderOfCaseOne);

  // Without the key the file waits, downloaded.
  auto waiting = ok("phone_recordings_collect", {{"today", "2026-12-16"}});
  // The case number and the name are empty because they sit in the sealed header, which cannot be
  // read before the key is known. The file is named by its id alone.
  EXPECT_EQ(waiting, (Json{{"added", Json::array()},
                           {"waiting", {{{"fileId", "f-1"}, {"caseNumber", ""}, {"name", ""},
                                         {"reason", "запись с телефона ждёт пароль синхронизации — "
                                                    "синхронизируйтесь на этом компьютере"}}}}}));
  EXPECT_EQ(ok("recordings_key_known"), false);
  // Learning answers null on success, and the next run already knows the key, so the key was
  // stored and not just held in memory.
  EXPECT_EQ(ok("recordings_key_learn", {{"passphrase", kPassphrase}}), nullptr);
  EXPECT_EQ(ok("recordings_key_known"), true);

  auto collected = ok("phone_recordings_collect", {{"today", "2026-12-16"}});
  ASSERT_EQ(collected["waiting"], Json::array()) << collected;
  ASSERT_EQ(collected["added"].size(), 1u);
  const Json rec = collected["added"][0];
  EXPECT_EQ(rec["caseId"], 1);
  EXPECT_EQ(rec["name"], "Встреча с клиентом");
  // The colon of the header's file name becomes an underscore on disk, while the recording's own
  // name is taken from the header unchanged.
  EXPECT_EQ(rec["path"], filed_dir() + "/Встреча_ итог.m4a");
  EXPECT_EQ(rec["recordedAt"], "2026-12-15");
  // The date added is the today argument of the command; the date recorded comes from the header.
  EXPECT_EQ(rec["addedAt"], "2026-12-16");
  EXPECT_EQ(rec["source"], "f-1");
  EXPECT_EQ(rec["status"], "new");
  EXPECT_EQ(read_file(rec["path"].get<std::string>()), "the sound of the meeting");
  // A filed recording is gone from the service and leaves neither a sealed nor an opened copy in
  // the inbox.
  EXPECT_TRUE(blobs.file_ids().empty());
  EXPECT_TRUE(fs::is_empty(inbox_dir()));
  // The models are missing: it stays new.
  EXPECT_EQ(ok("list_recordings", {{"caseId", 1}})[0]["status"], "new");

  // With the model files present the next one is queued, accurately, finding the speakers.
  models_present();
  phone_uploads("f-2", "second", kHeaderOfCaseOne);
  auto second = ok("phone_recordings_collect", {{"today", "2026-12-16"}});
  ASSERT_EQ(second["added"].size(), 1u);
  EXPECT_EQ(second["added"][0]["status"], "new");  // as created, before queuing
  // The first file already has this name, so the second gets a number before the extension and
  // does not overwrite it.
  EXPECT_EQ(second["added"][0]["path"], filed_dir() + "/Встреча_ итог (2).m4a");
  const Json listed = ok("list_recordings", {{"caseId", 1}});
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& r : listed) {
    if (r["source"] != "f-2") continue;
    // Any status other than new will do, since the queued work may have moved on by the time the
    // list is read.
    EXPECT_NE(r["status"], "new") << r;
    EXPECT_EQ(r["mode"], "accurate");
    EXPECT_EQ(r["speakersHint"], 0);
  }
}

TEST_F(PhoneCommands, ABusyLockOrNoSessionAnswersEmptyWithoutTraffic) {
  const Json empty{{"added", Json::array()}, {"waiting", Json::array()}};
  EXPECT_EQ(ok("phone_recordings_collect", {{"today", "2026-12-16"}}), empty);
  EXPECT_EQ(ok("phone_outbox_send"), Json::array());
  // With nobody signed in, both commands answer empty, and the service must have seen no request
  // at all.
  EXPECT_TRUE(fake.log().empty());

  sign_in();
  phone_uploads("f-1", "x", kHeaderOfCaseOne);
  auto latch = std::make_shared<test_support::Latch>();
  // The listing request is held at the service until the latch opens, which keeps the first
  // collection busy while the other commands run.
  Script held = Script::pass();
  held.latch = latch;
  fake.script("GET", "/v1/records", held);
  // Sign-in has made requests too; clearing the log makes the count below cover only the three
  // commands.
  fake.clear_log();
  // Waits for the held request to arrive, then gives the other commands a second and a half to
  // meet the busy lock. The latch is opened even when the wait reports no arrival, so the held
  // request is not left hanging.
  std::thread opener([&] {
    if (latch->wait_arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    latch->open();
  });
  auto r = drive({{"phone_recordings_collect", {{"today", "2026-12-16"}}},
                {"phone_recordings_collect", {{"today", "2026-12-16"}}},
                {"phone_outbox_send", Json::object()}});
  // The thread must be joined before it goes out of scope, because destroying a joinable
  // std::thread ends the program.
  opener.join();
  EXPECT_EQ(fake.hits("/v1/records"), 1);
  // Either of the two collections may take the lock first, so the test counts the one full answer
  // and does not expect it at a given position. That answer lists one waiting file, as no key has
  // been learned.
  int full = 0;
  for (int i = 0; i < 2; ++i) {
    if (r.answers[i]["ok"] == empty) continue;
    ++full;
    EXPECT_EQ(r.answers[i]["ok"]["waiting"].size(), 1u);
  }
  EXPECT_EQ(full, 1);
  EXPECT_EQ(r.answers[2]["ok"], Json::array());
}

// Phone → service → desktop: the outbox seals and sends with progress, another home of the
// same account collects it, and the next send drops the item and its sound.
TEST_F(PhoneCommands, TheOutboxSendsWhatTheDesktopCollects) {
  create_case("2-17/2026", "О взыскании долга");
  sign_in();
  // 153603 bytes: two full parts of 65536 and 22531 left over, so neither splitting nor joining
  // can rely on an exact multiple.
  const std::string sound = noise(150 * 1024 + 3);
  write_file(root() + "/recorder.m4a", sound);
  const Json item = ok("phone_outbox_add", {{"caseId", 1},
                                            {"sound", root() + "/recorder.m4a"},
                                            {"name", "  Встреча  "},
                                            {"recordedAt", "2026-12-16"},
                                            {"durationMs", 90'000}});
  EXPECT_EQ(item["stage"], "recorded");
  // The number and title are filled in from the case, the name loses its outer spaces, and the
  // file name is the trimmed name with the extension of the recorded sound.
  EXPECT_EQ(item["header"], (Json{{"caseId", 1},
                                  {"caseNumber", "2-17/2026"},
                                  {"caseTitle", "О взыскании долга"},
                                  {"name", "Встреча"},
                                  {"recordedAt", "2026-12-16"},
                                  {"durationMs", 90'000},
                                  {"fileName", "Встреча.m4a"}}));
  // Adding takes the sound over: it leaves the recorder's path and from then on lives in the
  // outbox folder.
  EXPECT_FALSE(fs::exists(root() + "/recorder.m4a"));
  EXPECT_EQ(fs::path(item["sound"].get<std::string>()).parent_path(), fs::path(data_dir()) / "phone-outbox");
  EXPECT_EQ(ok("phone_outbox"), Json::array({item}));
  // A case that does not exist is refused, and the sound offered with it must stay where it was.
  // Here that is the first item's own file, which the following steps still need.
  auto unknown_case = drive({{"phone_outbox_add", {{"caseId", 5}, {"sound", item["sound"]}, {"name", "x"},
                                                 {"recordedAt", "2026-12-16"}, {"durationMs", 1}}}});
  EXPECT_TRUE(unknown_case.answers[0].contains("err"));
  EXPECT_TRUE(fs::exists(item["sound"].get<std::string>()));

  // No key yet: the item says so.
  EXPECT_EQ(ok("phone_outbox_send")[0]["error"],
            "чтобы отправить запись, один раз синхронизируйтесь на этом телефоне");
  ok("recordings_key_learn", {{"passphrase", kPassphrase}});
  // Uses drive() and not ok(), because the progress events are needed as well as the answer.
  auto sent = drive({{"phone_outbox_send", Json::object()}});
  const Json queue = sent.answers[0]["ok"];
  ASSERT_EQ(queue.size(), 1u) << sent.answers[0];
  const Json on_server = queue[0];
  EXPECT_EQ(on_server["stage"], "onServer");
  EXPECT_EQ(on_server["error"], "");
  const std::string file_id = on_server["fileId"];
  const std::string bytes = blobs.stored(file_id, 1)->bytes;
  // Progress counts the sealed bytes that travel, not the length of the sound, so both numbers
  // equal the size of the stored file.
  EXPECT_EQ(on_server["sent"], bytes.size());
  EXPECT_EQ(on_server["total"], bytes.size());
  // The sealed copy goes once the upload is complete, yet the item stays in the queue as onServer
  // until a later send finds the file collected.
  EXPECT_FALSE(fs::exists(data_dir() + "/phone-outbox/" + item["id"].get<std::string>() + ".sealed"));
  ASSERT_FALSE(sent.events.empty());
  const Json last = sent.events.back();
  EXPECT_EQ(last["event"], "phone-outbox-progress");
  // The last event must show sent equal to total, so that a progress display ends full.
  EXPECT_EQ(last["payload"], (Json{{"id", item["id"]}, {"sent", bytes.size()}, {"total", bytes.size()}}));

  write_file(root() + "/from-service", bytes);
  // The test's own tool opens what the program sealed, which checks the format from the other
  // side: phone_uploads has the program open what the tool sealed.
  auto theirs = Tool::open(phone_key(), root() + "/from-service", root() + "/opened");
  ASSERT_EQ(theirs.code, 0) << theirs.out;
  EXPECT_EQ(Json::parse(theirs.out), item["header"]);
  EXPECT_EQ(read_file(root() + "/opened"), sound);

  // The desktop: another home, the same account and passphrase, the case synced there.
  test_support::TempDir desktop;
  // Saved before the environment changes, so the test can return to the phone's home later. Each
  // run takes its folders from these variables, so switching them switches the device.
  const auto phone_env = test_support::isolated_env(root());
  for (const auto& [k, v] : test_support::isolated_env(desktop.path())) setenv(k.c_str(), v.c_str(), 1);
  // The desktop gets a key file of its own; with the phone's file it would already know the key,
  // and learning it here would show nothing.
  setenv("DUMVEL_CREDENTIALS", ("file:" + desktop.path() + "/keys").c_str(), 1);
  create_case("2-17/2026", "О взыскании долга");
  sign_in();
  ok("recordings_key_learn", {{"passphrase", kPassphrase}});
  auto collected = ok("phone_recordings_collect", {{"today", "2026-12-17"}});
  ASSERT_EQ(collected["added"].size(), 1u) << collected;
  EXPECT_EQ(read_file(collected["added"][0]["path"].get<std::string>()), sound);
  EXPECT_EQ(collected["added"][0]["name"], "Встреча");

  // Back on the phone: the next send finds the file gone and drops the item.
  for (const auto& [k, v] : phone_env) setenv(k.c_str(), v.c_str(), 1);
  setenv("DUMVEL_CREDENTIALS", ("file:" + root() + "/keys").c_str(), 1);
  EXPECT_EQ(ok("phone_outbox_send"), Json::array());
  // The sound is deleted only with its item, after another device has taken the file from the
  // service.
  EXPECT_FALSE(fs::exists(item["sound"].get<std::string>()));
}

// What a filing on a failing disk could not remove goes at the next start; the sealed file
// waits for the next collection.
TEST_F(PhoneCommands, AStartRemovesTheOpenedSoundsAFailedFilingLeft) {
  fs::create_directories(inbox_dir());
  write_file(inbox_dir() + "/f-1.sound", "opened");
  write_file(inbox_dir() + "/f-1.sealed", "sealed");
  // Listing the outbox has nothing to do with the inbox; the command is here only to start the
  // program, and the start does the removal.
  EXPECT_EQ(ok("phone_outbox"), Json::array());
  EXPECT_FALSE(fs::exists(inbox_dir() + "/f-1.sound"));
  EXPECT_EQ(read_file(inbox_dir() + "/f-1.sealed"), "sealed");
}

TEST_F(PhoneCommands, LearningNeedsASignedInAccount) {
  auto r = drive({{"recordings_key_learn", {{"passphrase", kPassphrase}}}, {"recordings_key_known", Json::object()}});
  // Without an account there is no id to derive the key from, so learning is refused; asking
  // whether a key is known still gets a plain false.
  EXPECT_EQ(r.answers[0]["err"], "Войдите в аккаунт VENDRIX");
  EXPECT_EQ(r.answers[1]["ok"], false);
}

// With Secret Service on the test's bus the key list lives there, not in a file.
TEST_F(PhoneCommands, TheKeysLiveInTheSecretServiceWhenItAnswers) {
  // Replaces the file store for this test, so the keys go through the real libsecret interface on
  // the test's bus.
  setenv("DUMVEL_CREDENTIALS", "system", 1);
  sign_in();
  ok("recordings_key_learn", {{"passphrase", kPassphrase}});
  EXPECT_EQ(ok("recordings_key_known"), true);
  // The desktop's store works in the desktop's folders.
  EXPECT_TRUE(fs::is_directory(root() + "/data/com.morvanek.dumvel"));
  EXPECT_FALSE(fs::exists(root() + "/data/com.morvanek.dumvel/recordings-keys"));
  // With this flag a lookup ignores the schema name and matches the service and account attributes
  // alone, so the test finds the entry whatever schema it was saved under.
  const SecretSchema any = {"org.example.Other", SECRET_SCHEMA_DONT_MATCH_NAME,
                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                             {nullptr, {}}}};
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(&any, nullptr, &error, "service", "com.morvanek.dumvel", "account",
                                             "recordings-keys", nullptr);
  // The message is evaluated only if the assertion fails, that is when error is not null, so
  // reading error->message does not touch a null pointer on success.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_NE(found, nullptr);
  // The entry is text: the 32 bytes of the key in base64, equal to what the test's own tool
  // derives.
  EXPECT_EQ(std::string(found), vendrix_e2e::to_base64(phone_key().bytes()));
  secret_password_free(found);
  // These entries are kept by the secret service and not under root(), so they are removed by
  // name, the account session's among them.
  for (const char* account : {"recordings-keys", "vendrix-session", "db-encryption-key"})
    secret_password_clear_sync(&any, nullptr, nullptr, "service", "com.morvanek.dumvel", "account", account, nullptr);
  secret_password_clear_sync(&any, nullptr, nullptr, "service", "VENDRIX", "account", "desktop-sso", nullptr);
}

// A credential store that does not answer: the key list goes to the private file.
class SilentStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<platform::Bytes>, platform::KeychainError> get(const std::string&,
                                                                             const std::string&) override {
    return std::unexpected(platform::KeychainError{"no bus"});
  }
  std::expected<void, platform::KeychainError> set(const std::string&, const std::string&,
                                                   const platform::Bytes&) override {
    return std::unexpected(platform::KeychainError{"no bus"});
  }
  std::expected<void, platform::KeychainError> remove(const std::string&, const std::string&) override {
    return std::unexpected(platform::KeychainError{"no bus"});
  }
  std::expected<void, platform::KeychainError> probe() override {
    return std::unexpected(platform::KeychainError{"no bus"});
  }
};

TEST_F(PhoneCommands, WithoutAnAnsweringStoreTheKeysGoToTheirFile) {
  framework::Builder b;
  auto silent = std::make_shared<SilentStore>();
  b.manage<platform::CredentialStore>(silent);
  // The account plugin gets the same failing store, so no part of this program has a working one.
  b.plugin(account_plugin::Builder("dumvel", "Dumvel").keychains(dumvel::lib::credential_keychains(silent)).build());
  framework::Plugin probe;
  probe.name = "keys-probe";
  probe.command = [](framework::App& app, const std::string&, framework::Invocation& inv) {
    auto store = dumvel::phone_records::keychain(app);
    if (!store) {
      inv.reply.reject(Json(store.error()));
      return true;
    }
    auto set = (*store)->set("k1");
    // The cast checks which kind of keychain was chosen, and set() shows that it can be written;
    // the file itself is examined after the run.
    inv.reply.resolve(Json{{"file", dynamic_cast<dumvel::phone_records::keys::FileKeychain*>(store->get()) != nullptr},
                           {"set", set.has_value()}});
    return true;
  };
  b.plugin(std::move(probe));
  framework::Context c;
  c.identifier = "com.morvanek.dumvel";
  c.version = "1.4.3";
  c.main_window = {.label = "main", .url = "index.html", .title = "T"};
  // The permission names the probe plugin, and the window label matches the one in the request
  // below.
  c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = {"plugin:keys-probe"}}};
  // The input is a single request line and then ends, so the bridge runs out of input and returns.
  std::istringstream in(R"({"id":1,"cmd":"plugin:keys-probe|keychain","args":{},"window":"main"})" "\n");
  std::ostringstream out;
  ASSERT_EQ(framework::run_stdio_bridge(b, std::move(c), in, out), 0);
  // Only the first output line is parsed, as anything after it would make the text invalid JSON.
  // Without a newline, find gives npos and substr takes the whole text.
  const Json answer = Json::parse(out.str().substr(0, out.str().find('\n')));
  EXPECT_EQ(answer["ok"], (Json{{"file", true}, {"set", true}})) << answer;
  // The bridge alone, without the program's run: the data folders XDG_DATA_HOME names.
  const fs::path file = root() + "/data/com.morvanek.dumvel/recordings-keys";
  EXPECT_EQ(read_file(file), "k1");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: 0600 lets the
  // owner read and write and gives nobody else access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace phone_test
