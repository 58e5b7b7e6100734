// One WebSocket connection, behind a header without WebSocket types: the service client's
// live channel and the application's own (/live) both open theirs here, so the program has
// one WebSocket translation unit and one set of trusted roots.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_client/live.hpp"

namespace vendrix_client::live {

// Where and how one attempt connects.
struct Upgrade {
  bool tls = false;
  std::string host;         // to resolve and verify; an IPv6 literal without its brackets
  std::string port;         // decimal
  std::string host_header;  // the host part as the server address has it, port included
  std::string target;       // path and query, e.g. "/v1/live?..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string extra_ca_file;  // one more trusted root beside the system's
  // Polled while opening (every 100 ms at most): true gives the attempt up.
  std::function<bool()> cancelled;
};

struct Refusal {
  bool unauthorised = false;  // the upgrade was answered 401
  std::string description;
};

// Whether `value` may stand in a header: no control characters, so no header can be
// smuggled in behind it.
bool usable_header_value(std::string_view value);

// Resolves, connects to each address in turn, wraps in TLS for wss and upgrades, all
// within `deadline`.
std::expected<Connection, Refusal> open_socket(const Upgrade& upgrade, std::chrono::milliseconds deadline);

}  // namespace vendrix_client::live
