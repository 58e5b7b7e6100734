// The WebSocket side of the live channel, behind a header without WebSocket types.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "vendrix_client/live.hpp"

namespace vendrix_client::live {

// Where and how one attempt connects.
struct Upgrade {
  bool tls = false;
  std::string host;         // to resolve and verify; an IPv6 literal without its brackets
  std::string port;         // decimal
  std::string host_header;  // the host part as the server address has it, port included
  std::string target;       // "/v1/live?..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string extra_ca_file;  // one more trusted root beside the system's
};

struct Refusal {
  bool unauthorised = false;  // the upgrade was answered 401
  std::string description;
};

// Resolves, connects to each address in turn, wraps in TLS for wss and upgrades, all
// within `deadline`.
std::expected<Connection, Refusal> open_socket(const Upgrade& upgrade, std::chrono::milliseconds deadline);

}  // namespace vendrix_client::live
