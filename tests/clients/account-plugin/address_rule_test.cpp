// The one address rule through every command that takes a server, by name through the
// whole program: typed (sign-in, sign-up, adoption), offered by another program (single
// sign-on), kept in the session store, and the live channel. A refused address sends
// nothing: the fake sees no request from it.
#include "headless_service.hpp"
#include "lib/headless_run.hpp"
#include "platform/keychain.hpp"
#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/store.hpp"

namespace {

using framework::Json;

const test_support::User kAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
const std::string kInClear =
    "Пароль и сеанс аккаунта не передаются без шифрования — адрес сервера должен начинаться с https://: ";
const std::string kNotWeb = "Адрес сервера должен начинаться с http:// или https://: ";

struct Row {
  std::string server;
  std::string typed;   // the refusal of a typed or offered address ("" lets it through)
  std::string stored;  // the refusal of a stored session's address
};

// Addresses around the fake at 127.0.0.1:port; those libcurl would connect to the fake
// show that a refusal sends nothing.
std::vector<Row> rows(int port) {
  const std::string p = std::to_string(port);
  auto both = [](std::string server, const std::string& message) {
    return Row{server, message + server, message + server};
  };
  return {
      {"http://127.0.0.1:" + p, "", ""},
      {"http://localhost:" + p, "", ""},
      {"http://anna@127.0.0.1:" + p, "", ""},  // a user part, then this computer
      // Typed and offered addresses start with a lower-case scheme; a stored one is read
      // in any case and goes to this computer.
      {"HTTP://127.0.0.1:" + p, kNotWeb + "HTTP://127.0.0.1:" + p, ""},
      {"HTTP://evil.example", kNotWeb + "HTTP://evil.example", kInClear + "HTTP://evil.example"},
      both("http://127.0.0.1.evil.example:" + p, kInClear),
      both("http://127.0.0.1:" + p + "@evil.example", kInClear),
      both("http://evil.example#@127.0.0.1:" + p, kInClear),
      both("http://127.0.0.1:" + p + "\\@evil.example", kInClear),
      both("http://[::ffff:127.0.0.1]:" + p, kInClear),
      both("http://0x7f000001:" + p, kInClear),
      both("http://2130706433:" + p, kInClear),
      both("ftp://127.0.0.1:" + p, kNotWeb),
  };
}

class AddressRule : public app_test::HeadlessApp {
 protected:
  void SetUp() override {
    HeadlessApp::SetUp();
    fake.add_user(kAnna);
  }
  platform::Keychain entry(const std::string& service, const std::string& account) {
    return platform::Keychain(platform::file_store(root() + "/keys"), service, account);
  }
  void offer(const std::string& server) {
    const vendrix_client::store::SharedOffer o{server, kAnna.email, "Анна", "notes", "VENDRIX Заметки", "code-1"};
    ASSERT_TRUE(entry("VENDRIX", "desktop-sso").set_text(Json::array({o.to_json()}).dump()));
  }
  void store_session(const std::string& server) {
    const vendrix_client::Saved saved{server, kAnna.email, "Анна", kAnna.id, fake.issue(kAnna.id).refresh};
    ASSERT_TRUE(entry("com.morvanek.dumvel", "vendrix-session").set_text(saved.to_text()));
  }
  static std::string message_of(const Json& answer) {
    return answer.contains("err") && answer["err"].is_object() ? answer["err"].value("message", "") : "";
  }

  test_support::FakeService fake;
};

TEST_F(AddressRule, EveryCommandThatTakesAServer) {
  for (const Row& row : rows(fake.port())) {
    SCOPED_TRACE(row.server);
    // Signed out, so nothing but these commands asks the service anything.
    ASSERT_TRUE(entry("com.morvanek.dumvel", "vendrix-session").remove());
    fake.clear_log();
    offer(row.server);
    auto answers = call({{"plugin:vendrix|sign_in", {{"server", row.server}, {"email", kAnna.email}, {"password", "x"}}},
                         {"plugin:vendrix|sign_up",
                          {{"form", {{"server", row.server}, {"email", "new@example.test"}, {"password", "x"}}}}},
                         {"plugin:vendrix|continue_as", {{"server", row.server}, {"email", kAnna.email}}}});
    if (row.typed.empty()) {
      for (const char* path : {"/v1/auth/login", "/v1/auth/register", "/v1/auth/device-handoff"})
        EXPECT_EQ(fake.hits(path), 1) << path;
    } else {
      for (const Json& a : answers) EXPECT_EQ(message_of(a), row.typed) << a;
      for (const auto& r : fake.log()) ADD_FAILURE() << "sent " << r.method << " " << r.target;
    }

    fake.clear_log();
    auto adopted = call1("plugin:vendrix|adopt", {{"server", row.server}, {"email", kAnna.email}, {"refresh", "r"}});
    EXPECT_EQ(message_of(adopted), row.typed) << adopted;

    // A stored session is checked before its refresh token goes anywhere.
    store_session(row.server);
    fake.clear_log();
    auto profile = call1("plugin:vendrix|profile", Json::object());
    if (row.stored.empty()) {
      EXPECT_TRUE(profile.contains("ok")) << profile;
      EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
    } else {
      EXPECT_EQ(message_of(profile), row.stored);
      EXPECT_TRUE(fake.log().empty());
    }
  }
}

}  // namespace

namespace account_plugin::testing {
namespace {

class AddressRuleLive : public HeadlessService {};

TEST_F(AddressRuleLive, TheLiveChannelOfAStoredSession) {
  for (const Row& row : rows(fake.port())) {
    SCOPED_TRACE(row.server);
    app.stop();
    const vendrix_client::Saved saved{row.server, kAnna.email, "Анна", kAnna.id, fake.issue(kAnna.id).refresh};
    platform::Keychain session(platform::file_store(dir.path() + "/credentials"), "com.morvanek.dumvel",
                               "vendrix-session");
    ASSERT_TRUE(session.set_text(saved.to_text()));
    app.restart();
    fake.clear_log();
    const std::size_t before = fake.live().connections().size();
    const std::size_t seen = live_events().size();  // the events of earlier runs stay listed
    ASSERT_TRUE(call("live_start", {{"device", "d"}, {"name", "n"}}).ok);
    auto first = wait_live(seen + 1).at(seen);
    if (row.stored.empty()) {
      EXPECT_EQ(first, Json({{"type", "connected"}}));
    } else {
      EXPECT_EQ(first, Json({{"type", "disconnected"}, {"reason", row.stored}}));
      EXPECT_TRUE(fake.log().empty());
      EXPECT_EQ(fake.live().connections().size(), before);
    }
    ASSERT_TRUE(call("live_stop").ok);
  }
}

}  // namespace
}  // namespace account_plugin::testing
