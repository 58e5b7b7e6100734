/*
 * Gives data a repeatable fingerprint: HMAC-SHA256 under a subkey derived from the caller's key
 * with kIndexLabel, so equal data under one key yields equal text. is_keyed_hash tests the shape
 * alone, 64 lowercase hex digits.
 */
#include "vendrix_e2e/blind_index.hpp"

#include <algorithm>

#include "kdf.hpp"
#include "vendrix_e2e/labels.hpp"

namespace vendrix_e2e {

std::string keyed_hash(KeyView key, std::span<const std::uint8_t> data) {
  const Secret index_key = detail::hkdf_sha256({}, key, kIndexLabel);
  const auto mac = detail::hmac_sha256(index_key.key(), data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac.size() * 2);
  for (std::uint8_t b : mac) {
    // High half first: 0xa7 becomes "a" and then "7".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

bool is_keyed_hash(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vendrix_e2e
