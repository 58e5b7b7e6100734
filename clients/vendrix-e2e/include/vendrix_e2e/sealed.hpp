// The sealed item: "e2e1." + version + "." + Base64(nonce 24 | ciphertext | tag 16),
// XChaCha20-Poly1305 IETF with the additional data scope + "|" + context. The version
// only tells the reader which key to take; it is not authenticated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_e2e/error.hpp"
#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e {

inline constexpr std::string_view kSealedPrefix = "e2e1.";
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMinBlobBytes = kNonceBytes + kTagBytes;

// Writes whatever version it is given; only 1 to 999,999,999 read back.
std::string seal(KeyView key, std::uint32_t version, std::string_view scope, std::string_view context,
                 std::span<const std::uint8_t> plain);

std::expected<std::vector<std::uint8_t>, E2eError> open(KeyView key, std::string_view scope,
                                                        std::string_view context, std::string_view sealed);

struct Split {
  std::uint32_t version;
  std::string_view body;  // everything after the second "."; may be empty
};

std::optional<Split> split(std::string_view text);
std::optional<std::uint32_t> version_of(std::string_view text);
bool is_sealed(std::string_view text);

// The UTF-8 bytes of a text, for sealing text values.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vendrix_e2e
