// Sign-in and the session against the fake: what each operation sends and stores, and
// that failures leave the session as it was.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "util/json_text.hpp"

namespace vendrix_client::testing {
namespace {

// Goes through Saved::to_text, so the checks that use it compare values; the layout itself is
// spelled out at the end of StoresNeverStopTheRun.
std::string saved_text(const std::string& server, const User& u, const std::string& refresh) {
  return Saved{server, u.email, u.display_name, u.id, refresh}.to_text();
}

TEST_F(ClientTest, SignInSendsTheLoginAndStoresTheSession) {
  auto profile = client.sign_in("  " + fake.origin() + "//  ", "  " + kAnna.email + " ", kAnna.password);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(dumvel::util::json_text::to_text(profile->to_json()),
            R"({"id":"u-anna","email":"anna@example.test","name":"Анна","emailVerified":true,"modules":["dumvel","other"]})");

  auto log = fake.log();
  // One request is all: the profile returned comes from the login reply, with no call to /v1/me.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v1/auth/login");
  // Server and e-mail lose their outer spaces; the password keeps its own, as they are part of it.
  EXPECT_EQ(log[0].body, R"({"device_label":"Dumvel","email":"anna@example.test","module":"dumvel","password":" пароль 1 "})");
  EXPECT_EQ(log[0].headers["x-vendrix-client"], "dumvel/1.4.3");
  EXPECT_EQ(log[0].headers["user-agent"], "Dumvel/1.4.3 (windows)");
  EXPECT_EQ(log[0].headers["content-type"], "application/json");
  EXPECT_FALSE(log[0].headers.contains("authorization"));
  // An Expect: 100-continue header would hold the body back until an interim reply came.
  EXPECT_FALSE(log[0].headers.contains("expect"));

  EXPECT_EQ(stored(), saved_text(fake.origin(), kAnna, fake.refresh_tokens("u-anna").at(0)));
  Status s = client.status();
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.server, fake.origin());
  EXPECT_EQ(s.email, kAnna.email);
  EXPECT_EQ(s.name, "Анна");
}

TEST_F(ClientTest, EachOperationSendsItsRequest) {
  sign_in();
  const std::string refresh = fake.refresh_tokens("u-anna").at(0);
  fake.clear_log();

  ASSERT_TRUE(client.profile());
  ASSERT_TRUE(client.sign_out_everywhere());
  auto log = fake.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "GET /v1/me");
  EXPECT_EQ(log[0].body, "");
  EXPECT_TRUE(log[0].headers["authorization"].starts_with("Bearer access-"));
  EXPECT_FALSE(log[0].headers.contains("content-type"));
  EXPECT_EQ(log[1].method + " " + log[1].target + " " + log[1].body, "POST /v1/auth/logout-everywhere {}");
  // Signing out empties the refresh token alone; server, e-mail, name and user stay in the record.
  EXPECT_EQ(stored(), saved_text(fake.origin(), kAnna, ""));

  sign_in();
  const std::string second = fake.refresh_tokens("u-anna").at(0);
  fake.clear_log();
  client.sign_out();
  log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method + " " + log[0].target, "POST /v1/auth/logout");
  EXPECT_EQ(log[0].body, R"({"refresh_token":")" + second + "\"}");
  EXPECT_FALSE(log[0].headers.contains("authorization"));
  EXPECT_EQ(stored(), saved_text(fake.origin(), kAnna, ""));
  EXPECT_NE(refresh, second);

  // Signed out: nothing is sent, the record is written again unchanged.
  fake.clear_log();
  client.sign_out();
  EXPECT_TRUE(fake.log().empty());
  Status s = client.status();
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(s.email, kAnna.email);
  EXPECT_EQ(s.name, "Анна");
}

TEST_F(ClientTest, SignUpSendsTheFormTrimmedWhereItShould) {
  struct Case {
    std::optional<std::string> invite;
    std::string invite_json;
  } cases[] = {{std::nullopt, "null"}, {"", "\"\""}, {" inv ", "\" inv \""}};
  // Makes a new e-mail each time, so no case meets an account that is already registered; n + 1 is
  // also the number of register requests so far.
  int n = 0;
  for (const auto& c : cases) {
    // E-mail and name are trimmed, password and invite are sent as typed. A missing invite becomes
    // null and an empty one stays an empty text, so the two remain distinct in the request.
    model::SignUp form{fake.origin(), " new" + std::to_string(n) + "@example.test ", " pw ", "  Вера ", c.invite};
    ASSERT_TRUE(client.sign_up(form));
    auto log = fake.log("/v1/auth/register");
    ASSERT_EQ(log.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(log.back().body, R"({"device_label":"Dumvel","display_name":"Вера","email":"new)" + std::to_string(n) +
                                   R"(@example.test","invite":)" + c.invite_json +
                                   R"(,"module":"dumvel","password":" pw "})");
    ++n;
  }
  // Three positional values are enough: name falls back to empty and invite to none. Leaving name
  // out is allowed, null for it is not, and without a password the form is unreadable.
  auto form = json::read_text<model::SignUp>(R"(["https://s","e","p"])");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->name, "");
  EXPECT_FALSE(form->invite);
  EXPECT_FALSE(json::read_text<model::SignUp>(R"({"server":"s","email":"e","password":"p","name":null})"));
  EXPECT_FALSE(json::read_text<model::SignUp>(R"(["s","e"])"));
}

TEST_F(ClientTest, FailedSignInLeavesTheSessionAsItWas) {
  // Anna is signed in and the attempts are Boris's, so a trace of a failed one would show in the
  // stored text or the status.
  sign_in();
  const std::string before = stored();
  FakeService closed;
  const std::string closed_origin = closed.origin();
  struct Case {
    std::function<void()> stage;
    std::string server;
    std::string code;
    std::uint16_t status;
  } cases[] = {
      {[] {}, "http://192.168.0.10", "invalid", 0},
      {[] {}, "ftp://x", "invalid", 0},
      {[&] { fake.script("POST", "/v1/auth/login", Script::reply(200, R"({"access_token":"a","refresh_token":"r","expires_in":"60"})")); }, fake.origin(), "bad_reply", 200},
      {[&] { fake.script("POST", "/v1/auth/login", Script::reply(200, R"({"access_token":"a","refresh_token":"r","expires_in":60})")); }, fake.origin(), "bad_reply", 200},
      {[&] { fake.script("POST", "/v1/auth/login", Script::reply(200, "")); }, fake.origin(), "bad_reply", 200},
      {[&] { fake.script("POST", "/v1/auth/login", Script::close()); }, fake.origin(), "offline", 0},
      {[] {}, fake.origin(), "invalid_credentials", 401},  // wrong password
  };
  // Status is 0 where no HTTP reply was had, as with an address refused beforehand or a closed
  // connection; an unreadable reply keeps its 200. In the third case expires_in is the text "60",
  // not a number; in the fourth the tokens are there but no user comes with them.
  for (auto& c : cases) {
    c.stage();
    auto r = client.sign_in(c.server, kBoris.email, "wrong");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_EQ(r.error().status, c.status) << r.error().message;
    // Holds even when the reply brought tokens: the whole of it has to be readable before the
    // session changes.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(client.status().email, kAnna.email);
    // A reply staged but not used up must not answer the next case.
    fake.clear_scripts();
  }
  EXPECT_EQ(client.sign_in(fake.origin(), kBoris.email, "wrong").error().message, "Неверный e-mail или пароль");
}

TEST_F(ClientTest, StatusAdoptAndRemember) {
  Client named = Client(program(), store).with_default_server("https://cloud.example.test///");
  Status s = named.status();
  EXPECT_FALSE(s.signed_in);
  EXPECT_EQ(s.server, "https://cloud.example.test");
  EXPECT_EQ(s.default_server, "https://cloud.example.test");
  EXPECT_EQ(s.email, "");
  EXPECT_TRUE(s.offers.empty());
  EXPECT_EQ(dumvel::util::json_text::to_text(s.to_json()),
            R"({"signedIn":false,"server":"https://cloud.example.test","email":"","name":"","defaultServer":"https://cloud.example.test","offers":[]})");

  // Adoption sends nothing; the first call refreshes and `profile` fills name and user.
  auto issued = fake.issue("u-anna");
  ASSERT_TRUE(client.adopt(fake.origin() + "/", " " + kAnna.email + " ", issued.refresh));
  EXPECT_TRUE(fake.log().empty());
  EXPECT_EQ(stored(), (Saved{fake.origin(), kAnna.email, "", "", issued.refresh}.to_text()));
  User renamed = kAnna;
  renamed.display_name = "Анна Б.";
  renamed.email = "new@example.test";
  fake.update_user(renamed);
  // Adoption left a refresh token and no access token, so this call makes two requests: the
  // refresh, then /v1/me.
  auto p = client.profile();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->email, "new@example.test");
  EXPECT_EQ(client.status().name, "Анна Б.");
  EXPECT_EQ(client.status().email, kAnna.email);  // the e-mail changes only with a sign-in
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);

  // The same name and user again: nothing is written.
  ASSERT_TRUE(store->save("marker"));
  client.remember({"u-anna", "x", "Анна Б.", false, {}});
  EXPECT_EQ(stored(), "marker");

  EXPECT_EQ(client.adopt("nope", "e", "r").error().code, "invalid");
  // An empty refresh token is accepted: server and e-mail are taken over, signed out.
  ASSERT_TRUE(client.adopt(fake.origin(), "e@x", ""));
  EXPECT_FALSE(client.status().signed_in);
  EXPECT_EQ(client.status().email, "e@x");
}

// A store whose every save fails, holding whatever it was given at the start.
class ReadOnlyStore final : public SecretStore {
 public:
  explicit ReadOnlyStore(std::optional<std::string> text) : text_(std::move(text)) {}
  std::expected<std::optional<std::string>, std::string> load() override { return text_; }
  std::expected<void, std::string> save(std::optional<std::string_view>) override {
    return std::unexpected(std::string("read-only"));
  }
  std::optional<std::string> text_;
};

TEST_F(ClientTest, StoresNeverStopTheRun) {
  auto failing = std::make_shared<ReadOnlyStore>(std::nullopt);
  Client c = make_client(failing);
  // No save gets through, so the session that the calls below use is the one in memory; a failed
  // save must not turn into a failed sign-in.
  ASSERT_TRUE(c.sign_in(fake.origin(), kAnna.email, kAnna.password));
  fake.set_expires_in(0);
  ASSERT_TRUE(c.profile());
  ASSERT_TRUE(c.profile());
  c.sign_out();
  EXPECT_FALSE(c.status().signed_in);

  // An unreadable session reads as signed out and stays until the next write.
  ASSERT_TRUE(store->save(R"({"server":"s","email":"e"} trailing)"));
  Client fresh = make_client(store);
  EXPECT_FALSE(fresh.status().signed_in);
  EXPECT_EQ(fresh.status().email, "");
  EXPECT_EQ(fresh.profile().error().code, "not_signed_in");
  EXPECT_EQ(stored(), R"({"server":"s","email":"e"} trailing)");
  // This is the next write: a blank record replaces the text, and nothing of the unreadable one,
  // such as its server, is carried over.
  fresh.sign_out();
  EXPECT_EQ(stored(), R"({"server":"","email":"","name":"","user":"","refresh":""})");
}

}  // namespace
}  // namespace vendrix_client::testing
