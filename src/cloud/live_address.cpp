#include "cloud/live_address.hpp"

#include <fmt/format.h>

#include "vendrix_client/address.hpp"

namespace dumvel::cloud::live {

std::string WsUrl::text() const { return std::string(tls ? "wss://" : "ws://") + authority + path; }

std::expected<WsUrl, std::string> ws_url(std::string_view server) {
  // The rule every request of the service client follows, so the bearer token never
  // crosses a network in clear on this channel either.
  auto origin = vendrix_client::client::origin_of(server);
  if (!origin) {
    if (origin.error().why == vendrix_client::client::Refusal::unreadable)
      return std::unexpected(fmt::format(fmt::runtime(kBadServer), origin.error().detail));
    return std::unexpected(std::string(kNoWebSocket));
  }
  WsUrl ws;
  ws.tls = origin->tls;
  ws.host = origin->dialled();
  ws.port = origin->port.empty() ? (ws.tls ? "443" : "80") : origin->port;
  ws.authority = origin->port.empty() ? origin->host : origin->host + ":" + origin->port;
  return ws;
}

}  // namespace dumvel::cloud::live
