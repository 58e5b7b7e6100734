// XChaCha20-Poly1305 IETF (24-byte nonce, 16-byte tag after the ciphertext) as both the
// sealed item and the wrapped key use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e::detail {

// Writes ciphertext and tag (plain.size() + 16 bytes) to `out`; false if libsodium refuses.
bool aead_encrypt(std::uint8_t* out, std::span<const std::uint8_t> plain, std::string_view aad,
                  const std::uint8_t* nonce, KeyView key);

// Writes the plain bytes (sealed.size() - 16, sealed holding at least the tag) to `out`,
// which may be sealed.data() itself (the tag is verified first, the stream XOR works in place);
// false when the tag does not verify.
bool aead_decrypt(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::string_view aad,
                  const std::uint8_t* nonce, KeyView key);

// The additional data of a sealed item: scope, "|", context, with no escaping.
std::string item_aad(std::string_view scope, std::string_view context);

}  // namespace vendrix_e2e::detail
