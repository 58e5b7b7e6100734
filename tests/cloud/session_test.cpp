// The application's own calls: bearer, one resend after a 401, the error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "cloud/session.hpp"
#include "cloud/vault.hpp"
#include "support/fake_service/fake_service.hpp"

namespace dumvel::cloud {
namespace {

using test_support::FakeService;

using test_support::Response;
using test_support::Script;
using vendrix_client::Client;

const test_support::User kSessionAnna{"u-anna", "anna@example.test", "пароль", "Анна", true, {"dumvel"}};

// A body passes only when `done()` accepts it, so an unknown, missing or repeated key comes back
// as an error and not as a half-filled Probe. ReplyCheck below relies on that strictness.
struct Probe {
  std::string value;
  static vendrix_client::json::Read<Probe> from_json(const vendrix_client::json::Value& v) {
    vendrix_client::json::Fields f(v, vendrix_client::json::Shape::object, {"value"});
    Probe p{f.get<std::string>("value")};
    return f.done(std::move(p));
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so `client` already exists, with an empty store, when
  // the session is saved. Only the refresh token is stored, which leaves the client to obtain its
  // access token when a call needs one.
  SessionTest() {
    fake.add_user(kSessionAnna);
    auto issued = fake.issue(kSessionAnna.id);
    store->save(vendrix_client::Saved{fake.origin(), kSessionAnna.email, kSessionAnna.display_name, kSessionAnna.id, issued.refresh}.to_text());
    // With `Auth::none` the route answers whatever bearer arrives, so a 401 on /probe comes from a
    // test's script and not from the fake's own token check.
    fake.route("GET", "/probe", [](const test_support::Request&) { return Response::json(200, R"({"value":"ok"})"); }, test_support::Auth::none);
    fake.route("PUT", "/probe", [](const test_support::Request&) { return Response::json(200, R"({"value":"put"})"); },
               test_support::Auth::none);
  }
  // The path is captured by value because the returned builder runs after this function's argument
  // is gone.
  Build get(std::string path = "/probe") {
    return [path](const HttpClient&, std::string_view server) { return cloud::Request{Method::Get, std::string(server) + path, {}}; };
  }

  FakeService fake;
  // Declared before `client`, whose initialiser copies this pointer; members are initialised in
  // declaration order.
  std::shared_ptr<vendrix_client::MemoryStore> store = std::make_shared<vendrix_client::MemoryStore>();
  Client client{vendrix_client::Program{"dumvel", "Dumvel", "1.4.3"}, store};
};

TEST_F(SessionTest, SendsTheBearerAndOnlyItsOwnHeaders) {
  auto reply = session::send(client, [](const HttpClient&, std::string_view server) {
    // The keys are out of alphabetical order on purpose: the body check below expects `b` before
    // `a`, so a serialiser that sorts keys would fail it.
    return cloud::Request{Method::Put, std::string(server) + "/probe", vendrix_client::json::Value{{"b", 1}, {"a", 2}}};
  });
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  auto seen = fake.log("/probe");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"b":1,"a":2})");
  EXPECT_TRUE(seen[0].headers.at("authorization").starts_with("Bearer "));
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // An allow-list, so any header the transport adds by itself fails the test and is named in the
  // message.
  for (const auto& [name, value] : seen[0].headers)
    EXPECT_TRUE(name == "host" || name == "accept" || name == "authorization" || name == "content-type" ||
                name == "content-length")
        << name;
}

TEST_F(SessionTest, A401IsSentOnceMoreWithARefreshedToken) {
  // The scripted reply is used up by one request; the resend falls through to the fixture's route
  // and gets its 200.
  fake.script("GET", "/probe", Script::reply(401, R"({"error":"токен устарел"})"));
  auto reply = session::send(client, get());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  auto seen = fake.log("/probe");
  ASSERT_EQ(seen.size(), 2u);
  // Differing bearers show that the token was refreshed in between, not that the same one was sent
  // twice.
  EXPECT_NE(seen[0].headers.at("authorization"), seen[1].headers.at("authorization"));
  EXPECT_EQ(parse<Probe>(*reply)->value, "ok");
}

TEST_F(SessionTest, TheSecond401ReachesTheCaller) {
  Script refused = Script::reply(401, R"({"error":"нет доступа"})");
  // Without `sticky` the second request would reach the normal route and succeed, as in the test
  // above.
  refused.sticky = true;
  fake.script("GET", "/probe", refused);
  auto reply = session::send(client, get());
  ASSERT_TRUE(reply) << reply.error();
  // A final 401 is a reply and not a failure of `send`; it is `parse` that turns it into an error
  // text, with the status appended.
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(fake.hits("/probe"), 2);
  EXPECT_EQ(parse<Probe>(*reply).error(), "нет доступа (401)");
}

TEST_F(SessionTest, ARefusedRefreshAfterA401SendsNothingMore) {
  ASSERT_TRUE(client.access_token());  // the token held, so only the resend refreshes
  fake.script("GET", "/probe", Script::reply(401, ""));
  fake.script("POST", "/v1/auth/refresh", Script::reply(401, R"({"error":"refresh revoked"})"));
  auto reply = session::send(client, get());
  ASSERT_FALSE(reply);
  // The caller gets the fixed session text, not the "refresh revoked" wording of the refresh
  // reply.
  EXPECT_EQ(reply.error(), session::kSessionExpired);
  EXPECT_EQ(fake.hits("/probe"), 1);
}

TEST_F(SessionTest, NoSessionAndDeadServersFailWithTheirTexts) {
  Client nobody(vendrix_client::Program{"dumvel", "Dumvel", "1.4.3"}, std::make_shared<vendrix_client::MemoryStore>());
  EXPECT_EQ(session::send(nobody, get()).error(), session::kNotSignedIn);

  // A service that never answers: one attempt, cut at the limit, not retried.
  Script hang = Script::pass();
  hang.delay = std::chrono::milliseconds(1500);
  fake.script("GET", "/probe", hang);
  auto started = std::chrono::steady_clock::now();
  auto reply = session::send(client, get(), Transfer{std::chrono::milliseconds(300)});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("не удалось подключиться к серверу: ")) << reply.error();
  // 1400 ms lies below the 1500 ms delay, so waiting for the answer would fail here. Two attempts
  // of 300 ms each would still fit, which is why the hit count is checked as well.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_EQ(fake.hits("/probe"), 1);

  // Not a redirect to follow: a 3xx is a reply like any other.
  fake.script("GET", "/probe", Script::redirect("http://127.0.0.1:1/elsewhere"));
  // Following the redirect would mean connecting to port 1 and ending with some other result, so a
  // plain 302 shows it was left alone.
  auto moved = session::send(client, get());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302);
}

// Peak resident memory in KiB since the last reset_peak().
long peak_kib() {
  // `substr(6)` drops "VmHWM:", then `stol` skips the padding and stops before the "kB" unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
// On Linux, writing 5 here lowers the peak to the current resident size. The temporary stream
// closes at the end of the statement, so the write has landed before the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(SessionTest, RepliesPastTheirCapAreStoppedUnread) {
  constexpr std::uint64_t k600MB = 600ull * 1000 * 1000;
  const std::string json_text = session::reply_too_large(client.settings().json_cap);
  EXPECT_EQ(json_text, "ответ сервера больше 10 МиБ — он не прочитан");
  struct Case {
    const char* name;
    Script script;
    std::string path;
    Transfer transfer;
    std::string expected;
  };
  // The third field is the error text for a body past the cap in the second. Cases with an empty
  // Transfer fall back to the JSON cap and its text.
  Transfer vault{std::chrono::milliseconds(0), kLargestVaultReply, "слишком большая копия"};
  const std::string headers_text = session::headers_too_large();
  EXPECT_EQ(headers_text, "заголовки ответа сервера больше 256 КиБ — ответ не прочитан");
  // The status and body are valid, so only the size of the headers can make this case fail.
  const Script crowded = Script::crowded(200, R"({"value":"ok"})", kHeadersCap);
  const Case cases[] = {
      {"stated 600 MB", Script::stream(k600MB, true), "/probe", {}, json_text},
      {"streamed 600 MB", Script::stream(k600MB, false), "/probe", {}, json_text},
      // A vault copy past the largest database is refused on its stated length.
      {"vault stated past the bound", Script::stream(kLargestVaultReply + 1, true), "/vault/dumvel", vault,
       "слишком большая копия"},
      // Headers past theirs have their own text, whatever the transfer names for its body.
      {"headers past their bound", crowded, "/probe", vault, headers_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", c.path, c.script);
    // The peak does not fall by itself, so without a reset an earlier case's high mark could hide
    // the growth of this one.
    reset_peak();
    const long before = peak_kib();
    const auto started = std::chrono::steady_clock::now();
    auto reply = session::send(client, get(c.path), c.transfer);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.expected);
    // The limit is 64 MiB, while a buffered 600 MB body would add roughly 586,000 KiB.
    EXPECT_LT(peak_kib() - before, 64 * 1024);  // KiB: the cap and curl's buffers, never the body
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The next call on the same service is answered as usual.
  auto after = session::send(client, get());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(parse<Probe>(*after)->value, "ok");
}

TEST(ReplyCheck, ErrorTextsAndStrictReading) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;
  };
  // The service's text is used only when the body is an object with a string `error`; extra keys
  // such as `code` do no harm. HTML, another key, an empty body or a number there gives the
  // generic text with the status.
  const Case cases[] = {
      {500, R"({"error":"boom"})", "boom (500)"},
      {413, R"({"error":"boom","code":"too_big"})", "boom (413)"},
      {500, "<html>oops</html>", "сервер ответил 500"},
      {500, R"({"message":"boom"})", "сервер ответил 500"},
      {404, "", "сервер ответил 404"},
      {502, R"({"error":7})", "сервер ответил 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse<Probe>(Reply{c.status, {}, c.body}).error(), c.expected);
  }
  // Status 200 is not enough: text that is not JSON, a wrong key and a repeated key are each
  // refused.
  for (const char* body : {"not json", R"({"other":1})", R"({"value":"a","value":"b"})"}) {
    SCOPED_TRACE(body);
    auto read = parse<Probe>(Reply{200, {}, body});
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("неожиданный ответ сервера: ")) << read.error();
  }
  // Whitespace around the document is accepted despite the strict reading.
  EXPECT_EQ(parse<Probe>(Reply{200, {}, " {\"value\":\"x\"}\n"})->value, "x");
}

}  // namespace
}  // namespace dumvel::cloud
