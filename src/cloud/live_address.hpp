// The address of the application's live channel: the server's origin with the path /live.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dumvel::cloud::live {

inline constexpr const char* kBadServer = "некорректный адрес сервера: {}";
inline constexpr const char* kNoWebSocket = "не удалось построить адрес WebSocket";

struct WsUrl {
  bool tls = false;        // wss
  std::string host;        // what is dialled: an IPv6 literal in brackets (Origin::dialled)
  std::string port;        // decimal; the scheme's default when the address names none
  std::string authority;   // host, and ":port" when the address names one (the Host header)
  std::string path = "/live";

  std::string text() const;  // "wss://host:port/live"
};

// wss for https; ws only for plain http that the service client's address rule lets
// through (this computer), so the bearer token never crosses a network in clear; any
// other address has no channel.
std::expected<WsUrl, std::string> ws_url(std::string_view server);

}  // namespace dumvel::cloud::live
