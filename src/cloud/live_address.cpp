#include "cloud/live_address.hpp"

#include <fmt/format.h>

#include "util/curl.hpp"
#include "vendrix_client/address.hpp"

namespace dumvel::cloud::live {
namespace {

// One part of a parsed address, or "" when it has none.
std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string WsUrl::text() const { return std::string(tls ? "wss://" : "ws://") + authority + path; }

std::expected<WsUrl, std::string> ws_url(std::string_view server) {
  util::curl::Url url(curl_url());
  if (!url) return std::unexpected(fmt::format(fmt::runtime(kBadServer), curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  const std::string text(server);
  // Any scheme parses; which ones have a channel is decided below.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(fmt::format(fmt::runtime(kBadServer), curl_url_strerror(rc)));

  WsUrl ws;
  const std::string scheme = part(url.get(), CURLUPART_SCHEME);
  ws.host = part(url.get(), CURLUPART_HOST);
  const std::string port = part(url.get(), CURLUPART_PORT);
  if (scheme == "https") {
    ws.tls = true;
  } else if (scheme != "http" || !vendrix_client::client::plain_http_allowed("http://" + ws.host)) {
    return std::unexpected(std::string(kNoWebSocket));
  }
  if (ws.host.empty()) return std::unexpected(std::string(kNoWebSocket));
  ws.port = port.empty() ? (ws.tls ? "443" : "80") : port;
  ws.authority = port.empty() ? ws.host : ws.host + ":" + port;
  return ws;
}

}  // namespace dumvel::cloud::live
