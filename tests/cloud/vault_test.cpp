// Two desktops on one account against the fake vault: push, pull, up to date, conflicts,
// and the guards around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "cloud/resolve.hpp"
#include "cloud/vault.hpp"
#include "db/backup.hpp"
#include "db/db_test_util.hpp"
#include "db/image.hpp"
#include "framework/app.hpp"
#include "framework/headless.hpp"
#include "handlers/sync.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cloud_account.hpp"
#include "repository/sync.hpp"
#include "repository/sync_state.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "sync/fetch.hpp"
#include "sync/page_fixture.hpp"
#include "sync/site.hpp"
#include "support/python_script.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/fake_service/fake_vault.hpp"
#include "vendrix_e2e/base64.hpp"

namespace dumvel::cloud {
namespace {

namespace fs = std::filesystem;
using Kind = SyncOutcome::Kind;

const test_support::User kVaultAnna{"u-anna", "anna@example.test", "пароль", "Анна", true, {"dumvel"}};
constexpr const char* kVaultPass = "длинный пароль синхронизации";
// Cases of this type are another computer's work, not equal to this one's.
constexpr const char* kOtherType = "Уголовное";

struct VaultDesktop {
  VaultDesktop(test_support::FakeService& fake, const std::string& name) : name(name) {
    db = db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
    auto issued = fake.issue(kVaultAnna.id);
    store->save(vendrix_client::Saved{fake.origin(), kVaultAnna.email, kVaultAnna.display_name, kVaultAnna.id, issued.refresh}.to_text());
  }
  Said<SyncOutcome> sync(const char* passphrase = kVaultPass) {
    setenv("COMPUTERNAME", name.c_str(), 1);
    return sync_now(*db, client, passphrase);
  }
  void add_case(const std::string& type = "Гражданское") {
    ASSERT_TRUE(db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      db::testing::add_case(c, type);
      return {};
    }));
  }
  std::int64_t count(const std::string& table) {
    return db->read([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
               return db::testing::scalar(c, "SELECT COUNT(*) FROM " + table);
             }).value();
  }
  repository::SyncState state() { return db->read([](db::Connection& c) { return repository::sync_state::get(c); }).value(); }
  repository::CloudAccount row() {
    return db->read([](db::Connection& c) { return repository::cloud_account::get(c); }).value();
  }

  std::string name;
  test_support::TempDir dir;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<vendrix_client::MemoryStore> store = std::make_shared<vendrix_client::MemoryStore>();
  vendrix_client::Client client{vendrix_client::Program{"dumvel", "Dumvel", "1.4.3"}, store};
};

// The pushed blob opened by Python's own Argon2, AES-GCM and SQLite (tests/cloud/backup_reader.py):
// each query's number on a line, or the reader's error.
std::string independent_read(const std::string& blob_b64, const std::vector<std::string>& queries) {
  const fs::path file = fs::temp_directory_path() / ("dumvel-vault-blob-" + std::to_string(::getpid()));
  {
    auto sealed = vendrix_e2e::from_base64(blob_b64).value();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
  }
  std::vector<std::string> args{file.string(), kVaultPass};
  args.insert(args.end(), queries.begin(), queries.end());
  auto script = test_support::run_python("tests/cloud/backup_reader.py", std::move(args));
  fs::remove(file);
  std::string out;
  for (const auto& line : script.lines) out += line + "\n";
  return out + script.err;
}

class VaultTest : public ::testing::Test {
 protected:
  VaultTest() { fake.add_user(kVaultAnna); }
  ~VaultTest() override { unsetenv("COMPUTERNAME"); }
  db::Bytes opened_vault() {
    auto sealed = vendrix_e2e::from_base64(vault.copy(kVaultAnna.id)->blob).value();
    return db::backup::unpack(sealed, kVaultPass).value();
  }

  test_support::FakeService fake;
  test_support::FakeVault vault{fake};
  VaultDesktop a{fake, "PC-A"};
  VaultDesktop b{fake, "PC-B"};
};

TEST_F(VaultTest, TwoDesktopsPushPullAndMeetInAConflict) {
  a.add_case();
  auto first = a.sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->to_json(), framework::Json({{"kind", "pushed"}, {"version", 1}}));  // no serverCopyPath key
  EXPECT_EQ(a.state().local_changes, 0);
  // The vault holds the portable image: no tokens, no voice prints.
  auto image = opened_vault();
  auto tokens = db::inspect_raw(image, [](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
    return db::testing::scalar(c, "SELECT COUNT(*) FROM cloud_account WHERE token <> '' OR refresh_token <> ''") +
           db::testing::scalar(c, "SELECT COUNT(*) FROM recording_speakers WHERE embedding IS NOT NULL");
  });
  EXPECT_EQ(tokens.value(), 0);
  EXPECT_EQ(independent_read(vault.copy(kVaultAnna.id)->blob,
                             {"SELECT COUNT(*) FROM cases",
                              "SELECT COUNT(*) FROM cloud_account WHERE token <> '' OR refresh_token <> ''",
                              "SELECT COUNT(*) FROM recording_speakers WHERE embedding IS NOT NULL"}),
            "1\n0\n0\n");

  // The empty desktop takes it without asking; its safety copy opens with the passphrase.
  auto pulled = b.sync();
  ASSERT_TRUE(pulled) << pulled.error();
  ASSERT_EQ(pulled->kind, Kind::pulled);
  EXPECT_EQ(pulled->version, 1);
  EXPECT_EQ(b.count("cases"), 1);
  EXPECT_EQ(b.row().last_synced_version, 1);
  EXPECT_EQ(b.row().email, kVaultAnna.email);
  EXPECT_EQ(b.state().origin_device, "PC-A");
  std::ifstream copy(pulled->backup_path, std::ios::binary);
  db::Bytes sealed((std::istreambuf_iterator<char>(copy)), {});
  EXPECT_TRUE(db::backup::unpack(sealed, kVaultPass));
  EXPECT_TRUE(fs::path(pulled->backup_path).filename().string().starts_with("dumvel-before-sync-"));

  EXPECT_EQ(b.sync()->to_json(), framework::Json({{"kind", "upToDate"}, {"version", 1}}));
  EXPECT_EQ(a.sync()->kind, Kind::up_to_date);

  // Both change; the first to sync pushes, the other is asked.
  a.add_case();
  b.add_case();
  auto second = a.sync();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->version, 2);
  auto asked = b.sync();
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(asked->kind, Kind::conflict);
  EXPECT_EQ(asked->remote_version, 2);
  EXPECT_EQ(asked->remote_device, "PC-A");
  EXPECT_EQ(asked->local_changes, 1);
  EXPECT_FALSE(asked->local_since.empty());
  EXPECT_EQ(b.count("cases"), 2);  // nothing replaced
}

// The service's copy replaces the database while a court check of this computer waits for
// the site: another computer's case now holds the id, even the same card link, and gets nothing.
TEST_F(VaultTest, ACourtCheckAcrossAPullStoresNothing) {
  namespace site = dumvel::sync::site;
  namespace fetch = dumvel::sync::fetch;
  setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
  const auto hosts = site::hosts();
  site::Hosts loopback = hosts;
  loopback.federal = {"sudrf.localhost", "vsrf.localhost", "oblsud.localhost"};
  site::set_hosts(loopback);
  const auto limits = fetch::limits();
  auto quick = limits;
  quick.prime_pause = std::chrono::milliseconds(0);
  fetch::set_limits(quick);

  test_support::HttpServer court;
  const std::string link = "http://sud.sudrf.localhost:" + std::to_string(court.port()) +
                           "/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=77";
  const auto linked_case = [&](VaultDesktop& d) {
    return d.db->write([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
                 const auto id = db::testing::add_case(c);
                 auto linked = db::execute(c, "INSERT INTO case_sources (case_id, provider, card_url) "
                                              "VALUES (?1, 'gas_pravosudie', ?2)", id, link);
                 if (!linked) return std::unexpected(linked.error());
                 return id;
               }).value();
  };
  const auto id = linked_case(a);
  ASSERT_EQ(a.sync()->kind, Kind::pushed);
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  // This computer took the first copy and has changed nothing since: the second is pulled.
  ASSERT_EQ(linked_case(b), id);
  ASSERT_TRUE(b.db->write([](db::Connection& c) -> std::expected<void, db::DbError> {
    if (auto cleared = repository::sync_state::clear_changes(c); !cleared) return cleared;
    return repository::cloud_account::set_synced(c, 1, "", "2026-01-01T00:00:00+00:00");
  }));

  std::optional<Said<SyncOutcome>> pulled;
  court.set_handler([&](const test_support::HttpRequest& r) -> std::optional<test_support::HttpResponse> {
    test_support::HttpResponse page;
    page.content_type = "text/html; charset=windows-1251";
    if (r.target.find("name_op=sf") != std::string::npos) {
      page.body = "<form>поиск</form>";
      return page;
    }
    if (!pulled) pulled = b.sync();
    page.body = dumvel::sync::test::read_fixture("federal_classic_cp1251.html");
    return page;
  });
  framework::App app{framework::Context{}, std::make_unique<framework::HeadlessBackend>()};
  auto got = handlers::sync::run_case_sync(app, *b.db, id);
  site::set_hosts(hosts);
  fetch::set_limits(limits);

  ASSERT_TRUE(pulled && *pulled) << (pulled ? pulled->error() : "no card request");
  EXPECT_EQ((*pulled)->kind, Kind::pulled);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), handlers::sync::kDatabaseReplaced);
  EXPECT_EQ(b.count("sync_proposals"), 0);
  EXPECT_EQ(b.count("judicial_acts"), 0);
  const auto source = b.db->read([&](db::Connection& c) { return repository::sync::get_source(c, id); }).value();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->last_status, "");
}

TEST_F(VaultTest, APullLosesNoWriteMadeAfterTheDecision) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  auto snapshot = fetch(b.client).value().value();
  auto image = decrypt(snapshot.blob, kVaultPass).value();
  const std::int64_t seen = b.state().local_changes;
  b.add_case();  // between the decision and the replacement
  auto outcome = pull(*b.db, Account::of(b.client), kVaultPass, snapshot, image, seen);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, Kind::conflict);
  EXPECT_EQ(outcome->local_changes, seen + 1);
  EXPECT_EQ(b.count("cases"), 1);
  EXPECT_EQ(b.row().last_synced_version, 0);
}

TEST_F(VaultTest, AVaultBehindThisComputerIsKeptAndPushedOnOnItsVersion) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  const auto older = vault.copy(kVaultAnna.id).value();
  vault.set(kVaultAnna.id, {older.blob, 1, "earlier"});  // reset to one version below L
  auto outcome = a.sync();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, Kind::pushed);
  EXPECT_EQ(outcome->version, 2);
  ASSERT_TRUE(outcome->server_copy_path);
  EXPECT_TRUE(fs::path(*outcome->server_copy_path).filename().string().ends_with("-v1.dumvel-backup"));
  std::ifstream copy(*outcome->server_copy_path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(copy)), {});
  auto decoded = vendrix_e2e::from_base64(older.blob).value();
  EXPECT_EQ(saved, std::string(decoded.begin(), decoded.end()));
}

// The service lost the vault and another computer filled it again: this computer's higher
// version does not entitle it to upload over that work. Asked, with or without changes here,
// nothing is pushed until the user chooses; keeping this computer's data keeps theirs in a file.
TEST_F(VaultTest, AResetVaultRefilledByAnotherComputerIsAConflict) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  vault.set(kVaultAnna.id, {});  // reset: empty again
  b.add_case();
  auto refilled = b.sync();
  ASSERT_TRUE(refilled) << refilled.error();
  ASSERT_EQ(refilled->to_json(), framework::Json({{"kind", "pushed"}, {"version", 1}}));
  const auto theirs = vault.copy(kVaultAnna.id).value();

  for (int changes : {0, 1}) {
    SCOPED_TRACE(changes);
    if (changes) a.add_case();
    auto asked = a.sync();
    ASSERT_TRUE(asked) << asked.error();
    ASSERT_EQ(asked->kind, Kind::conflict);
    EXPECT_EQ(asked->remote_version, 1);
    EXPECT_EQ(asked->remote_device, "PC-B");
    EXPECT_EQ(asked->local_changes, changes);
    EXPECT_EQ(vault.copy(kVaultAnna.id)->blob, theirs.blob);
    EXPECT_EQ(vault.copy(kVaultAnna.id)->version, 1);
    EXPECT_FALSE(fs::exists(a.db->backups_dir()));
    EXPECT_EQ(a.row().last_synced_version, 2);
  }

  auto kept = resolve_conflict(*a.db, a.client, kVaultPass, ConflictChoice::keep_local, 1);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->version, 2);
  ASSERT_TRUE(kept->server_copy_path);
  std::ifstream copy(*kept->server_copy_path, std::ios::binary);
  db::Bytes saved((std::istreambuf_iterator<char>(copy)), {});
  auto cases = db::inspect_raw(db::backup::unpack(saved, kVaultPass).value(),
                               [](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
                                 return db::testing::scalar(c, "SELECT COUNT(*) FROM cases");
                               });
  EXPECT_EQ(cases.value(), 1);  // PC-B's case, kept on PC-A
  EXPECT_EQ(a.count("cases"), 3);
}

// The computer that refilled the vault only put back what this one holds: nothing of it is
// lost by uploading over it.
TEST_F(VaultTest, AResetVaultRefilledWithWhatThisComputerHoldsIsPushedOver) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  ASSERT_EQ(b.sync()->kind, Kind::pulled);
  vault.set(kVaultAnna.id, {});
  ASSERT_EQ(b.sync()->version, 1);  // an empty vault is filled whatever this computer holds
  auto outcome = a.sync();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, Kind::pushed);
  EXPECT_EQ(outcome->version, 2);
  EXPECT_TRUE(outcome->server_copy_path);
}

TEST_F(VaultTest, AnOlderCopyUnderANewerVersionIsNeverPulled) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  const auto first = vault.copy(kVaultAnna.id).value();
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  ASSERT_EQ(b.sync()->kind, Kind::pulled);  // b holds version 2 too, made by PC-A
  // The service serves version 1's copy as version 3: for the maker and for the one who pulled.
  vault.set(kVaultAnna.id, {first.blob, 3, "later"});
  for (VaultDesktop* d : {&a, &b}) {
    SCOPED_TRACE(d->name);
    auto outcome = d->sync();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::conflict);
    EXPECT_EQ(outcome->remote_version, 3);
    EXPECT_EQ(d->count("cases"), 2);
    EXPECT_EQ(d->row().last_synced_version, 2);
  }
}

// After a reset the service numbers the copies from 1 again: the number two computers
// synchronised comes back on a third one's copy, and then on a copy built on that one. Both
// are asked, with changes (PC-A) and without (PC-C); nothing is pushed or pulled.
TEST_F(VaultTest, ANumberGivenOutAgainAfterAResetIsAnotherCopy) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  VaultDesktop c{fake, "PC-C"};
  ASSERT_EQ(c.sync()->kind, Kind::pulled);
  a.add_case();
  vault.set(kVaultAnna.id, {});
  b.add_case(kOtherType);
  ASSERT_EQ(b.sync()->version, 1);
  for (std::int64_t refilled : {2, 3}) {
    SCOPED_TRACE(refilled);
    b.add_case(kOtherType);
    ASSERT_EQ(b.sync()->version, refilled);
    const auto theirs = vault.copy(kVaultAnna.id).value();
    for (VaultDesktop* d : {&a, &c}) {
      SCOPED_TRACE(d->name);
      auto outcome = d->sync();
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->kind, Kind::conflict);
      EXPECT_EQ(outcome->remote_version, refilled);
      EXPECT_EQ(outcome->remote_device, "PC-B");
      EXPECT_EQ(d->row().last_synced_version, 2);
    }
    EXPECT_EQ(vault.copy(kVaultAnna.id)->blob, theirs.blob);
  }
  EXPECT_EQ(a.count("cases"), 3);
  EXPECT_EQ(c.count("cases"), 2);
}

// Rolled back to version 1, the vault gives 2 out again to the next upload, another computer's.
TEST_F(VaultTest, ANumberGivenOutAgainAfterARollbackIsAnotherCopy) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  const auto first = vault.copy(kVaultAnna.id).value();
  ASSERT_EQ(b.sync()->kind, Kind::pulled);
  a.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  vault.set(kVaultAnna.id, first);
  b.add_case(kOtherType);
  ASSERT_EQ(b.sync()->to_json(), framework::Json({{"kind", "pushed"}, {"version", 2}}));
  const auto theirs = vault.copy(kVaultAnna.id).value();
  for (int changes : {0, 1}) {
    SCOPED_TRACE(changes);
    if (changes) a.add_case();
    auto outcome = a.sync();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, Kind::conflict);
    EXPECT_EQ(outcome->remote_device, "PC-B");
    EXPECT_EQ(outcome->local_changes, changes);
    EXPECT_EQ(vault.copy(kVaultAnna.id)->blob, theirs.blob);
  }
  // Taking theirs brings B's case here; A's own are in the safety copy.
  auto taken = resolve_conflict(*a.db, a.client, kVaultPass, ConflictChoice::take_remote, 2);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->kind, Kind::pulled);
  EXPECT_EQ(a.count("cases"), 2);
  EXPECT_EQ(a.sync()->kind, Kind::up_to_date);
}

// Marks from before the digest hold only the number, which decides as it did; the next
// push or pull records the digest.
TEST_F(VaultTest, MarksWithoutADigestGoByTheNumber) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  EXPECT_EQ(a.row().last_synced_digest, copy_digest(vault.copy(kVaultAnna.id)->blob));
  ASSERT_EQ(b.sync()->kind, Kind::pulled);
  EXPECT_EQ(b.row().last_synced_digest, a.row().last_synced_digest);
  auto blank = b.row();
  blank.last_synced_digest.clear();
  ASSERT_TRUE(b.db->write([&](db::Connection& c) { return repository::cloud_account::put(c, blank); }));
  EXPECT_EQ(b.sync()->to_json(), framework::Json({{"kind", "upToDate"}, {"version", 1}}));
  b.add_case();
  EXPECT_EQ(b.sync()->version, 2);
  EXPECT_EQ(b.row().last_synced_digest, copy_digest(vault.copy(kVaultAnna.id)->blob));
}

TEST_F(VaultTest, AnUploadWhoseReplyWasLostIsThisComputersOwn) {
  a.add_case();
  fake.script("PUT", "/vault/dumvel", test_support::Script::lost());
  ASSERT_FALSE(a.sync());
  ASSERT_EQ(vault.copy(kVaultAnna.id)->version, 1);  // the service stored it
  EXPECT_EQ(a.state().local_changes, 1);
  auto settled = a.sync();
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(settled->to_json(), framework::Json({{"kind", "upToDate"}, {"version", 1}}));
  EXPECT_EQ(a.state().local_changes, 0);
  EXPECT_EQ(a.row().last_synced_version, 1);
  EXPECT_EQ(fake.log("/vault/dumvel").size(), 3u);  // GET, the lost PUT, GET: nothing sent again

  // Lost once more, and a case written before the next sync: it goes on top of that upload.
  a.add_case();
  fake.script("PUT", "/vault/dumvel", test_support::Script::lost());
  ASSERT_FALSE(a.sync());
  a.add_case();
  auto again = a.sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->to_json(), framework::Json({{"kind", "pushed"}, {"version", 3}}));
  EXPECT_EQ(a.state().local_changes, 0);
  EXPECT_EQ(b.sync()->kind, Kind::pulled);
  EXPECT_EQ(b.count("cases"), 3);

  // Known by what it sent, not by its name: a computer of the same name on the same copy,
  // with a change of its own, is asked about the other's upload.
  VaultDesktop twin{fake, "PC-A"};
  ASSERT_EQ(twin.sync()->kind, Kind::pulled);
  twin.add_case(kOtherType);
  a.add_case();
  ASSERT_EQ(a.sync()->version, 4);
  auto asked = twin.sync();
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->kind, Kind::conflict);
  EXPECT_EQ(asked->remote_device, "PC-A");
  EXPECT_EQ(vault.copy(kVaultAnna.id)->version, 4);
}

TEST_F(VaultTest, MarksOfAnotherAccountDoNotMakeItUpToDate) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(a.db->write([](db::Connection& c) {
    return repository::cloud_account::set_account(c, "https://other.example", "boris@example.test");
  }));
  // A change since: with its own account's marks this would be a push on base 1. (Without
  // one the copy is this computer's own and the same data, which settles without asking.)
  a.add_case();
  auto outcome = a.sync();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, Kind::conflict);  // L taken as 0, and the database holds data
}

TEST_F(VaultTest, BadPassphrasesAndDamagedCopiesLeaveEverythingAsItWas) {
  a.add_case();
  auto short_one = a.sync("короткий");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "crypto error: пароль должен быть не короче 12 символов — задайте пароль синхронизации "
                               "подлиннее («Сменить пароль синхронизации»)");
  EXPECT_FALSE(vault.copy(kVaultAnna.id));
  ASSERT_TRUE(a.sync());
  a.add_case();
  const auto held = vault.copy(kVaultAnna.id).value();

  auto wrong = a.sync("другой длинный пароль");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "crypto error: неверный пароль или повреждённый файл резервной копии");
  EXPECT_EQ(vault.copy(kVaultAnna.id)->version, held.version);

  vault.set(kVaultAnna.id, {"не base64!", held.version + 1, ""});
  auto damaged = b.sync();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "повреждённые данные с сервера");
  EXPECT_EQ(b.count("cases"), 0);
  EXPECT_EQ(a.state().local_changes, 1);

  // An upload on a base the service no longer holds.
  vault.set(kVaultAnna.id, held);
  auto stale = upload(*a.db, a.client, kVaultPass, held.version - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "на сервере уже есть более новые данные — синхронизируйте ещё раз, чтобы сначала получить их");
  EXPECT_EQ(a.state().local_changes, 1);
}

// A copy past the largest database and a reply whose headers pass theirs are told apart.
TEST_F(VaultTest, ACopyPastItsBoundAndHeadersPastTheirsHaveTheirOwnTexts) {
  const std::string past_bound = "копия на сервере больше наибольшей базы, которую принимает программа (" +
                                 std::to_string(kLargestDatabase / (1024 * 1024)) + " МиБ), — она не загружена";
  fake.script("GET", "/vault/dumvel", test_support::Script::stream(kLargestVaultReply + 1, true));
  EXPECT_EQ(fetch(a.client).error(), past_bound);

  const test_support::Script crowded = test_support::Script::crowded(404, R"({"error":"нет копии"})", kHeadersCap);
  fake.script("GET", "/vault/dumvel", crowded);
  EXPECT_EQ(fetch(a.client).error(), "заголовки ответа сервера больше 256 КиБ — ответ не прочитан");
}

// The vault's size bound stands on this: an image loaded into SQLite's in-memory store,
// as every vault copy is on its way in or out, is held to it.
TEST_F(VaultTest, ALoadedImageIsCappedAtTheLargestDatabase) {
  a.add_case();
  auto image = a.db->snapshot_raw().value();
  auto conn = db::Connection::open_memory().value();
  ASSERT_TRUE(db::load_image(conn, image));
  sqlite3_int64 limit = -1;
  ASSERT_EQ(sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit), SQLITE_OK);
  EXPECT_EQ(limit, static_cast<sqlite3_int64>(kLargestDatabase));
}

TEST(PruneCopies, KeepsTheTwentyNewestOfItsNameOnly) {
  test_support::TempDir dir;
  for (int i = 0; i < 25; ++i)
    std::ofstream(fs::path(dir.path()) / ("dumvel-before-sync-2025-01-" + std::to_string(10 + i) + ".dumvel-backup"));
  std::ofstream(fs::path(dir.path()) / "dumvel-before-sync-old.txt");
  std::ofstream(fs::path(dir.path()) / "dumvel-server-copy-2020-v1.dumvel-backup");
  prune_copies(dir.path(), kBeforeSyncPrefix);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) kept += e.path().filename().string().ends_with(".dumvel-backup");
  EXPECT_EQ(kept, 21);
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "dumvel-before-sync-2025-01-14.dumvel-backup"));
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "dumvel-before-sync-2025-01-15.dumvel-backup"));
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "dumvel-before-sync-old.txt"));
}

}  // namespace
}  // namespace dumvel::cloud

namespace dumvel::cloud {
namespace {

TEST_F(VaultTest, KeepLocalAndTakeRemoteAnswerAConflict) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());  // pulled
  a.add_case();
  b.add_case();
  ASSERT_EQ(a.sync()->version, 2);
  auto asked = b.sync();
  ASSERT_EQ(asked->kind, Kind::conflict);

  // A mistyped passphrase sends nothing and saves nothing.
  auto mistyped = resolve_conflict(*b.db, b.client, "совсем другой пароль", ConflictChoice::keep_local, 2);
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(vault.copy(kVaultAnna.id)->version, 2);
  EXPECT_FALSE(fs::exists(b.db->backups_dir()) && !fs::is_empty(b.db->backups_dir()) &&
               std::any_of(fs::directory_iterator(b.db->backups_dir()), fs::directory_iterator(), [](const auto& e) {
                 return e.path().filename().string().starts_with(kServerCopyPrefix);
               }));

  const auto remote = vault.copy(kVaultAnna.id).value();
  auto kept = resolve_conflict(*b.db, b.client, kVaultPass, ConflictChoice::keep_local, asked->remote_version);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->kind, Kind::pushed);
  EXPECT_EQ(kept->version, 3);
  std::ifstream copy(*kept->server_copy_path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(copy)), {});
  auto decoded = vendrix_e2e::from_base64(remote.blob).value();
  EXPECT_EQ(saved, std::string(decoded.begin(), decoded.end()));

  // A now takes what B kept: the version the service holds now.
  auto taken = resolve_conflict(*a.db, a.client, kVaultPass, ConflictChoice::take_remote, 1);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->kind, Kind::pulled);
  EXPECT_EQ(taken->version, 3);
  EXPECT_EQ(a.count("cases"), 2);
  EXPECT_EQ(a.state().local_changes, 0);
}

TEST_F(VaultTest, KeepLocalAgainstAnEmptyVaultUploadsOnBaseZero) {
  a.add_case();
  auto kept = resolve_conflict(*a.db, a.client, kVaultPass, ConflictChoice::keep_local, 7);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->to_json(), framework::Json({{"kind", "pushed"}, {"version", 1}}));
}

TEST_F(VaultTest, AChangedPassphraseIsFollowedHereAndNeededElsewhere) {
  a.add_case();
  ASSERT_TRUE(a.sync());
  ASSERT_TRUE(b.sync());
  EXPECT_EQ(change_passphrase(*a.db, a.client, kVaultPass, "короткий").error(),
            "crypto error: пароль должен быть не короче 12 символов");
  constexpr const char* kNew = "новый пароль синхронизации";
  auto changed = change_passphrase(*a.db, a.client, kVaultPass, kNew);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(a.sync(kNew)->to_json(), framework::Json({{"kind", "upToDate"}, {"version", 2}}));
  EXPECT_EQ(b.sync(kVaultPass).error(), "crypto error: неверный пароль или повреждённый файл резервной копии");
  EXPECT_EQ(b.sync(kNew)->kind, Kind::pulled);
}

TEST(ConflictChoice, ReadsTheTwoNamesAndTheirObjectForm) {
  using framework::Json;
  EXPECT_EQ(read_choice(Json("keepLocal")).value(), ConflictChoice::keep_local);
  EXPECT_EQ(read_choice(Json("takeRemote")).value(), ConflictChoice::take_remote);
  EXPECT_EQ(read_choice(Json::parse(R"({"takeRemote":null})")).value(), ConflictChoice::take_remote);
  for (const char* bad : {R"("KeepLocal")", R"("keep_local")", "1", "null", R"({"keepLocal":1})",
                          R"({"keepLocal":null,"takeRemote":null})"})
    EXPECT_FALSE(read_choice(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace dumvel::cloud
