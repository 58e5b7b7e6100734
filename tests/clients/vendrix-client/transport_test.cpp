// The transport and the token gate against the fake: refreshes, the 401 retry, the
// compare-and-set races, reply failures, request shapes and TLS.
#include <gtest/gtest.h>

#include <thread>

#include "client_fixture.hpp"

namespace vendrix_client::testing {
namespace {

using test_support::Latch;
using namespace std::chrono_literals;

// Takes the script by value and returns it with the latch attached, so its answer is held until
// the test opens the latch.
Script latched(Script s, std::shared_ptr<Latch> latch) {
  s.latch = std::move(latch);
  return s;
}

TEST_F(ClientTest, TokenGateRefreshesInsideTheLastMinute) {
  // Set before signing in, because the lifetime travels with the tokens in the reply. With 121 s,
  // advancing 60 leaves 61 and one more second leaves exactly 60, so the two calls sit on either
  // side of the limit.
  fake.set_expires_in(121);
  sign_in();
  advance(60);  // 61 s left: the held token is used
  ASSERT_TRUE(client.profile());
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 0);
  advance(1);  // 60 s left: refreshed first
  ASSERT_TRUE(client.profile());
  ASSERT_EQ(fake.hits("/v1/auth/refresh"), 1);
  // The refresh rotated the token and persisted it.
  EXPECT_EQ(Saved::read(*store).refresh, fake.refresh_tokens("u-anna").at(0));
  auto refresh = fake.log("/v1/auth/refresh").at(0);
  // The refresh token goes in the body alone; the stale access token is not sent along with it.
  EXPECT_FALSE(refresh.headers.contains("authorization"));
  EXPECT_TRUE(refresh.body.starts_with(R"({"refresh_token":"refresh-)"));

  // A token lifetime of 0 (or less) is due again at once.
  fake.set_expires_in(-5);
  // The token from the first refresh also had 121 s, so 100 s later 21 remain and the next call
  // refreshes. That reply carries -5, so the call after it refreshes again: 1 + 1 + 1 = 3.
  advance(100);
  ASSERT_TRUE(client.profile());
  ASSERT_TRUE(client.profile());
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 3);
}

TEST_F(ClientTest, A401RefreshesOnceAndResendsOnce) {
  sign_in();
  // The script answers one request only. The resend after the refresh reaches the normal route and
  // succeeds, which makes two hits on the path.
  fake.script("GET", "/v1/me", Script::reply(401, R"({"error":"token expired"})"));
  ASSERT_TRUE(client.profile());
  EXPECT_EQ(fake.hits("/v1/me"), 2);
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);

  fake.clear_log();
  Script always = Script::reply(401, R"({"error":"still no","code":"denied"})");
  // A sticky script answers the resend with 401 as well. The hit counts then show that the client
  // stops after one refresh and one resend, and hands back the server's own error with its first
  // letter capitalised.
  always.sticky = true;
  fake.script("GET", "/v1/me", always);
  auto r = client.profile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error("Still no", "denied", 401));
  EXPECT_EQ(fake.hits("/v1/me"), 2);
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
  // The refresh itself succeeded, so a 401 that persists on one path does not end the session.
  EXPECT_TRUE(client.status().signed_in);
}

TEST_F(ClientTest, RefusedRefreshEndsTheSessionOtherFailuresKeepIt) {
  // A lifetime of 0 makes the token due as soon as it is issued, so each profile call below has to
  // refresh first and meets the scripted answer.
  fake.set_expires_in(0);
  // Only the refusal, 403, ends the session. A dropped connection, a 500, a reply without
  // expires_in and a cut-off body leave it in place. The refusal has to stay last, because the
  // checks after the loop rely on being signed out.
  struct Case {
    Script script;
    std::string code;
    bool signed_in;
  } cases[] = {
      {Script::close(), "offline", true},
      {Script::reply(500, "<html>oops</html>"), "", true},
      {Script::reply(200, R"({"access_token":"a","refresh_token":"r"})"), "bad_reply", true},
      {Script::truncated(200, R"({"access_token":"a","refresh_token":"r","expires_in":5})"), "bad_reply", true},
      {Script::reply(403, R"({"error":"revoked"})"), "session_expired", false},
  };
  for (auto& c : cases) {
    sign_in();
    fake.script("POST", "/v1/auth/refresh", c.script);
    auto r = client.profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_EQ(client.status().signed_in, c.signed_in) << r.error().message;
    // Drops leftover scripts so that one case cannot answer for the next.
    fake.clear_scripts();
  }
  EXPECT_EQ(client.profile().error(), Error::not_signed_in());
  Status s = client.status();
  EXPECT_EQ(s.email, kAnna.email);  // the account stays named
  EXPECT_EQ(Saved::read(*store).refresh, "");

  // A refresh that times out keeps the session too.
  auto slow_store = std::make_shared<MemoryStore>();
  client::Settings quick;
  // The reply is delayed 1500 ms against a limit of 300 ms. The lifetime is still 0, so the
  // profile call below starts with that refresh. Had the client waited, the body {} would lack the
  // token fields and could not give "offline".
  quick.exchange_limit = 300ms;
  Client slow = make_client(slow_store, quick);
  ASSERT_TRUE(slow.sign_in(fake.origin(), kAnna.email, kAnna.password));
  Script late = Script::reply(200, "{}");
  late.delay = 1500ms;
  fake.script("POST", "/v1/auth/refresh", late);
  auto timed_out = slow.profile();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code, "offline");
  EXPECT_TRUE(slow.status().signed_in);
}

TEST_F(ClientTest, ConcurrentStaleCallersShareOneRefresh) {
  fake.set_expires_in(0);
  sign_in();
  // The first token is due at once, but the refreshed one must last. With the lifetime left at 0,
  // each waiting caller would find the new token stale too and refresh again.
  fake.set_expires_in(3600);
  auto latch = std::make_shared<Latch>();
  fake.script("POST", "/v1/auth/refresh", latched(Script::pass(), latch));
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      // Each thread uses its own copy of the client, so a single refresh is possible only if
      // copies share the session and its gate.
      Client clone = client;
      if (clone.profile()) ++ok;
    });
  ASSERT_TRUE(latch->wait_arrived());
  // Gives the other callers time to pile up behind the held refresh. The result does not hang on
  // it: a caller that comes later finds the fresh token and still sends no refresh.
  std::this_thread::sleep_for(100ms);
  latch->open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
}

// A refresh held at the latch while the session changes under it.
class RefreshRace : public ClientTest {
 protected:
  // Signs Anna in with a token already due, then raises the lifetime so that later tokens stay
  // fresh. The background profile call is stopped inside its refresh, and this returns once the
  // request has arrived. Each test must then call release(), because destroying a std::thread that
  // is still joinable terminates the program.
  void hold_refresh(Script answer) {
    fake.set_expires_in(0);
    sign_in(kAnna);
    fake.set_expires_in(3600);
    latch = std::make_shared<Latch>();
    fake.script("POST", "/v1/auth/refresh", latched(std::move(answer), latch));
    caller = std::thread([this] { result = client.profile(); });
    ASSERT_TRUE(latch->wait_arrived());
  }
  void release() {
    latch->open();
    // The join also makes result safe to read: the caller thread writes it, so tests look at it
    // only after release().
    caller.join();
  }
  std::shared_ptr<Latch> latch;
  std::thread caller;
  // Starts as an error, so a call that never stored its outcome cannot pass for a success.
  client::Result<Profile> result = std::unexpected(Error());
};

TEST_F(RefreshRace, SignOutDuringARefreshStaysSignedOut) {
  // The held answer is a complete, valid token reply. If it were stored without checking that the
  // session is still the one that asked, it would undo the sign-out.
  hold_refresh(Script::reply(200, R"({"access_token":"late-a","refresh_token":"late-r","expires_in":3600})"));
  client.sign_out();
  release();
  EXPECT_EQ(result.error().code, "not_signed_in");
  EXPECT_FALSE(client.status().signed_in);
  EXPECT_EQ(Saved::read(*store).refresh, "");
}

TEST_F(RefreshRace, ANewSignInDoesNotInheritTheOldTokens) {
  hold_refresh(Script::reply(200, R"({"access_token":"late-a","refresh_token":"late-r","expires_in":3600})"));
  sign_in(kBoris);
  // Read before the release, so the later comparison would show late-r overwriting Boris's token.
  const std::string boris = Saved::read(*store).refresh;
  release();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->id, "u-boris");  // the call ran on the session there now
  EXPECT_EQ(Saved::read(*store).refresh, boris);
  EXPECT_EQ(client.status().email, kBoris.email);
}

TEST_F(RefreshRace, TheOldAccountsRefusedRefreshKeepsTheNewSession) {
  // The refusal concerns Anna's token. Ending whatever session is present when it arrives would
  // sign Boris out, so the outcome has to be matched to the session that sent the refresh.
  hold_refresh(Script::reply(401, R"({"error":"revoked"})"));
  sign_in(kBoris);
  const std::string boris = Saved::read(*store).refresh;
  release();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->id, "u-boris");
  EXPECT_TRUE(client.status().signed_in);
  EXPECT_EQ(Saved::read(*store).refresh, boris);
}

TEST_F(ClientTest, ReplyFailures) {
  client::Settings small;
  // The cap counts body bytes: the case with 1001 spaces is one over it and fails as "bad_reply",
  // although the status is 200.
  small.json_cap = 1000;
  Client capped = make_client(std::make_shared<MemoryStore>(), small);
  ASSERT_TRUE(capped.sign_in(fake.origin(), kAnna.email, kAnna.password));
  FakeService gone;
  const std::string gone_origin = gone.origin();
  // An empty message in want means the text is not compared, only code and status. Bytes that are
  // not UTF-8 fail a 200 reply, but in an error reply they are replaced: the three bytes
  // \xcf\xf0\xee become three U+FFFD. An error body that is not JSON falls back to the message
  // with the status number.
  struct Case {
    Script script;
    Error want;
  } cases[] = {
      {Script::redirect(fake.origin() + "/v1/elsewhere"), Error("Сервер ответил 302", "", 302)},
      {Script::reply(200, std::string(1001, ' ')), Error("", "bad_reply", 200)},
      {Script::truncated(200, R"({"user":{"id":"x","email":"e","display_name":"n"}})"), Error("", "bad_reply", 200)},
      {Script::reply(200, "{\"user\":{\"id\":\"\xcf\xf0\",\"email\":\"e\",\"display_name\":\"n\"}}"),
       Error("Ответ сервера не прочитан: тело не в UTF-8", "bad_reply", 200)},
      {Script::reply(502, "<html>\xcf\xf0\xee\xea\xf1\xe8</html>"), Error("Сервер ответил 502", "", 502)},
      {Script::reply(400, "{\"error\":\"\xcf\xf0\xee\"}"), Error("\uFFFD\uFFFD\uFFFD", "", 400)},
      {Script::reply(200, R"({"user":{"id":"x","email":"e"}})"), Error("Неожиданный ответ сервера", "bad_reply", 200)},
      {Script::close(), Error("", "offline", 0)},
  };
  for (auto& c : cases) {
    fake.script("GET", "/v1/me", c.script);
    auto r = capped.profile();
    ASSERT_FALSE(r) << c.want.message;
    EXPECT_EQ(r.error().code, c.want.code) << r.error().message;
    EXPECT_EQ(r.error().status, c.want.status) << r.error().message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(r.error().message, c.want.message);
    }
    fake.clear_scripts();
  }
  // The 302 was reported as an error and its target was never requested.
  EXPECT_EQ(fake.hits("/v1/elsewhere"), 0);
  EXPECT_TRUE(capped.status().signed_in);

  // A port nobody listens on.
  auto r = client.sign_in("http://127.0.0.1:1", kAnna.email, kAnna.password);
  EXPECT_EQ(r.error().code, "offline");
  EXPECT_TRUE(r.error().message.starts_with("Не удалось связаться с сервером: ")) << r.error().message;
}

TEST_F(ClientTest, RequestChecksItsPathFirstAndSendsBodiesByMethod) {
  sign_in();
  fake.clear_log();
  // The method name is upper-cased before it is checked, which is why the error says HEAD. The
  // empty log below proves that these calls failed before anything was sent.
  EXPECT_EQ(client.request("GET", "me").error(), Error::invalid("Путь должен начинаться с /: me"));
  EXPECT_EQ(client.request("head", "/me").error(), Error::invalid("Неизвестный метод: HEAD"));
  EXPECT_EQ(client.request("post", "").error(), Error::invalid("Путь должен начинаться с /: "));
  EXPECT_TRUE(fake.log().empty());

  fake.route("GET", "/v1/echo", [](const test_support::Request&) { return test_support::Response::json(200, ""); });
  for (const char* m : {"PUT", "PATCH", "DELETE", "POST"})
    fake.route(m, "/v1/echo", [](const test_support::Request&) { return test_support::Response::json(200, ""); });
  // The keys are out of order on purpose, at both levels: the expected text has a before b and c
  // before d.
  json::Value body = json::Value::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  // GET drops a body it is given, PUT and PATCH send {} when they have none, and DELETE sends one
  // only when given. The content type header appears exactly when a body is sent.
  struct Case {
    const char* method;
    bool with_body;
    std::string sent;
    bool content_type;
  } cases[] = {
      {"get", true, "", false},       {"put", false, "{}", true},          {"Patch", false, "{}", true},
      {"post", true, R"({"a":{"c":3,"d":2},"b":1})", true},
      {"delete", true, R"({"a":{"c":3,"d":2},"b":1})", true},             {"DELETE", false, "", false},
  };
  for (const auto& c : cases) {
    fake.clear_log();
    auto r = client.request(c.method, "/echo?x=1", c.with_body ? std::optional(body) : std::nullopt);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message;
    EXPECT_TRUE(r->is_null());  // an empty 2xx reply is null
    auto log = fake.log();
    ASSERT_EQ(log.size(), 1u);
    // The caller's path gets the /v1 prefix and its query string is kept as written.
    EXPECT_EQ(log[0].target, "/v1/echo?x=1");
    EXPECT_EQ(log[0].body, c.sent) << c.method;
    EXPECT_EQ(log[0].headers.contains("content-type"), c.content_type) << c.method;
  }
}

TEST_F(ClientTest, ByteCallsTakeTwoShapesOnly) {
  // The shape is valid here, so the missing session is the only reason to fail.
  EXPECT_EQ(client.call_bytes(Method::Get, "/m/blobs/x", std::nullopt, 10).error(), Error::not_signed_in());
  sign_in();
  fake.clear_log();
  // One error covers each wrong shape: GET with a body, PUT without one, and POST even with a
  // body. As with bad paths, nothing is sent.
  const Error shape = Error::invalid("байты — только PUT с телом или GET без него");
  EXPECT_EQ(client.call_bytes(Method::Get, "/m/blobs/x", client::Bytes::of("abc"), 10).error(), shape);
  EXPECT_EQ(client.call_bytes(Method::Put, "/m/blobs/x", std::nullopt, 10).error(), shape);
  EXPECT_EQ(client.call_bytes(Method::Post, "/m/blobs/x", client::Bytes::of("abc"), 10).error(), shape);
  EXPECT_TRUE(fake.log().empty());

  fake.route("PUT", "/v1/m/blobs/:id", [](const test_support::Request& r) {
    return test_support::Response{200, r.body, "application/octet-stream", {}};
  });
  // The length must be given, because the data starts with a zero byte and a plain C string would
  // end there. The echo then shows that zero and non-UTF-8 bytes survive both directions.
  std::string data("\x00\xff\x10zz", 5);
  // The slash in "a/b" is escaped to %2F, so the id stays one path segment and matches the :id
  // route.
  auto put = client.call_bytes(Method::Put, "/m/blobs/" + client::segment("a/b"), client::Bytes::of(data), data.size());
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(*put, data);
  auto log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/m/blobs/a%2Fb");
  EXPECT_EQ(log[0].headers["content-type"], "application/octet-stream");
  EXPECT_EQ(log[0].headers["x-vendrix-sha256"], client::Bytes::of(data).sha256);
  // The header check above compares the client's digest with itself. This well-known SHA-256 value
  // for "abc" pins the algorithm and the lower-case hex form.
  EXPECT_EQ(client::Bytes::of("abc").sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The cap is the expected size plus 64 KiB; an error reply's bytes are read with replacement.
  fake.script("GET", "/v1/m/blobs/big", Script::reply(200, std::string(10 + 65536 + 1, 'x')));
  EXPECT_EQ(client.call_bytes(Method::Get, "/m/blobs/big", std::nullopt, 10).error().code, "bad_reply");
  fake.script("GET", "/v1/m/blobs/big", Script::reply(200, std::string(10 + 65536, 'x')));
  EXPECT_TRUE(client.call_bytes(Method::Get, "/m/blobs/big", std::nullopt, 10));
  fake.script("GET", "/v1/m/blobs/gone", Script::reply(404, "{\"error\":\"\xff нет\"}"));
  EXPECT_EQ(client.call_bytes(Method::Get, "/m/blobs/gone", std::nullopt, 10).error(), Error("\uFFFD нет", "", 404));
  // The single 401 causes a refresh and a resend. No GET route exists for this path, so the resend
  // gets 404, which shows that byte calls go through the same retry as JSON calls.
  fake.script("GET", "/v1/m/blobs/again", Script::reply(401, "{}"));
  EXPECT_TRUE(client.call_bytes(Method::Get, "/m/blobs/again", std::nullopt, 10).error().status == 404);
  EXPECT_EQ(fake.hits("/v1/auth/refresh"), 1);
}

TEST_F(ClientTest, NoErrorOrDiagnosticCarriesASecret) {
  ::testing::internal::CaptureStderr();
  std::vector<Error> errors;
  sign_in();
  const std::string refresh = Saved::read(*store).refresh;
  // The wrong password contains the real one, so a message that echoed the input would be caught
  // by the search below.
  errors.push_back(client.sign_in(fake.origin(), kAnna.email, "wrong " + kAnna.password).error());
  fake.script("GET", "/v1/me", Script::close());
  errors.push_back(client.profile().error());
  fake.clear_scripts();
  fake.script("GET", "/v1/me", Script::truncated(200, "{\"user\":1}"));
  errors.push_back(client.profile().error());
  // The script waits through the sign-in, which sends no refresh. The new token has a lifetime of
  // 0, so the profile call after it refreshes and is refused.
  fake.script("POST", "/v1/auth/refresh", Script::reply(403, "{}"));
  fake.set_expires_in(0);
  sign_in();
  errors.push_back(client.profile().error());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Refresh tokens begin with "refresh-", so searching for the prefix also catches those issued by
  // the later sign-in, not just the one saved above.
  for (const auto& secret : {refresh, kAnna.password, std::string("access-"), std::string("refresh-")}) {
    EXPECT_EQ(err.find(secret), std::string::npos);
    for (const auto& e : errors) EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
  }
}

class TlsTest : public ClientTest {
 protected:
  TlsTest() : ClientTest(FakeService::Options{true}) {}
};

TEST_F(TlsTest, TheFakesCaIsTrustedAndNothingElse) {
  client::Settings trusted;
  trusted.extra_ca_file = fake.ca_file();
  Client good = make_client(std::make_shared<MemoryStore>(), trusted);
  auto r = good.sign_in(fake.origin(), kAnna.email, kAnna.password);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(good.profile());

  // Without the CA: offline, and nothing reached a route.
  fake.clear_log();
  // This is the fixture's own client, made without the extra CA file. The empty log shows that the
  // failure came before any request, with its password, was delivered.
  EXPECT_EQ(client.sign_in(fake.origin(), kAnna.email, kAnna.password).error().code, "offline");
  EXPECT_TRUE(fake.log().empty());

  // The right CA, but a certificate for another host.
  FakeService other(FakeService::Options{true, "DNS:other.example.test"});
  client::Settings other_ca;
  other_ca.extra_ca_file = other.ca_file();
  // This client trusts the CA that signed the certificate, so only the host name check is left to
  // refuse the connection.
  Client wrong_host = make_client(std::make_shared<MemoryStore>(), other_ca);
  EXPECT_EQ(wrong_host.sign_in(other.origin(), kAnna.email, kAnna.password).error().code, "offline");
  EXPECT_TRUE(other.log().empty());
}

}  // namespace
}  // namespace vendrix_client::testing
