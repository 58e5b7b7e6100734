// Server addresses and request paths: the normalised server, the plain-HTTP rule, and
// the encoding of a caller's identifier into one path segment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vendrix_client/error.hpp"

namespace vendrix_client::client {

// A server address as libcurl reads it, which is how every request then reads it.
struct Origin {
  bool tls = false;  // https
  std::string host;  // as libcurl gives it: an IPv6 literal in its brackets
  std::string port;  // as written; "" for the scheme's default

  // The host to resolve and connect to (brackets kept): a name under .localhost over
  // plain http is dialled as localhost, as libcurl does, since a resolver may ask the
  // network for it.
  std::string dialled() const;
};

enum class Refusal {
  unreadable,  // libcurl cannot read it as a URL
  not_web,     // a scheme other than http and https
  in_clear,    // plain http to another computer
};

struct Refused {
  Refusal why;
  std::string detail;  // libcurl's text for an unreadable address
};

// The one rule for every address a request goes to: https anywhere; http (the scheme in
// any case) only to this computer, that is 127.0.0.0/8 written as four decimal octets,
// [::1], localhost or a name under .localhost, written as the host libcurl connects to.
std::expected<Origin, Refused> origin_of(std::string_view url);

// Trims white space and every trailing "/"; refuses what does not start with http:// or
// https:// (in lower case) and what `plain_http_allowed` refuses.
std::expected<std::string, Error> base(std::string_view server);

// `origin_of` with the service error of a refused address, applied to the server of every
// exchange before anything is sent.
std::expected<void, Error> plain_http_allowed(std::string_view url);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), so an identifier
// fills exactly one path segment.
std::string segment(std::string_view id);

}  // namespace vendrix_client::client
