// Server addresses and request paths: the normalised server, the plain-HTTP rule, and
// the encoding of a caller's identifier into one path segment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vendrix_client/error.hpp"

namespace vendrix_client::client {

// Trims white space and every trailing "/"; refuses what is not http:// or https://
// and plain http:// that `plain_http_allowed` refuses.
std::expected<std::string, Error> base(std::string_view server);

// Plain http:// only to this computer (127.0.0.0/8, [::1], localhost, *.localhost):
// passwords and tokens never cross a network in clear. Other schemes pass.
std::expected<void, Error> plain_http_allowed(std::string_view url);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), so an identifier
// fills exactly one path segment.
std::string segment(std::string_view id);

}  // namespace vendrix_client::client
