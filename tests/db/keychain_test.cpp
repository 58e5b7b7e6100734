/*
 * Checks the credential stores, the atomic file writer, and how opening a database behaves when
 * its key is stored, locked or out of reach. The memory and file stores are tested in this
 * process, and the system store against whatever Secret Service the session offers. The locked and
 * unanswered-prompt cases need a bus of their own: a parent test starts this same binary again
 * under dbus-run-session, with an environment variable that tells the child test to run, and
 * judges it by exit code and output. Run without that variable, the child tests skip themselves.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "db_test_util.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "support/child.hpp"
#include "util/atomic_file.hpp"

namespace dumvel::db {
namespace {

using platform::Bytes;
using testing::file_mode;
using testing::ok;
using testing::read_all;
using testing::TempDir;

// Takes an entry through missing, binary, text and removed. It expects the entry to be absent at
// the start and leaves it absent, so a store can be checked again. It returns void because the
// ASSERT macros need that.
void check_round_trip(const std::shared_ptr<platform::CredentialStore>& store, const std::string& service) {
  platform::Keychain entry(store, service, "db-encryption-key");
  auto missing = entry.get();
  ASSERT_TRUE(missing) << missing.error().message;
  // The result has two levels: the outer one says whether the store answered, the inner optional
  // whether the entry exists. A missing entry is therefore a success that holds nullopt.
  EXPECT_EQ(*missing, std::nullopt);
  Bytes secret{0, 1, 2, 0xff, 0, 0x80};  // not text: NULs and invalid UTF-8
  ASSERT_TRUE(entry.set(secret));
  EXPECT_EQ(entry.get().value(), secret);
  ASSERT_TRUE(entry.set_text("привет"));
  EXPECT_EQ(entry.get_text().value(), "привет");
  ASSERT_TRUE(entry.remove());
  EXPECT_EQ(entry.get().value(), std::nullopt);
  EXPECT_TRUE(entry.remove()) << "a missing entry counts as deleted";
}

TEST(CredentialStores, MemoryAndFileStoresKeepBytes) {
  TempDir dir;
  check_round_trip(platform::memory_store(), "com.morvanek.dumvel");
  check_round_trip(platform::file_store((dir.path() / "creds").string()), "com.morvanek.dumvel");
}

TEST(CredentialStores, FileStoreKeepsOnePrivateFilePerEntryInsideItsDirectory) {
  TempDir dir;
  auto store = platform::file_store((dir.path() / "creds").string());
  // Used unchanged as a path below creds/svc, this account would land in the test directory
  // itself, as dir/escape, and the ".." below would name creds.
  platform::Keychain a(store, "svc", "../../escape");
  platform::Keychain b(store, "svc", "..");
  ASSERT_TRUE(a.set(Bytes{1}));
  ASSERT_TRUE(b.set(Bytes{2}));
  EXPECT_EQ(a.get().value(), Bytes{1});
  EXPECT_EQ(b.get().value(), Bytes{2});
  std::vector<std::filesystem::path> files;
  // The walk starts above creds, so a file that got out of the store's directory but stayed inside
  // the test's is still counted and then fails the parent check.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.parent_path(), dir.path() / "creds" / "svc");
    EXPECT_EQ(file_mode(f), 0600);
  }
  EXPECT_EQ(file_mode(dir.path() / "creds"), 0700);
}

TEST(CredentialStores, FileStoreThatCannotBeReadIsAnErrorNotMissing) {
  TempDir dir;
  auto store = platform::file_store((dir.path() / "creds").string());
  std::filesystem::create_directories(dir.path() / "creds" / "svc" / "key");  // a directory where the entry is
  // This has to be an outer error: nullopt would tell the caller that no key was ever stored.
  auto got = platform::Keychain(store, "svc", "key").get();
  EXPECT_FALSE(got);
  auto key = crypto::Crypto::load_or_create(store);
  EXPECT_TRUE(key) << "another entry is unaffected";
}

TEST(CredentialStores, SettingChoosesAStore) {
  EXPECT_TRUE(platform::store_from_setting("memory"));
  EXPECT_TRUE(platform::store_from_setting("file:/tmp/x"));
  EXPECT_TRUE(platform::store_from_setting("system"));
  // A file store needs a path after the colon.
  EXPECT_FALSE(platform::store_from_setting("file:"));
  EXPECT_EQ(platform::store_from_setting("vault").error(), "unknown credential store setting: vault");
}

TEST(AtomicFile, ReplacesWholeWithTheGivenMode) {
  TempDir dir;
  auto target = dir.path() / "f";
  ASSERT_TRUE(util::write_file_atomic(target, std::string_view("one")));
  ::chmod(target.c_str(), 0644);
  // The mode was just widened to 0644, so the 0600 found below can only come from this second
  // write and not from the first one.
  ASSERT_TRUE(util::write_file_atomic(target, std::string_view("two")));
  EXPECT_EQ(read_all(target), (Bytes{'t', 'w', 'o'}));
  EXPECT_EQ(file_mode(target), 0600);
  // A named stale temporary file with another mode is truncated and re-moded.
  testing::write_all(dir.path() / "f.tmp", Bytes(100, 'z'));
  ::chmod((dir.path() / "f.tmp").c_str(), 0666);
  // The stale file holds 100 bytes and the new content one, so without truncation 99 old bytes
  // would follow the '3' in the target.
  ASSERT_TRUE(util::write_file_atomic(target, dir.path() / "f.tmp", Bytes{'3'}, 0600));
  EXPECT_EQ(read_all(target), Bytes{'3'});
  EXPECT_EQ(file_mode(target), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.tmp"));
  {
    // A write that fails leaves no temporary file behind.
    testing::FullDisk full(10);
    EXPECT_FALSE(util::write_file_atomic(target, Bytes(100, 'x')));
  }
  // Counting the entries, instead of looking for one name, catches a leftover temporary file
  // whatever it is called. The target is the one entry expected.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // The writer does not create the parent directory; the caller gets the system's error for it.
  auto missing = util::write_file_atomic(dir.path() / "no" / "f", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The real Secret Service. CI runs the tests under dbus-run-session with an unlocked
// gnome-keyring; elsewhere these skip.
class SecretService : public ::testing::Test {
 protected:
  // Entries of these tests live under their own service name, never the application's.
  struct Renamed : platform::CredentialStore {
    std::shared_ptr<platform::CredentialStore> inner;
    std::string suffix;
    // The three overrides append the suffix to the service name and pass the account and value on
    // unchanged. With process id 4321, the service "probe" becomes "probe.test-4321".
    std::expected<std::optional<Bytes>, platform::KeychainError> get(const std::string& s,
                                                                     const std::string& a) override {
      return inner->get(s + suffix, a);
    }
    std::expected<void, platform::KeychainError> set(const std::string& s, const std::string& a,
                                                     const Bytes& v) override {
      return inner->set(s + suffix, a, v);
    }
    std::expected<void, platform::KeychainError> remove(const std::string& s, const std::string& a) override {
      return inner->remove(s + suffix, a);
    }
  };

  void SetUp() override {
    auto renamed = std::make_shared<Renamed>();
    renamed->inner = platform::system_store(std::chrono::seconds(10));
    // The process id keeps test runs that share one keyring apart.
    renamed->suffix = ".test-" + std::to_string(::getpid());
    store = renamed;
    // The probe reads an entry nobody stores. A nullopt proves that the service answers and lets
    // the test go on; an error means it can't be used here, and the test is skipped.
    auto probe = platform::Keychain(store, "probe", "probe").get();
    if (!probe) GTEST_SKIP() << "no Secret Service: " << probe.error().message;
  }
  void TearDown() override {
    // This runs after a skip or a failed assertion as well, when there may be nothing to remove or
    // no service to ask, so the result is discarded.
    if (store) (void)platform::Keychain(store, crypto::kKeyService, crypto::kKeyAccount).remove();
  }
  std::shared_ptr<platform::CredentialStore> store;
};

TEST_F(SecretService, KeepsBinarySecrets) { check_round_trip(store, "com.morvanek.dumvel"); }

TEST_F(SecretService, FirstStartStoresA32ByteKeyAndTheSecondOpensIt) {
  TempDir dir;
  auto db = ok(Database::open(dir.path(), store, dumvel::repository::bookkeeping::hooks()));
  auto key = platform::Keychain(store, crypto::kKeyService, crypto::kKeyAccount).get();
  // Both levels are checked before the double dereference below: the store answered, and it holds
  // an entry.
  ASSERT_TRUE(key && *key);
  ASSERT_EQ((*key)->size(), 32u);
  // The encrypted file is longer than the plain image by a fixed 28 bytes: an image of 4096 bytes
  // gives a file of 4124.
  EXPECT_EQ(read_all(db->path()).size(), ok(db->snapshot_raw()).size() + 28);
  ok(db->write([](Connection& c) -> std::expected<void, DbError> {
    testing::add_case(c);
    return {};
  }));
  // The first handle is given up before the file is read directly and opened a second time.
  db.reset();
  // The stored bytes are the key itself.
  crypto::Key raw;
  // The copy relies on the size asserted above; a longer secret would run past the array.
  std::copy((*key)->begin(), (*key)->end(), raw.begin());
  EXPECT_TRUE(crypto::Crypto(raw).decrypt(read_all(dir.path() / kDbFileName)));
  auto again = ok(Database::open(dir.path(), store, dumvel::repository::bookkeeping::hooks()));
  // The case written through the first handle can be read through the second, so the second start
  // used the stored key and did not make a new one.
  EXPECT_EQ(ok(again->read([](Connection& c) -> std::expected<std::int64_t, DbError> {
              return testing::scalar(c, "SELECT count(*) FROM cases");
            })),
            1);
}

// Without a reachable Secret Service start-up fails with a keychain error and writes nothing.
TEST(SecretServiceAbsent, StartUpEndsWithAKeychainError) {
  // In this style the child process starts the binary anew and runs just this test, so threads and
  // bus connections left by earlier tests don't reach it through a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict is kept in `passed` until the inner scope closes, because _Exit runs no
  // destructors and the temporary directory would stay behind. The message is printed to stderr,
  // where EXPECT_EXIT looks for its pattern. The text alone is not enough: if the data directory
  // had been created, the child would exit with 1.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dumvel-test-bus", 1);
        ::unsetenv("DISPLAY");
        bool passed = false;
        {
          TempDir dir;
          auto db = Database::open(dir.path() / "data", platform::system_store(std::chrono::seconds(5)), dumvel::repository::bookkeeping::hooks());
          bool keychain = !db && db.error().display().starts_with("keychain error: ");
          bool untouched = !std::filesystem::exists(dir.path() / "data");
          std::fprintf(stderr, "%s\n", db ? "opened" : db.error().display().c_str());
          passed = keychain && untouched;
        }
        std::_Exit(passed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "keychain error: ");
}

// A locked keyring that holds the key answers an error, not "no entry": start-up ends with a
// keychain error within the store's bound, the file stays as it was, and no new key is
// written. Runs in a private session bus with its own gnome-keyring, which it locks: without
// a display the unlock request fails at once; with one, gnome-keyring shows its unlock prompt
// and nobody answers it.
constexpr const char* kLockedChildVar = "DUMVEL_LOCKED_KEYRING_CHILD";
// Set in both passes: an empty value means no prompt. The other variable carries the directory the
// child works in.
constexpr const char* kPromptVar = "DUMVEL_LOCKED_KEYRING_PROMPT";
// The child also looks for this bound in the error text, as "3 s", so the two must change
// together.
constexpr auto kLockedBound = std::chrono::seconds(3);

TEST(SecretServiceLocked, StartUpEndsWithAKeychainErrorAndWritesNoKey) {
  for (auto tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  const bool can_prompt = ::access("/usr/bin/xvfb-run", X_OK) == 0 && ::access("/usr/bin/Xvfb", X_OK) == 0;
  for (bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "with a prompt nobody answers" : "without a display");
    // This goes on to the end of the loop instead of skipping the test, so the result of the pass
    // without a display still counts.
    if (prompt && !can_prompt) {
      std::fprintf(stderr, "xvfb-run is not installed: the prompt is not tried\n");
      continue;
    }
    test_support::TempDir root;
    auto env = test_support::isolated_env(root.path());
    // Emptied so that the child can't reach the display or bus of the session that runs the tests.
    // dbus-run-session sets a bus address of its own, and in the prompt pass xvfb-run sets
    // DISPLAY.
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["DBUS_SESSION_BUS_ADDRESS"] = "";
    // Keeps GTK programs from starting the accessibility bridge on the private bus.
    env["NO_AT_BRIDGE"] = "1";
    env[kLockedChildVar] = root.path();
    env[kPromptVar] = prompt ? "1" : "";
    // The link names the running test binary. In the command below it follows the script of "sh
    // -c", which makes it $0 there, so the path needs no quoting inside the script.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The bus starts inside the display's run, so the prompter it starts finds the display.
    std::vector<std::string> args = {"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                                     "echo -n pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                     "exec \"$0\" --gtest_filter=SecretServiceLockedChild.*",
                                     self};
    // xvfb-run picks a free display with -a and takes the server's options after -s as one
    // argument, so they stay a single string. What follows is the command to run, so
    // dbus-run-session keeps its place in the list.
    if (prompt) args.insert(args.begin(), {"-a", "-s", "-screen 0 640x480x24 -nolisten tcp"});
    // Without a display the program is the first argument. It is copied before the next line
    // erases it from the list, since the child gets program and arguments separately.
    const std::string program = prompt ? "/usr/bin/xvfb-run" : args.front();
    if (!prompt) args.erase(args.begin());
    test_support::Child child(program, args, env);
    std::string out;
    while (auto line = child.read_line(std::chrono::seconds(90))) out += *line + "\n";
    // The output is read before the wait, because a child blocked on a full pipe would not exit.
    auto code = child.wait(std::chrono::seconds(60));
    EXPECT_EQ(code, 0) << out << child.read_stderr();
    // Exit code 0 is not proof enough: gtest also returns it when the child test skips itself or
    // the filter matches nothing. In both cases it reports 0 tests passed, so the line must say 1.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

// Asks the bus daemon whether the prompter's name has an owner. The question does not start the
// prompter, as a call to the name itself could. A missing bus or a failed call counts as no.
bool prompter_on_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.gnome.keyring.SystemPrompter"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Drops this function's reference; the reply holds its own data and stays valid.
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Asks the running keyring to lock its login collection. True means that the service answered the
// call. The reply's contents are not looked at, so whether the lock holds shows in the opens that
// follow.
bool lock_login_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return false;
  // The "^ao" format below reads C strings up to the null pointer, so the terminator must stay.
  const gchar* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "Lock",
                                                g_variant_new("(^ao)", paths), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The child's half of the locked keyring test. It opens a database while the keyring is still
// unlocked, locks it, and then tries the same directory and a new one through the same store
// object.
TEST(SecretServiceLockedChild, Run) {
  const char* root = std::getenv(kLockedChildVar);
  if (root == nullptr) GTEST_SKIP() << "runs inside SecretServiceLocked only";
  // The parent sets the variable in both passes, so its presence says nothing and its content is
  // tested.
  const bool prompt = std::getenv(kPromptVar) != nullptr && *std::getenv(kPromptVar) != '\0';
  auto store = platform::system_store(kLockedBound);
  std::filesystem::path existing = std::filesystem::path(root) / "existing";
  // This open stores the key and creates the file. The returned database is a temporary that ends
  // with this statement, so the bytes read next are those of a closed database.
  ASSERT_TRUE(Database::open(existing, store, dumvel::repository::bookkeeping::hooks()));
  Bytes file = read_all(existing / kDbFileName);
  ASSERT_TRUE(lock_login_collection());

  // The bound, the cancel's grace and room for a loaded machine.
  const auto patience = kLockedBound + std::chrono::seconds(2) + std::chrono::seconds(10);
  auto start = std::chrono::steady_clock::now();
  auto locked = Database::open(existing, store, dumvel::repository::bookkeeping::hooks());
  // With a bound of 3 s, the limit is 3 + 2 + 10 = 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().display().starts_with("keychain error: ")) << locked.error().display();
  // Without a display the unlock fails at once and with another message, so the timeout text is
  // expected with a prompt alone.
  if (prompt) {
    EXPECT_NE(locked.error().display().find("did not answer within 3 s"), std::string::npos)
        << locked.error().display();
    EXPECT_TRUE(prompter_on_bus()) << "the unlock prompt was not started";
  }
  EXPECT_EQ(read_all(existing / kDbFileName), file);

  // A dismissed prompt may stay unanswered: then no second unlock is asked for (gnome-keyring
  // would abort) and the store says at once that it still waits; otherwise it asks again.
  std::filesystem::path fresh = std::filesystem::path(root) / "fresh";
  start = std::chrono::steady_clock::now();
  auto first = Database::open(fresh, store, dumvel::repository::bookkeeping::hooks());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().display().starts_with("keychain error: ")) << first.error().display();
  const bool still_waits = first.error().display().ends_with("; an earlier request still waits for it");
  // A refusal because of the earlier request must come without a new wait, so under 3 s. A request
  // that was really made may take the full 15 s.
  EXPECT_LT(took, still_waits ? kLockedBound : patience) << first.error().display();
  // Had the locked key been taken for a missing one, the open would have gone on to create a key
  // and this directory.
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// A Secret Service of the test's own whose one entry is locked. Its unlock prompt answers
// Dismiss and then stays open, as gnome-keyring's does once it is shown, until the test
// completes it. Runs its own connection on a thread of its own.
class StubbornService {
 public:
  static constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";
  static constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/p1";

  // Sets up in a fixed order: connection, then objects, then the bus name, so a client that finds
  // the name also finds the objects. GDBus delivers calls to the context that was the thread's
  // default when an object was registered, hence the push around the setup. The thread that runs
  // this context starts last, and starts even when the setup failed, so the destructor can join it
  // in every case.
  StubbornService() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // A separate connection, not the process-wide one g_bus_get_sync returns. The message bus
      // flag makes it greet the daemon and get a unique name, which it needs before it can request
      // another.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_ != nullptr) {
      add_object("/org/freedesktop/secrets",
                 "<node><interface name='org.freedesktop.Secret.Service'>"
                 "<method name='OpenSession'><arg direction='in' type='s'/><arg direction='in' type='v'/>"
                 "<arg direction='out' type='v'/><arg direction='out' type='o'/></method>"
                 "<method name='SearchItems'><arg direction='in' type='a{ss}'/><arg direction='out' type='ao'/>"
                 "<arg direction='out' type='ao'/></method>"
                 "<method name='Unlock'><arg direction='in' type='ao'/><arg direction='out' type='ao'/>"
                 "<arg direction='out' type='o'/></method></interface></node>");
      add_object(kItem,
                 "<node><interface name='org.freedesktop.Secret.Item'>"
                 "<property name='Locked' type='b' access='read'/>"
                 "<property name='Attributes' type='a{ss}' access='read'/>"
                 "<property name='Label' type='s' access='read'/></interface></node>");
      add_object(kPrompt,
                 "<node><interface name='org.freedesktop.Secret.Prompt'>"
                 "<method name='Prompt'><arg direction='in' type='s'/></method><method name='Dismiss'/>"
                 "<signal name='Completed'><arg type='b'/><arg type='v'/></signal></interface></node>");
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (owned != nullptr) {
        guint reply = 0;
        g_variant_get(owned, "(u)", &reply);
        // Reply 1 makes this connection the primary owner. If another process holds the name, the
        // do-not-queue flag turns the request into a refusal, and ready() stays false.
        owns_name_ = reply == 1;
        g_variant_unref(owned);
      }
    }
    if (error != nullptr) g_error_free(error);
    g_main_context_pop_thread_default(context_);
    // Pushed again here because the default context belongs to a thread, and the constructor's
    // push does not reach this one.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  StubbornService(const StubbornService&) = delete;
  StubbornService& operator=(const StubbornService&) = delete;
  // The loop is stopped and joined first, so no handler can run while the objects that point to
  // `this` are taken down. Callbacks that the teardown leaves queued are then run off before the
  // context goes.
  ~StubbornService() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_ != nullptr) {
      for (guint id : objects_) g_dbus_connection_unregister_object(connection_, id);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // False as well when there was no bus to connect to.
  bool ready() const { return owns_name_; }
  int searches() const { return searches_; }
  bool dismissed() const { return dismissed_; }
  // The prompt ends as dismissed, late.
  void complete_prompt() {
    // The first value, TRUE, says that the prompt was dismissed, and the empty list that nothing
    // was unlocked. Without a destination the signal goes to whoever subscribed to it.
    g_dbus_connection_emit_signal(connection_, nullptr, kPrompt, "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", TRUE, g_variant_new_objv(nullptr, 0)), nullptr);
    // Waits until the signal has been written to the bus, so it is on its way when the caller goes
    // on.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // Registers the first interface of the XML and no other, so each description must hold exactly
  // one. The registration keeps its own reference to the interface, which is why the node can be
  // released here.
  void add_object(const char* path, const char* xml) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // One table serves the three objects. GDBus checks calls against the XML first, so the
    // property handler is reached for the item alone and the method handler for the other two.
    static const GDBusInterfaceVTable vtable = {&StubbornService::method, &StubbornService::property, nullptr, {}};
    objects_.push_back(
        g_dbus_connection_register_object(connection_, path, node->interfaces[0], &vtable, this, nullptr, nullptr));
    g_dbus_node_info_unref(node);
  }

  // The item's: locked, with the database key's attributes.
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer) {
    const std::string property = name;
    if (property == "Locked") return g_variant_new_boolean(TRUE);
    if (property == "Label") return g_variant_new_string("db-encryption-key (com.morvanek.dumvel)");
    // GDBus passes declared names only, so what is left here is Attributes.
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "com.morvanek.dumvel");
    g_variant_builder_add(&attributes, "{ss}", "account", "db-encryption-key");
    return g_variant_builder_end(&attributes);
  }

  // Serves the service object and the prompt alike and goes by the method name alone, which works
  // because no name occurs in both. Each path answers the call exactly once, as every return
  // function uses up the invocation.
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* args, GDBusMethodInvocation* call, gpointer self) {
    auto* service = static_cast<StubbornService*>(self);
    const std::string method = name;
    const gchar* none[] = {nullptr};
    if (method == "OpenSession") {
      const gchar* algorithm = nullptr;
      // "&s" lends a pointer into the arguments: it must not be freed.
      g_variant_get_child(args, 0, "&s", &algorithm);
      // An encrypted session is refused with the error that tells a client to try "plain" instead.
      if (g_strcmp0(algorithm, "plain") != 0)
        return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                          "plain only");
      return g_dbus_method_invocation_return_value(
          call, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
    }
    if (method == "SearchItems") {
      // The entry is locked the first time only, so the next search is answered at once.
      const gchar* locked[] = {kItem, nullptr};
      // The old count decides: the first search sees 0 and reports the item as locked, and later
      // ones find nothing, which a client reads as no entry.
      bool first = service->searches_++ == 0;
      return g_dbus_method_invocation_return_value(call, g_variant_new("(^ao^ao)", none, first ? locked : none));
    }
    if (method == "Unlock") {
      // Nothing to unlock needs no prompt ("/").
      GVariant* objects = g_variant_get_child_value(args, 0);
      // Unlocking the item returns an empty list of unlocked objects plus the prompt's path, so
      // the client has to wait for the prompt to complete.
      const bool prompt = g_variant_n_children(objects) > 0;
      g_variant_unref(objects);
      return g_dbus_method_invocation_return_value(call, g_variant_new("(^aoo)", none, prompt ? kPrompt : "/"));
    }
    // Dismiss is noted and answered, but Completed is not sent. That leaves the client's request
    // open until complete_prompt().
    if (method == "Dismiss") service->dismissed_ = true;
    g_dbus_method_invocation_return_value(call, nullptr);  // Prompt, Dismiss
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> objects_;
  // A plain bool is enough: it is written before the thread starts and not changed after that.
  bool owns_name_ = false;
  // The two atomics are written by the handlers on the service's thread and read by the test on
  // its own.
  std::atomic<int> searches_{0};
  std::atomic<bool> dismissed_{false};
  std::thread thread_;
};

// An operation given up while its dismissed prompt stays open keeps the store from asking
// again; once the prompt ends, the store answers again. Runs in a private session bus.
constexpr const char* kStubbornChildVar = "DUMVEL_STUBBORN_PROMPT_CHILD";

TEST(SecretServiceStubbornPrompt, NoCallIsMadeUntilTheGivenUpOneEnds) {
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "dbus-run-session is not installed";
  test_support::TempDir root;
  auto env = test_support::isolated_env(root.path());
  // As in the locked keyring test, the child must see neither the display nor the bus of the
  // surrounding session.
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["DBUS_SESSION_BUS_ADDRESS"] = "";
  env[kStubbornChildVar] = "1";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  test_support::Child child("/usr/bin/dbus-run-session",
                            {"--", self, "--gtest_filter=SecretServiceStubbornPromptChild.*"}, env);
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(90))) out += *line + "\n";
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << out << child.read_stderr();
  // Rules out a child that skipped itself, which would also exit with 0.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Plays both sides in one process: the fake service on its own thread and the store under test on
// this one. The calls must keep their order, since each depends on what the one before left
// pending.
TEST(SecretServiceStubbornPromptChild, Run) {
  if (std::getenv(kStubbornChildVar) == nullptr) GTEST_SKIP() << "runs inside SecretServiceStubbornPrompt only";
  StubbornService service;
  ASSERT_TRUE(service.ready());
  // The expected messages spell this bound as "1 s".
  constexpr auto kBound = std::chrono::seconds(1);
  platform::Keychain entry(platform::system_store(kBound), "com.morvanek.dumvel", "db-encryption-key");

  auto start = std::chrono::steady_clock::now();
  auto given_up = entry.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().message, "the Secret Service did not answer within 1 s");
  EXPECT_TRUE(service.dismissed());
  // The lower limit shows that the store really waited for the prompt and did not fail early for
  // another reason.
  EXPECT_GE(took, kBound);
  EXPECT_LT(took, kBound + std::chrono::seconds(2) + std::chrono::seconds(10));  // the grace, a loaded machine

  auto refused = entry.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the Secret Service did not answer within 1 s; an earlier request still waits for it");
  // Writing is held back as reading is, and with the same message.
  auto not_stored = entry.set(Bytes{1, 2, 3});
  ASSERT_FALSE(not_stored);
  EXPECT_EQ(not_stored.error().message, refused.error().message);
  // The first get made the one search. The refused get and set have not added to it, so both ended
  // inside the store.
  EXPECT_EQ(service.searches(), 1) << "a new call reached the service";

  service.complete_prompt();
  // The signal reaches the store at its own pace, so the test polls every 50 ms for up to 20 s. It
  // repeats only while the store says it still waits; another error ends the loop and fails the
  // assertion below.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto again = entry.get();
  while (!again && again.error().message.ends_with("still waits for it") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = entry.get();
  }
  ASSERT_TRUE(again) << again.error().message;
  // The service's second search reports no item, so the store's answer is "no entry" and not an
  // error.
  EXPECT_EQ(*again, std::nullopt);
  // One search from the abandoned get and one from the get that succeeded: the refused attempts in
  // the loop added none.
  EXPECT_EQ(service.searches(), 2);
}

}  // namespace
}  // namespace dumvel::db
