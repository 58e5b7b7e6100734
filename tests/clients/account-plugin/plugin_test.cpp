// The command convention and the per-command permissions, through the bridge.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "support/child.hpp"

#include "account_plugin/commands.hpp"
#include "bridge_fixture.hpp"
#include "lib/context.hpp"
#include "lib/keychains.hpp"

namespace account_test {
namespace {

using test_support::Script;

// Answers are looked up by the id given to line(), so a[1] is the reply to request 1 whatever
// order the replies come in. The session carries over from one run to the next.
TEST_F(PluginTest, CommandsReachTheServiceWithTheirArgumentsAsGiven) {
  fake.route("PATCH", "/v1/me", [this](const test_support::Request&) {
    return test_support::Response::json(200, R"({"user":{"id":"u-anna","email":"anna@example.test","display_name":"Анна П."}})");
  });
  fake.route("GET", "/v1/me/sessions", [](const test_support::Request&) {
    return test_support::Response::json(
        200, R"([{"id":"s1","device_label":"Ноутбук","ip":null,"issued_at":"2026-01-01T00:00:00Z",)"
             R"("last_seen_at":"2026-01-02T00:00:00Z","current":true}])");
  });
  // Calls run side by side: each run of the bridge waits for the one before.
  auto a = run(line(1, "sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", kAnna.password},
                                   {"extra", "ignored"}}));
  // devices and rename can share a run since neither depends on the other. The two sign-outs
  // cannot: the second must start after the first has finished.
  auto b = run(line(2, "devices") + line(3, "rename", {{"name", " Анна П. "}}));
  auto c = run(line(4, "sign_out"));
  auto d = run(line(5, "sign_out") + line(6, "status"));
  ASSERT_TRUE(a[1].contains("ok")) << a[1];
  const Json profile = a[1]["ok"];
  EXPECT_EQ(profile["id"], "u-anna");
  EXPECT_EQ(profile["email"], kAnna.email);
  EXPECT_EQ(profile["name"], "Анна");
  EXPECT_EQ(profile["emailVerified"], true);
  auto login = fake.log("/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // The raw body is searched, so the password has to go out as plain UTF-8; a body with escaped
  // letters would not match.
  EXPECT_NE(login[0].body.find("\"password\":\"пароль-анны\""), std::string::npos) << login[0].body;
  // A device without an ip or agent keeps them null.
  ASSERT_TRUE(b[2].contains("ok")) << b[2];
  EXPECT_EQ(b[2]["ok"][0]["ip"], nullptr);
  EXPECT_EQ(b[2]["ok"][0]["userAgent"], nullptr);
  ASSERT_EQ(fake.log("/v1/me").size(), 1u);
  EXPECT_EQ(fake.log("/v1/me")[0].method, "PATCH");
  EXPECT_NE(fake.log("/v1/me")[0].body.find("Анна П."), std::string::npos);
  // No result is null, also for a sign-out while signed out.
  EXPECT_EQ(c[4], Json({{"id", 4}, {"ok", nullptr}}));
  // Two sign-outs make one logout request: the second finds no session and answers null without
  // calling the service.
  EXPECT_EQ(fake.hits("/v1/auth/logout"), 1);
  EXPECT_EQ(d[5], Json({{"id", 5}, {"ok", nullptr}}));
  EXPECT_EQ(d[6]["ok"]["signedIn"], false);
  EXPECT_EQ(d[6]["ok"]["email"], kAnna.email);
  EXPECT_EQ(d[6]["ok"]["defaultServer"], fake.origin());
}

TEST_F(PluginTest, SignUpFillsTheFormsMissingKeys) {
  std::string body;
  fake.route("POST", "/v1/auth/register", [&](const test_support::Request& r) {
    body = r.body;
    return test_support::Response::json(200, fake.auth_reply("u-anna"));
  }, test_support::Auth::none);
  auto a = run(line(1, "sign_up", {{"form", {{"server", fake.origin()}, {"email", "new@example.test"},
                                             {"password", "пароль-длинный"}}}}) +
               line(2, "sign_up", {{"form", {{"server", fake.origin()}, {"email", "x@example.test"}}}}) +
               line(3, "sign_up", {{"form", "not an object"}}));
  ASSERT_TRUE(a[1].contains("ok")) << a[1];
  auto sent = Json::parse(body);
  // The "?" default tells a missing key from an empty one: display_name must be sent, as an empty
  // string.
  EXPECT_EQ(sent.value("display_name", "?"), "");
  EXPECT_FALSE(sent.contains("invite") && !sent["invite"].is_null()) << body;
  // A form without its password or not an object: a plain text, nothing sent.
  for (int id : {2, 3}) {
    // The message names `form` even when the missing key is the password inside it.
    ASSERT_TRUE(a[id]["err"].is_string()) << a[id];
    EXPECT_NE(a[id]["err"].get<std::string>().find("`form`"), std::string::npos) << a[id];
  }
  EXPECT_EQ(fake.hits("/v1/auth/register"), 1);
}

// Command names match exactly, so a capital S and a trailing space each make an unknown command.
// Argument keys are camel case: new_email doesn't stand for newEmail, and the message names the
// key that was looked for. A value of the wrong type, here the number 7 as an email, gets the same
// kind of answer.
TEST_F(PluginTest, BadNamesAndArgumentsAnswerPlainTextsAndSendNothing) {
  auto a = run(line(1, "sign_in", {{"server", fake.origin()}, {"email", kAnna.email}}) +
               line(2, "Sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", "x"}}) +
               line(3, "status ") + line(4, "change_email", {{"new_email", "b@example.test"}, {"password", "x"}}) +
               line(5, "sign_in", {{"server", fake.origin()}, {"email", 7}, {"password", "x"}}));
  EXPECT_EQ(a[1]["err"], "invalid args `password` for command `sign_in`: command sign_in missing required key password");
  EXPECT_EQ(a[2]["err"], "Command Sign_in not found");
  EXPECT_EQ(a[3]["err"], "Command status  not found");
  EXPECT_TRUE(a[4]["err"].get<std::string>().starts_with("invalid args `newEmail`")) << a[4];
  EXPECT_TRUE(a[5]["err"].get<std::string>().starts_with("invalid args `email`")) << a[5];
  EXPECT_TRUE(fake.log().empty());
}

// Three failures share one kind of record: no connection, with status 0 as there is no HTTP
// answer; a refusal by the service, with its HTTP status; and a call made without a session.
TEST_F(PluginTest, ServiceFailuresRejectWithTheSortedRecord) {
  // The local service is destroyed when the lambda returns, so the origin it hands back is an
  // address where that service no longer listens.
  auto closed = [] {
    FakeService gone;
    return gone.origin();
  }();
  auto a = run(line(1, "sign_in", {{"server", closed}, {"email", kAnna.email}, {"password", "x"}}) +
               line(2, "sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", "wrong"}}) +
               line(3, "profile"));
  ASSERT_TRUE(a[1]["err"].is_object()) << a[1];
  EXPECT_EQ(a[1]["err"]["code"], "offline");
  EXPECT_EQ(a[1]["err"]["status"], 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a[1]["err"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "status"}));
  EXPECT_EQ(a[2]["err"]["status"], 401);
  // profile may run beside the two sign-ins, but both fail, so it finds no session in any order.
  EXPECT_EQ(a[3]["err"]["code"], "not_signed_in");
  EXPECT_EQ(a[3]["err"]["message"], "Войдите в аккаунт VENDRIX");
}

TEST_F(PluginTest, ASlowCallDoesNotHoldUpAQuickOne) {
  Script slow = Script::pass();
  slow.delay = std::chrono::milliseconds(1500);
  fake.script("POST", "/v1/auth/password-reset/request", slow);
  auto started = std::chrono::steady_clock::now();
  auto a = run(line(1, "forgot_password", {{"server", fake.origin()}, {"email", kAnna.email}}) + line(2, "status"));
  // The order field lists the ids as the replies came: status was asked second and answers first,
  // while request 1 is held for 1,500 ms.
  EXPECT_EQ(a.order, (std::vector<int>{2, 1}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(PluginTest, BuilderStoresKeepKeysInMemoryAndStandInForTheSystemStores) {
  // No credential store is managed and nothing touches the files of the system stores.
  auto a = run(line(1, "sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", kAnna.password}}));
  ASSERT_TRUE(a[1].contains("ok")) << a[1];
  auto saved = vendrix_client::Saved::read(*session);
  EXPECT_EQ(saved.email, kAnna.email);
  EXPECT_FALSE(saved.refresh.empty());
}

// The desktop's own context: the main window holds only what the account panel calls.
TEST_F(PluginTest, TheDesktopWindowIsRefusedWhatItIsNotGrantedBeforeTheHandlerRuns) {
  auto context = dumvel::build_context({}, account_plugin::panel_permissions());
  // Three ways to be turned away: a command without a grant, a granted command from another
  // window, and an unknown name. The unknown one is answered as not found, not as an ACL refusal,
  // though no grant covers it.
  auto a = run_bridge(plugin(), context,
                      line(1, "adopt", {{"server", fake.origin()}, {"email", kAnna.email}, {"refresh", "r"}}) +
                          line(2, "status") + line(3, "status", Json::object(), "render-1") +
                          line(4, "not_a_command"));
  EXPECT_EQ(a[1]["err"], "Command plugin:vendrix|adopt not allowed by ACL");
  EXPECT_EQ(vendrix_client::Saved::read(*session).refresh, "");  // adopt never ran
  EXPECT_TRUE(a[2].contains("ok")) << a[2];
  EXPECT_EQ(a[3]["err"], "Command plugin:vendrix|status not allowed by ACL");
  EXPECT_EQ(a[4]["err"], "Command not_a_command not found");

  // Deny wins over allow, from whichever capability it comes.
  auto denied = context_with({framework::command_permission("vendrix", "allow", "sign_out"),
                              framework::command_permission("vendrix", "allow", "status")});
  // The deny sits in a capability of its own, apart from the allows. It takes away status and
  // leaves sign_out usable.
  denied.capabilities.push_back({.identifier = "deny", .windows = {"main"},
                                 .permissions = {framework::command_permission("vendrix", "deny", "status")}});
  auto b = run_bridge(plugin(), denied, line(1, "status") + line(2, "sign_out"));
  EXPECT_EQ(b[1]["err"], "Command plugin:vendrix|status not allowed by ACL");
  EXPECT_TRUE(b[2].contains("ok"));
}

TEST(Permissions, NamesFollowTheCommands) {
  // Underscores turn into hyphens, and the verb goes in front of the command's name.
  EXPECT_EQ(framework::command_permission("vendrix", "allow", "e2e_open_many"), "vendrix:allow-e2e-open-many");
  auto panel = account_plugin::panel_permissions();
  EXPECT_EQ(std::count(panel.begin(), panel.end(), "vendrix:allow-sign-in"), 1);
  EXPECT_EQ(std::count(panel.begin(), panel.end(), "vendrix:allow-adopt"), 0);
  // The account panel's 15 account commands and its 14 organisation commands.
  EXPECT_EQ(account_plugin::commands().names(account_plugin::Grant::panel).size(), 29u);
  // 29 of the 44 commands are on the panel, which leaves 15; the loop below samples six of those.
  // A new command changes the total, and one granted to the panel changes both numbers.
  EXPECT_EQ(account_plugin::commands().names().size(), 44u);
  for (const char* unpanelled : {"create_org", "add_member", "presence", "request", "e2e_export", "live_start"})
    EXPECT_EQ(std::count(panel.begin(), panel.end(), framework::command_permission("vendrix", "allow", unpanelled)), 0)
        << unpanelled;
}

}  // namespace
}  // namespace account_test

namespace account_test {
namespace {

// A credential store that holds entries but refuses every write.
class RefusingStore final : public platform::CredentialStore {
 public:
  // Public, so a test can put entries in place past the refusing set().
  std::shared_ptr<platform::CredentialStore> inner = platform::memory_store();
  std::expected<std::optional<platform::Bytes>, platform::KeychainError> get(const std::string& s,
                                                                             const std::string& a) override {
    return inner->get(s, a);
  }
  std::expected<void, platform::KeychainError> set(const std::string&, const std::string&,
                                                   const platform::Bytes&) override {
    return std::unexpected(platform::KeychainError{"refused"});
  }
  // Removal has to work: KeychainStore loads the entry before the file, so a save that falls back
  // to the file must be able to clear an older entry.
  std::expected<void, platform::KeychainError> remove(const std::string& s, const std::string& a) override {
    return inner->remove(s, a);
  }
};

TEST_F(PluginTest, ARefusedWriteFallsBackToAPrivateFileThatTheNextStartReads) {
  test_support::TempDir home;
  // Copied into a string because setenv may invalidate the pointer from getenv. An unset variable
  // becomes "" and is put back as "", which the XDG rules treat as unset.
  const std::string saved_data_home = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  auto store = std::make_shared<RefusingStore>();
  const vendrix_client::Saved older{fake.origin(), "old@example.test", "Старый", "u-old", "old-refresh"};
  const std::string older_text = older.to_text();
  ASSERT_TRUE(store->inner->set("com.morvanek.dumvel", "vendrix-session", {older_text.begin(), older_text.end()}));
  // One start of the program: a new Builder over the same store and data folder, so only what was
  // saved carries over. Each input holds one request, and the first output line is its reply.
  auto start = [&](const std::string& input) {
    framework::Builder b;
    b.manage<platform::CredentialStore>(store);
    b.plugin(account_plugin::Builder("dumvel", "Dumvel").keychains(dumvel::lib::credential_keychains(store)).build());
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(framework::run_stdio_bridge(b, context_with(account_plugin::all_permissions()), in, out), 0);
    return Json::parse(out.str().substr(0, out.str().find('\n')));
  };
  auto signed_in = start(line(1, "sign_in", {{"server", fake.origin()}, {"email", kAnna.email}, {"password", kAnna.password}}));
  ASSERT_TRUE(signed_in.contains("ok")) << signed_in;
  const std::string file = home.path() + "/com.morvanek.dumvel/vendrix-session.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second entry written at sign-in is refused as well and gets a file of its own.
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/VENDRIX/desktop-sso.json"));
  // The next start finds the session just saved, not the entry's older one.
  auto status = start(line(2, "status"));
  EXPECT_EQ(status["ok"]["email"], kAnna.email) << status;
  EXPECT_EQ(status["ok"]["signedIn"], true);
  setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
}

}  // namespace
}  // namespace account_test
