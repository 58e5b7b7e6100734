// The service client against the loopback fake: an authorised call on the token's fast
// path beside a bare libcurl GET of the same route on a reused connection, and the strict
// reader beside nlohmann's parser on one multi-megabyte list.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "support/fake_service/fake_service.hpp"
#include "util/curl.hpp"
#include "vendrix_client/client.hpp"

namespace {

using namespace vendrix_client;
using test_support::FakeService;

// The email and password are also written out in the login body of BM_BareLoginPost, so a change
// here has to be repeated there.
const test_support::User kUser{"u-1", "a@example.test", "pw", "Анна", true, {"dumvel"}};

// A fake service with one account and a client already signed in to it. Members are destroyed in
// reverse order, so the client goes before the fake it talks to. A failed sign-in throws, so no
// benchmark body starts without a session.
struct Signed {
  Signed() {
    fake.add_user(kUser);
    auto r = client.sign_in(fake.origin(), kUser.email, kUser.password);
    if (!r) throw std::runtime_error(r.error().message);
    // Kept as plain text for the requests that bypass the client and must set their own
    // Authorization header.
    token = client.access_token()->token;
  }
  FakeService fake;
  Client client{Program{"dumvel", "Dumvel", "bench"}, std::make_shared<MemoryStore>()};
  std::string token;
};

// The sign-in happens in Signed, before the loop, so an iteration is one GET and the reading of
// its reply into a MeReply. The path omits the /v1 that the bare request spells out.
void BM_ClientCall(benchmark::State& state) {
  Signed s;
  for (auto _ : state) {
    auto me = s.client.call<model::MeReply>(Method::Get, "/me");
    if (!me) state.SkipWithError(me.error().message.c_str());
    benchmark::DoNotOptimize(me);
  }
}
BENCHMARK(BM_ClientCall);

// libcurl's write callback, for the GET and the login alike; out is the string set as
// CURLOPT_WRITEDATA. It must return the full byte count, because libcurl aborts the transfer on
// any other value.
std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BareCurlGet(benchmark::State& state) {
  Signed s;
  // One handle serves the whole loop: libcurl keeps the connection in it, so later iterations skip
  // the connect.
  dumvel::util::curl::Easy curl(curl_easy_init());
  const std::string url = s.fake.origin() + "/v1/me";
  const std::string auth = "Authorization: Bearer " + s.token;
  dumvel::util::curl::Slist headers(curl_slist_append(nullptr, auth.c_str()));
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // libcurl stores only the pointer to this list, so headers must outlive the last transfer. The
  // header text itself was copied by curl_slist_append.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl.get()) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BareCurlGet);

// 20,000 user records, about 3 MB.
const std::string& big_list() {
  // Built once, on the first call, so both list benchmarks read the same bytes and neither builds
  // them inside its loop.
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < 20000; ++i) {
      // A comma goes before each record but the first: i = 0 follows the bracket directly, i = 1
      // adds ",{" and so on, which leaves no trailing comma.
      if (i) out += ',';
      out += R"({"id":"user-)" + std::to_string(i) + R"(","email":"person)" + std::to_string(i) +
             R"(@example.test","display_name":"Сотрудник коллегии адвокатов № )" + std::to_string(i) +
             R"(","email_verified":true,"modules":["dumvel","vendrix-notes"],"created_at":"2024-01-01T10:00:00Z"})";
    }
    return out + "]";
  }();
  return text;
}

void BM_StrictReaderList(benchmark::State& state) {
  const std::string& text = big_list();
  for (auto _ : state) {
    // This fills typed UserReply records, while the nlohmann benchmark builds a generic value tree
    // from the same text.
    auto users = json::read_text<std::vector<model::UserReply>>(text);
    if (!users) state.SkipWithError(users.error().c_str());
    benchmark::DoNotOptimize(users);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReaderList)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseList(benchmark::State& state) {
  const std::string& text = big_list();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseList)->Unit(benchmark::kMillisecond);

// 20,000 organisations or members in one reply from the fake, read by the client, beside
// nlohmann's parse of the same bytes.
std::string many(bool orgs) {
  std::string out = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i) out += ',';
    const std::string n = std::to_string(i);
    // For i = 7 the first form gives "org-7" with a member_count of 7. That number is unquoted and
    // ends the record, so the closing brace is added after it.
    out += orgs ? R"({"id":"org-)" + n + R"(","name":"Коллегия адвокатов № )" + n +
                      R"(","module":"dumvel","profile":"law","my_role":"member","member_count":)" + n + "}"
                : R"({"user":"user-)" + n + R"(","email":"person)" + n + R"(@example.test","display_name":"Сотрудник )" +
                      n + R"(","role":"member","joined_at":"2024-01-01T10:00:00Z"})";
  }
  return out + "]";
}

void BM_OrgsReply(benchmark::State& state) {
  Signed s;
  // Argument 0 takes organisations and 1 members, as in BM_NlohmannParseReply, so rows with equal
  // arguments compare the same bytes.
  const bool orgs = state.range(0) == 0;
  test_support::Script list = test_support::Script::reply(200, many(orgs));
  // One scripted reply has to answer the request of each iteration.
  list.sticky = true;
  s.fake.script("GET", orgs ? "/v1/orgs" : "/v1/orgs/o1/members", list);
  for (auto _ : state) {
    // The list is a temporary that dies in this statement, so the time covers the request, the
    // reading and the freeing of the records.
    bool ok = orgs ? bool(s.client.orgs()) : bool(s.client.members("o1"));
    if (!ok) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_OrgsReply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseReply(benchmark::State& state) {
  const std::string text = many(state.range(0) == 0);
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_NlohmannParseReply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A sign-in that publishes its single-sign-on offer, beside a bare login POST on the same link.
void BM_SignInWithOffer(benchmark::State& state) {
  Signed s;
  // This client is the one measured; Signed supplies the running fake and the account. Unlike
  // Signed's own client it is given a second store.
  Client client(Program{"dumvel", "Dumvel", "bench"}, std::make_shared<MemoryStore>(), std::make_shared<MemoryStore>());
  for (auto _ : state) {
    if (!client.sign_in(s.fake.origin(), kUser.email, kUser.password)) state.SkipWithError("sign-in failed");
  }
}
BENCHMARK(BM_SignInWithOffer);

void BM_BareLoginPost(benchmark::State& state) {
  Signed s;
  dumvel::util::curl::Easy curl(curl_easy_init());
  const std::string url = s.fake.origin() + "/v1/auth/login";
  // The device label and module repeat the strings in Program above, and the email and password
  // must match kUser.
  const std::string body = R"({"device_label":"Dumvel","email":"a@example.test","module":"dumvel","password":"pw"})";
  dumvel::util::curl::Slist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Setting the body also turns the request into a POST. libcurl does not copy it and finds its
  // length with strlen, so body must outlive the loop.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(curl.get()) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BareLoginPost);

}  // namespace

BENCHMARK_MAIN();
