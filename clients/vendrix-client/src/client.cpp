/*
 * Sends the client's requests and keeps its session alive. A JSON call passes through authorised,
 * a byte call through call_bytes; both get a server and token from access, send, and after a 401
 * ask for another token and send once more. The session state sits in the Shared object under
 * state_mutex, while refresh_mutex lets one refresh run at a time. No exchange runs under the
 * state lock, so code that comes back from one compares the state again before changing it.
 */
#include "vendrix_client/client.hpp"

#include <algorithm>

#include "shared.hpp"
#include "util/json_text.hpp"
#include "util/unicode.hpp"

#ifndef VENDRIX_DEFAULT_SERVER
#define VENDRIX_DEFAULT_SERVER ""
#endif

namespace vendrix_client::client {
namespace {

namespace unicode = dumvel::util::unicode;
using namespace std::chrono_literals;

// A token counts as used up this long before its expiry, so that it does not run out while a
// request is on its way.
constexpr auto kMargin = 60s;
constexpr std::string_view kRefreshPath = "/auth/refresh";
// Longer lifetimes than this are taken as this (a clock cannot hold i64 seconds).
constexpr std::int64_t kLongestLifetime = 10LL * 365 * 24 * 3600;

// Paths are appended with their own leading slash, so a server kept as "host//" becomes "host" and
// the URL gets no doubled slash.
std::string strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// A header value must not carry a line break or another control character.
bool usable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xD0 is negative and would pass for a control
    // character without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string_view build_default_server() { return VENDRIX_DEFAULT_SERVER; }

Bytes Bytes::of(std::string data) {
  // The digest is taken before data is moved from; afterwards the string would no longer hold the
  // bytes.
  std::string sum = files::sha256(data);
  return {std::move(data), std::move(sum)};
}

Client::Client(Program program, std::shared_ptr<SecretStore> session, std::shared_ptr<SecretStore> sso)
    : program_(std::move(program)), default_server_(strip_trailing_slashes(build_default_server())) {
  std::string user_agent = program_.name + "/" + program_.version + " (windows)";
  shared_ = std::make_shared<Shared>(std::move(user_agent), std::move(session), std::move(sso));
}

Client Client::with_default_server(std::string_view server) && {
  default_server_ = strip_trailing_slashes(server);
  return std::move(*this);
}

Client Client::with_clock(Clock clock) && {
  // Written through shared_ without taking a lock, as in the neighbouring with_ methods, so these
  // calls belong before the client is handed to other threads.
  shared_->clock = std::move(clock);
  return std::move(*this);
}

Client Client::with_settings(Settings settings) && {
  shared_->agent.set_settings(std::move(settings));
  return std::move(*this);
}

Client Client::with_keys(std::shared_ptr<SecretStore> store) && {
  shared_->keys = Keys(std::move(store));
  return std::move(*this);
}

const Keys& Client::keys() const { return shared_->keys; }

const Settings& Client::settings() const { return shared_->agent.settings(); }

// Hands out the state together with the held lock, which is released when the Guard goes. The
// saved session is read from the store on the first call and kept in memory from then on. Callers
// keep a Guard in a short scope and let it go before an exchange.
Client::Guard Client::lock() const {
  std::unique_lock lock(shared_->state_mutex);
  State& state = shared_->state;
  if (!state.loaded) {
    state.saved = Saved::read(*shared_->session);
    state.loaded = true;
  }
  return Guard(std::move(lock), &state);
}

std::chrono::steady_clock::time_point Client::now() const { return shared_->clock(); }

// ---- exchanges ------------------------------------------------------------------------

Result<Reply> Client::send(Method method, std::string_view server, std::string_view path,
                           const std::optional<std::string>& token, const std::optional<json::Value>& body) const {
  // Checked before the headers are built, so a refused server is never sent the token.
  if (auto allowed = plain_http_allowed(server); !allowed) return std::unexpected(std::move(allowed.error()));
  Outgoing out;
  out.method = method_name(method);
  out.url = std::string(server) + "/v1" + std::string(path);
  out.cap = shared_->agent.settings().json_cap;
  // The service turns the refresh token over as it answers: a refresh cut short at quit
  // would lose the session, so it runs to its end (its own time limit still holds).
  out.cut_at_quit = path != kRefreshPath;
  const std::string client_id = program_.id + "/" + program_.version;
  // Both values go into headers; a line break in either could start a header of its own, so the
  // request is given up before anything is sent.
  if (!usable_header_value(client_id) || (token && !usable_header_value(*token)))
    return std::unexpected(Error::offline("unusable header value"));
  out.headers.push_back("X-Vendrix-Client: " + client_id);
  if (token) out.headers.push_back("Authorization: Bearer " + *token);

  // out.body points at this string, so it is declared out here to live until the exchange returns.
  std::string text;
  // POST, PUT and PATCH carry a body even when none was given, namely an empty object. DELETE
  // carries one just when the caller gave it, and a body passed with GET is not sent.
  const bool with_body = method == Method::Post || method == Method::Put || method == Method::Patch ||
                         (method == Method::Delete && body.has_value());
  if (with_body) {
    if (body) {
      dumvel::util::json_text::append_sorted_text(text, *body);
    } else {
      text = "{}";
    }
    out.headers.push_back("Content-Type: application/json");
    out.body = &text;
  }
  auto reply = shared_->agent.exchange(out);
  if (!reply) return reply;
  if (!unicode::is_valid(reply->body)) {
    // An error page in another encoding still says what the service meant; a 2xx
    // reply that is not UTF-8 cannot be read.
    if (reply->status >= 200 && reply->status <= 299)
      return std::unexpected(Error::unreadable_reply(reply->status, "тело не в UTF-8"));
    reply->body = unicode::replace_invalid(reply->body);
  }
  return reply;
}

Result<Reply> Client::send_bytes(Method method, std::string_view server, std::string_view path,
                                 std::string_view token, const std::optional<Bytes>& body,
                                 std::size_t expected_size) const {
  // Two shapes are accepted: a PUT that uploads and a GET that downloads. Other combinations fail
  // before any traffic.
  const bool get = method == Method::Get && !body;
  const bool put = method == Method::Put && body;
  if (!get && !put) return std::unexpected(Error::invalid("байты — только PUT с телом или GET без него"));
  if (auto allowed = plain_http_allowed(server); !allowed) return std::unexpected(std::move(allowed.error()));
  Outgoing out;
  out.method = method_name(method);
  out.url = std::string(server) + "/v1" + std::string(path);
  const Settings& settings = shared_->agent.settings();
  // A reply longer than expected by up to the allowance still arrives, so a caller that needs the
  // exact size compares it itself, as download_file does.
  out.cap = expected_size + settings.bytes_allowance;
  const std::string client_id = program_.id + "/" + program_.version;
  if (!usable_header_value(client_id) || !usable_header_value(token) || (body && !usable_header_value(body->sha256)))
    return std::unexpected(Error::offline("unusable header value"));
  out.headers.push_back("X-Vendrix-Client: " + client_id);
  out.headers.push_back("Authorization: Bearer " + std::string(token));
  if (put) {
    out.headers.push_back("Content-Type: application/octet-stream");
    out.headers.push_back("X-Vendrix-Sha256: " + body->sha256);
    // Points into the caller's Bytes rather than copying what may be a large upload; body outlives
    // the exchange.
    out.body = &body->data;
  }
  // Neither the status nor the encoding is judged here: a good reply may be arbitrary binary, and
  // call_bytes deals with the errors.
  return shared_->agent.exchange(out);
}

std::string_view Client::reply_text(std::string_view body) {
  std::string_view text = unicode::trim(body);
  // A blank body is read as JSON null, so a reply without content still gives the parser a value.
  return text.empty() ? std::string_view("null") : text;
}

// ---- the token gate -------------------------------------------------------------------

bool Client::fresh(const State& state, const std::optional<std::string>& stale) const {
  // With stale given, the token the service has just refused does not count however long it has
  // left, while a different token that another thread obtained meanwhile does. With a lifetime of
  // 3600 s a token is fresh for the first 3540 s; one of 60 s or less is never fresh and serves
  // just the call that fetched it.
  return state.access && (!stale || *state.access != *stale) && now() + kMargin < state.expiry;
}

void Client::expire_at(State& state, std::int64_t expires_in) const {
  // A negative lifetime becomes 0, and the upper bound keeps the addition below within the clock's
  // range.
  const std::int64_t seconds = std::clamp<std::int64_t>(expires_in, 0, kLongestLifetime);
  state.expiry = now() + std::chrono::seconds(seconds);
}

// The quick path needs the state lock alone. Callers that find no fresh token queue on
// refresh_mutex, and refresh_under_lock looks again once inside, so those who waited take the
// first one's result instead of refreshing again.
Result<Access> Client::access(const std::optional<std::string>& stale) const {
  {
    auto state = lock();
    if (state->saved.refresh.empty()) return std::unexpected(Error::not_signed_in());
    if (fresh(*state, stale)) return Access{state->saved.server, *state->access};
  }
  std::lock_guard refreshing(shared_->refresh_mutex);
  return refresh_under_lock(stale);
}

Result<Access> Client::refresh_under_lock(const std::optional<std::string>& stale) const {
  for (;;) {
    // A copy of the session as it was when asked: it lets the state lock go during the exchange
    // and later shows whether the session has changed.
    Saved sent;
    {
      auto state = lock();
      if (fresh(*state, stale)) return Access{state->saved.server, *state->access};
      sent = state->saved;
    }
    // Repeated although access has checked it, since a sign-out may have come while this thread
    // waited for the mutex or during an earlier round.
    if (sent.refresh.empty()) return std::unexpected(Error::not_signed_in());

    json::Value body = json::Value::object();
    body["refresh_token"] = sent.refresh;
    auto reply = send(Method::Post, sent.server, kRefreshPath, std::nullopt, body);
    Result<model::TokenPair> pair =
        reply ? parse<model::TokenPair>(*reply) : Result<model::TokenPair>(std::unexpected(std::move(reply.error())));
    {
      auto state = lock();
      // Applied only to the session that asked: a sign-out or another sign-in meanwhile
      // wins, and the gate runs again on what is there now.
      if (state->saved.refresh != sent.refresh || state->saved.server != sent.server) continue;
      // The new refresh token, access token and expiry are set under one lock, so other threads
      // never see a mixed pair. The token is returned without a freshness test; a very short
      // lifetime therefore cannot keep the loop going.
      if (pair) {
        state->saved.refresh = pair->refresh_token;
        state->access = pair->access_token;
        expire_at(*state, pair->expires_in);
        Saved::write(state->saved, *shared_->session);
        return Access{state->saved.server, *state->access};
      }
    }
    // Reached only with a failed pair. A 401 or 403 means the refresh token itself was refused, so
    // the session is dropped; after other failures, such as being offline, it stays and a later
    // call can try again.
    const std::uint16_t status = pair.error().status;
    if (status == 401 || status == 403) {
      forget_if(sent.refresh);
      return std::unexpected(Error::session_expired());
    }
    return std::unexpected(std::move(pair.error()));
  }
}

// Test and set happen under one lock, so of several threads at most one gets true. The mark stays
// set until forget clears it.
bool Client::take_offer_mark() const {
  auto state = lock();
  if (state->offered) return false;
  state->offered = true;
  return !state->saved.refresh.empty();
}

Result<Reply> Client::authorised(Method method, std::string_view path, const std::optional<json::Value>& body) const {
  auto first = access();
  if (!first) return std::unexpected(std::move(first.error()));
  auto reply = send(method, first->server, path, first->token, body);
  if (!reply || reply->status != 401) return reply;
  // Passing the refused token as stale forces a refresh unless another thread has already replaced
  // it. The server is taken anew as well, since the session may have changed. A second 401 goes
  // back to the caller as it is, so there is no endless retry.
  auto again = access(first->token);
  if (!again) return std::unexpected(std::move(again.error()));
  return send(method, again->server, path, again->token, body);
}

Result<std::string> Client::call_bytes(Method method, std::string_view path, const std::optional<Bytes>& body,
                                       std::size_t expected_size) const {
  auto first = access();
  if (!first) return std::unexpected(std::move(first.error()));
  auto reply = send_bytes(method, first->server, path, first->token, body, expected_size);
  if (reply && reply->status == 401) {
    auto again = access(first->token);
    if (!again) return std::unexpected(std::move(again.error()));
    reply = send_bytes(method, again->server, path, again->token, body, expected_size);
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The body is made valid UTF-8 only for the error text; a successful body is returned byte for
  // byte.
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(Error::from_reply(reply->status, unicode::replace_invalid(reply->body)));
  return std::move(reply->body);
}

Result<json::Value> Client::request(std::string_view method, std::string_view path,
                                    const std::optional<json::Value>& body) const {
  // The path is joined directly to "/v1", so without the slash it would run into that prefix.
  if (!path.starts_with('/')) return std::unexpected(Error::invalid("Путь должен начинаться с /: " + std::string(path)));
  std::string upper(method);
  // Plain ASCII upper-casing that does not depend on the locale: "get" finds GET.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"GET", Method::Get}, {"POST", Method::Post}, {"PUT", Method::Put}, {"PATCH", Method::Patch},
      {"DELETE", Method::Delete}};
  for (const auto& [name, m] : kMethods)
    if (name == upper) return call<json::Value>(m, path, body);
  return std::unexpected(Error::invalid("Неизвестный метод: " + upper));
}

void Client::forget_session() const { forget(std::nullopt); }

void Client::forget_if(std::string_view refresh) const { forget(refresh); }

// With only_while given, the session is dropped just if it still holds that refresh token, so a
// late refusal of an old token cannot sign out someone who has signed in since.
void Client::forget(std::optional<std::string_view> only_while) const {
  if (only_while) {
    auto state = lock();
    if (state->saved.refresh != *only_while) return;
  }
  drop_own_offer();  // the shared store, never under the state lock
  auto state = lock();
  // The lock was released around drop_own_offer, so another sign-in may have slipped in; the
  // comparison is made again.
  if (only_while && state->saved.refresh != *only_while) return;
  // Other saved fields, such as the server, stay as they are.
  state->saved.refresh.clear();
  state->access.reset();
  state->offered = false;
  Saved::write(state->saved, *shared_->session);
}

}  // namespace vendrix_client::client
