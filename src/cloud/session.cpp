/*
 * Sends one authorised HTTP request through libcurl and holds the status, headers and body in
 * memory under size caps. send takes a token from the service client, builds the request for the
 * server that came with it and runs the exchange; a 401 leads to a token refresh and one repeat on
 * the same handle. During an exchange two callbacks fill the reply through a shared Sink, whose
 * flags later tell a cap stop from a transport failure. HTTP error statuses come back as ordinary
 * replies, and error_message puts them into words.
 */
#include "cloud/session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace dumvel::cloud {

namespace {

using vendrix_client::Client;

// What one exchange has read; `over` once the body would pass its cap, `headers_over`
// once the headers would pass theirs.
struct Sink {
  Reply* reply;
  std::size_t body_cap;
  std::size_t header_bytes = 0;
  bool over = false;
  bool headers_over = false;
};

// Only the received name is lowered, as kName is lower case already. The sizes are compared first
// because std::equal reads kName for as many characters as name has.
bool is_content_length(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  return name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Returning short stops the transfer: nothing past a cap is kept.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t n = size * count;
  // Compares with the room left instead of adding to the body's size, so no sum can wrap, and the
  // min keeps the room at zero or more. With a cap of 100 and 90 bytes held, 10 more fit and 11
  // stop the transfer.
  if (n > sink->body_cap - std::min(sink->body_cap, sink->reply->body.size())) {
    sink->over = true;
    return 0;
  }
  sink->reply->body.append(data, n);
  return n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t n = size * count;
  // Counted before parsing, so the status line and the closing blank line count too.
  sink->header_bytes += n;
  if (sink->header_bytes > kHeadersCap) {
    sink->headers_over = true;
    return 0;
  }
  std::string_view line(data, n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    const std::string_view name = line.substr(0, colon);
    // A stated length past the cap is refused before any of the body is read.
    if (is_content_length(name)) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // A number too big for 64 bits counts as past the cap. Text that is no number is ignored
      // here, and collect still enforces the cap on the body itself.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > sink->body_cap)) {
        sink->over = true;
        return 0;
      }
      // from_chars stops at the first non-digit, so "12abc" reads as 12: that is checked against
      // the cap, but memory is reserved only when the whole value was a number.
      if (ec == std::errc() && end == value.data() + value.size()) sink->reply->body.reserve(length);
    }
    sink->reply->headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

bool append(util::curl::Slist& list, const std::string& header) {
  curl_slist* next = curl_slist_append(list.get(), header.c_str());
  if (next == nullptr) return false;
  // libcurl returns the head of the list, which is the same pointer once the list is not empty.
  // Ownership is therefore released before reset, which would otherwise free the list just
  // extended. On failure above, the old list stays intact and owned.
  list.release();
  list.reset(next);
  return true;
}

// One exchange on the call's handle; a transport failure is the connection text.
Said<Reply> exchange(const HttpClient& http, const Request& request, const std::string& token) {
  CURL* h = http.easy.get();
  // Drops the options of an earlier exchange but keeps its live connection, which the resend after
  // a 401 can reuse.
  curl_easy_reset(h);
  util::curl::Slist headers;
  std::string written;
  const std::string* body = request.body_text;
  bool ok = append(headers, "Authorization: Bearer " + token);
  if (body == nullptr && request.body) {
    written = util::json_text::to_text(*request.body);
    body = &written;
  }
  if (body != nullptr) ok = ok && append(headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before a large body.
  ok = ok && append(headers, "Expect:");
  if (!ok) return std::unexpected(std::string(session::kCannotConnect) + "out of memory");

  Reply reply;
  Sink sink{&reply, http.body_cap};
  char failure[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  util::curl::end_at_quit(h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would carry the bearer token elsewhere: a 3xx is a reply like any other.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (http.limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(http.limit.count()));
  } else {
    // A large copy on a slow link takes as long as it takes, so long as it moves.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kExchangeLimit).count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kSlowBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kSlowFor.count()));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!http.extra_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, http.extra_ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, failure);
  if (body != nullptr) {
    // The size is given explicitly, so libcurl does not measure the text with strlen. Setting the
    // fields also turns the request into a POST, and for PUT or DELETE the custom request below
    // then changes only the verb.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
  if (request.method == Method::Post && body == nullptr) curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (request.method == Method::Put || request.method == Method::Delete)
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method));

  const CURLcode code = curl_easy_perform(h);
  // The flags are read before the code: a callback that stops short makes libcurl report a write
  // error, which would otherwise be told as a failed connection.
  if (sink.headers_over) return std::unexpected(session::headers_too_large());
  if (sink.over) return std::unexpected(http.too_large.empty() ? session::reply_too_large(http.body_cap) : http.too_large);
  if (code != CURLE_OK)
    return std::unexpected(
        fmt::format("{}{}", session::kCannotConnect, failure[0] != '\0' ? failure : curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<std::uint16_t>(status);
  return reply;
}

}  // namespace

Said<HttpClient> http_client(std::chrono::milliseconds limit) {
  util::curl::Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("не удалось создать HTTP-клиент: curl_easy_init failed"));
  return HttpClient{std::move(easy), limit, {}, 0, {}};
}

std::string session::reply_too_large(std::size_t cap) {
  // Whole MiB, rounded down: a cap of 1.5 MiB is shown as 1.
  return fmt::format("ответ сервера больше {} МиБ — он не прочитан", cap / (1024 * 1024));
}

std::string session::headers_too_large() {
  return fmt::format("заголовки ответа сервера больше {} КиБ — ответ не прочитан", kHeadersCap / 1024);
}

namespace session {

// Two codes get fixed sentences that other code can compare with; other errors keep the client's
// own message.
std::string say(const vendrix_client::Error& error) {
  if (error.code == "session_expired") return kSessionExpired;
  if (error.code == "not_signed_in") return kNotSignedIn;
  return error.message;
}

Said<vendrix_client::client::Access> fresh_access_token(const Client& client) {
  auto access = client.access_token(std::nullopt);
  if (!access) return std::unexpected(say(access.error()));
  return std::move(*access);
}

Said<Reply> send(const Client& client, const Build& build, const Transfer& transfer) {
  auto access = fresh_access_token(client);
  if (!access) return std::unexpected(access.error());
  auto http = http_client(transfer.limit);
  if (!http) return std::unexpected(http.error());
  http->extra_ca_file = client.settings().extra_ca_file;
  // The same bound as the service client's own JSON replies, from its one setting.
  http->body_cap = transfer.body_cap != 0 ? transfer.body_cap : client.settings().json_cap;
  http->too_large = transfer.too_large;
  // The request is built anew for each send, because the access taken after a refresh carries its
  // own server address. A transport failure is returned without a resend, since the request may
  // already have reached the service.
  auto first = exchange(*http, build(*http, access->server), access->token);
  if (!first || first->status != 401) return first;
  // The token was refused: the client refreshes it, and the request goes once more.
  auto again = client.access_token(access->token);
  if (!again) return std::unexpected(say(again.error()));
  return exchange(*http, build(*http, again->server), again->token);
}

Said<Reply> send(const Client& client, Method method, std::string path, std::optional<vendrix_client::json::Value> body,
                 const Transfer& transfer) {
  return send(
      client, [&](const HttpClient&, std::string_view server) { return Request{method, std::string(server) + path, body}; },
      transfer);
}

Said<Reply> send_text(const Client& client, Method method, std::string path, const std::string& body,
                      const Transfer& transfer) {
  return send(
      client,
      [&](const HttpClient&, std::string_view server) {
        // Only the address of the text goes along, so a resend uses the same buffer.
        return Request{method, std::string(server) + path, std::nullopt, &body};
      },
      transfer);
}

}  // namespace session

std::string error_message(std::uint16_t status, std::string_view body) {
  auto value = vendrix_client::json::parse(body);
  // Anything but an object with a string "error" falls through to the bare status.
  // {"error":"full"} with 507 gives "full (507)", while an HTML page with 502 gives only the
  // general sentence ending in 502.
  if (value && value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_string()) return fmt::format("{} ({})", it->get<std::string>(), status);
  }
  return fmt::format("сервер ответил {}", status);
}

}  // namespace dumvel::cloud
