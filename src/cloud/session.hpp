// The application's own calls to the cloud service (the vault, organisation and shared
// records): a fresh libcurl handle per call, the bearer token borrowed from the service
// client, one resend after a 401. Every failure is a Russian sentence for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/curl.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/json.hpp"

namespace dumvel::cloud {

template <class T>
using Said = std::expected<T, std::string>;

// The whole exchange, reply body included.
inline constexpr std::chrono::seconds kExchangeLimit{20};
// A transfer without a whole-exchange limit fails when it moves fewer than
// kSlowBytesPerSecond for kSlowFor (and a connection takes at most kExchangeLimit).
inline constexpr long kSlowBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kSlowFor{20};
// Reply headers, all of them together.
inline constexpr std::size_t kHeadersCap = 256 * 1024;

// How much of a reply one call reads and how long it may take.
struct Transfer {
  std::chrono::milliseconds limit{kExchangeLimit};  // 0: no whole-exchange limit, the slow-link rule instead
  std::size_t body_cap = 0;                          // 0: the service client's cap for a JSON reply
  std::string too_large;                             // the text when the body is longer; empty: the JSON one
};

// One call's libcurl handle and its settings.
struct HttpClient {
  util::curl::Easy easy;
  std::chrono::milliseconds limit{kExchangeLimit};
  std::string extra_ca_file;  // the service client's extra trusted root, if any
  std::size_t body_cap = 0;
  std::string too_large;
};

// "не удалось создать HTTP-клиент: {}"
Said<HttpClient> http_client(std::chrono::milliseconds limit = kExchangeLimit);

enum class Method { Get, Post, Put, Delete };

struct Request {
  Method method = Method::Get;
  std::string url;                              // the full address, query included
  std::optional<vendrix_client::json::Value> body;  // sent compact as application/json
  // A body already written as compact JSON text, sent as it is (instead of `body`); the
  // caller keeps the text alive for the call. Large bodies are written once, not per send.
  const std::string* body_text = nullptr;
};

struct Reply {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Given the call's client and the server base address, the request to send.
using Build = std::function<Request(const HttpClient&, std::string_view server)>;

namespace session {

// The sentences other code compares against.
inline constexpr const char* kNotSignedIn = "сначала войдите в аккаунт VENDRIX";
inline constexpr const char* kSessionExpired = "сеанс закончился — войдите в аккаунт VENDRIX заново";
// The opening of a transport failure's text: the request may have reached the service.
inline constexpr std::string_view kCannotConnect = "не удалось подключиться к серверу: ";

std::string say(const vendrix_client::Error& error);

// "ответ сервера больше {} МиБ — он не прочитан"
std::string reply_too_large(std::size_t cap);
// "заголовки ответа сервера больше 256 КиБ — ответ не прочитан", whatever the body's cap
// and its text.
std::string headers_too_large();

// Sends `build`'s request with a bearer token; after a 401, once more with a refreshed
// token. Any other reply, whatever its status, comes back unchanged. A reply past a cap is
// stopped unread: headers past kHeadersCap with their own text, a body (or a stated
// Content-Length) past the body's cap with the transfer's text.
Said<Reply> send(const vendrix_client::Client& client, const Build& build, const Transfer& transfer = {});
// The same for a request to the server's base address followed by `path` (query included).
Said<Reply> send(const vendrix_client::Client& client, Method method, std::string path,
                 std::optional<vendrix_client::json::Value> body = std::nullopt, const Transfer& transfer = {});
// The same with a body already written as compact JSON text.
Said<Reply> send_text(const vendrix_client::Client& client, Method method, std::string path, const std::string& body,
                      const Transfer& transfer = {});

// (server base address, access token) without naming a stale token.
Said<vendrix_client::client::Access> fresh_access_token(const vendrix_client::Client& client);

}  // namespace session

// The text of a reply outside 2xx: "{error} ({status})" or "сервер ответил {status}".
std::string error_message(std::uint16_t status, std::string_view body);

// The reply check: outside 2xx its error text, else the body read strictly as T.
template <class T>
Said<T> parse(const Reply& reply) {
  if (reply.status < 200 || reply.status > 299) return std::unexpected(error_message(reply.status, reply.body));
  auto value = vendrix_client::json::read_text<T>(reply.body);
  if (!value) return std::unexpected("неожиданный ответ сервера: " + value.error());
  return std::move(*value);
}

}  // namespace dumvel::cloud
