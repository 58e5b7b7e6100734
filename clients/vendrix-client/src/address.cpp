/*
 * Decides which server addresses the client may use and prepares text for request paths. libcurl
 * parses the address; https passes with any host, while plain http passes just for a loopback host
 * that is spelled out in the given text. origin_of makes that decision, plain_http_allowed turns a
 * refusal into a user message, and base trims the input before asking it. segment is independent
 * of this and percent-encodes one path part.
 */
#include "vendrix_client/address.hpp"

#include <algorithm>
#include <charconv>

#include <curl/curl.h>

#include "util/curl.hpp"
#include "util/unicode.hpp"

namespace vendrix_client::client {
namespace {

namespace unicode = dumvel::util::unicode;

constexpr std::string_view kInClear =
    "Пароль и сеанс аккаунта не передаются без шифрования — адрес сервера должен начинаться с https://: ";
constexpr std::string_view kNotWeb = "Адрес сервера должен начинаться с http:// или https://: ";

// One part of a parsed address, or "" when it has none.
std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // libcurl allocates the text, so it is copied and then released with curl_free. A part that is
  // absent, such as a port not given in the address, comes back as an empty string.
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Exactly four decimal octets, each 0-255.
bool dotted_quad(std::string_view host, int& first) {
  // parts is the index of the octet being read. "127.1" reaches the end at index 1 and fails,
  // while a fifth part leaves the loop with parts at 4 and fails below.
  int parts = 0;
  for (std::size_t pos = 0; parts < 4; ++parts) {
    const std::size_t end = std::min(host.find('.', pos), host.size());
    const std::string_view octet = host.substr(pos, end - pos);
    int value = 0;
    auto [ptr, ec] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (octet.empty() || octet.size() > 3 || ec != std::errc() || ptr != octet.data() + octet.size() || value > 255)
      return false;
    // Written before the later octets are checked, so first has meaning just when the function
    // returns true.
    if (parts == 0) first = value;
    if (end == host.size()) return parts == 3;
    pos = end + 1;
  }
  return false;
}

bool loopback(std::string_view host) {
  // libcurl hands out an IPv6 host with its brackets, hence "[::1]". For IPv4 the whole 127 block
  // counts. The dot in ".localhost" keeps a name like "mylocalhost" from matching.
  const std::string lower = unicode::ascii_lower(host);
  if (lower == "[::1]") return true;
  int first = 0;
  if (dotted_quad(lower, first)) return first == 127;
  return lower == "localhost" || lower.ends_with(".localhost");
}

// libcurl writes hex, octal, short and percent-encoded forms of an address as the dotted
// quad they stand for; only the plain form counts, so the host must stand in the text as
// given, right after "//" or "@" and before the port, the path or the end.
bool written_as(std::string_view url, std::string_view host) {
  const std::string text = unicode::ascii_lower(url);
  const std::string name = unicode::ascii_lower(host);
  // A match in the wrong place does not end the search. With "localhostx@localhost" after the
  // slashes, the first hit is followed by "x" and fails, then the one after "@" succeeds. The
  // position checks below also keep at - 2 and at - 1 from wrapping around.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const bool opens = (at >= 2 && text.compare(at - 2, 2, "//") == 0) || (at >= 1 && text[at - 1] == '@');
    const std::size_t end = at + name.size();
    const bool closes = end == text.size() || std::string_view(":/?#").find(text[end]) != std::string_view::npos;
    if (opens && closes) return true;
  }
  return false;
}

}  // namespace

std::string Origin::dialled() const {
  // Subdomains of localhost may not resolve on every system, so plain http dials "localhost"
  // itself. A TLS host is returned unchanged.
  if (!tls && unicode::ascii_lower(host).ends_with(".localhost")) return "localhost";
  return host;
}

std::expected<Origin, Refused> origin_of(std::string_view url) {
  dumvel::util::curl::Url parsed(curl_url());
  if (!parsed) return std::unexpected(Refused{Refusal::unreadable, curl_url_strerror(CURLUE_OUT_OF_MEMORY)});
  const std::string text(url);
  // Every scheme parses; the rule below decides which ones may be used.
  if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(Refused{Refusal::unreadable, curl_url_strerror(rc)});
  const std::string scheme = unicode::ascii_lower(part(parsed.get(), CURLUPART_SCHEME));
  Origin origin;
  origin.host = part(parsed.get(), CURLUPART_HOST);
  origin.port = part(parsed.get(), CURLUPART_PORT);
  if (origin.host.empty()) return std::unexpected(Refused{Refusal::unreadable, curl_url_strerror(CURLUE_NO_HOST)});
  if (scheme == "https") {
    // Returns before the loopback rule, which applies to http alone.
    origin.tls = true;
    return origin;
  }
  if (scheme != "http") return std::unexpected(Refused{Refusal::not_web, {}});
  // Both tests are needed: the host libcurl reports must be loopback, and the caller must have
  // written it that way. A short form such as "127.1" passes the first and fails the second.
  if (!loopback(origin.host) || !written_as(url, origin.host)) return std::unexpected(Refused{Refusal::in_clear, {}});
  return origin;
}

std::expected<void, Error> plain_http_allowed(std::string_view url) {
  auto origin = origin_of(url);
  if (origin) return {};
  // An unreadable address gets the same text as one with a foreign scheme.
  const std::string_view text = origin.error().why == Refusal::in_clear ? kInClear : kNotWeb;
  return std::unexpected(Error::invalid(std::string(text) + std::string(url)));
}

std::expected<std::string, Error> base(std::string_view server) {
  std::string_view trimmed = unicode::trim(server);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
    return std::unexpected(Error::invalid(std::string(kNotWeb) + std::string(trimmed)));
  if (auto allowed = plain_http_allowed(trimmed); !allowed) return std::unexpected(std::move(allowed.error()));
  // The caller's own text is returned, not one rebuilt from the parsed parts. Without a trailing
  // slash, a path such as "/me" can be appended directly.
  return std::string(trimmed);
}

std::string segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." are dot-segments that URL normalisation would resolve: another path.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    // char may be signed; without the cast, a byte such as 0xC3 could give a negative index into
    // kHex. As unsigned it splits into 12 and 3 and is written "%C3". A "%" in the id is encoded
    // as well, so "%2F" becomes "%252F".
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace vendrix_client::client
