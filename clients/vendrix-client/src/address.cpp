#include "vendrix_client/address.hpp"

#include <charconv>

#include "util/unicode.hpp"

namespace vendrix_client::client {
namespace {

namespace unicode = dumvel::util::unicode;

// A dotted quad of decimal octets, each 0-255; sets the first octet.
bool ipv4(std::string_view host, int& first) {
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t end = host.find('.', pos);
    std::string_view part = host.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || ptr != part.data() + part.size() || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts == 4 && host.find('.', pos) == std::string_view::npos;
}

bool loopback_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                            : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lower = unicode::ascii_lower(host);
  if (authority.starts_with('[')) return lower == "::1";
  int first = 0;
  if (ipv4(lower, first)) return first == 127;
  return lower == "localhost" || lower.ends_with(".localhost");
}

}  // namespace

std::expected<void, Error> plain_http_allowed(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  if (!url.starts_with(kPlain)) return {};
  std::string_view rest = url.substr(kPlain.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (loopback_host(authority)) return {};
  return std::unexpected(Error::invalid(
      "Пароль и сеанс аккаунта не передаются без шифрования — адрес сервера должен начинаться с https://: " +
      std::string(url)));
}

std::expected<std::string, Error> base(std::string_view server) {
  std::string_view trimmed = unicode::trim(server);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    if (auto allowed = plain_http_allowed(trimmed); !allowed) return std::unexpected(std::move(allowed.error()));
    return std::string(trimmed);
  }
  return std::unexpected(
      Error::invalid("Адрес сервера должен начинаться с http:// или https://: " + std::string(trimmed)));
}

std::string segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." are dot-segments that URL normalisation would resolve: another path.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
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
