// The wrapped key: one space key sealed for one device's X25519 public key, as Base64
// of 104 bytes: ephemeral public key 32 | nonce 24 | ciphertext 32 | tag 16. The cipher
// key is HKDF-SHA256(salt = ephemeral public | recipient public, X25519 shared secret,
// wrap label); the additional data names scope, version and device (wrap_aad).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vendrix_e2e/error.hpp"
#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e {

inline constexpr std::size_t kWrappedBytes = 104;

// A low-order public key (X25519 gives the all-zero secret) is refused like a
// malformed one: it would make the wrap key computable from public data.
std::expected<std::string, E2eError> wrap(KeyView space_key, std::string_view device_public_b64,
                                          std::string_view aad);

std::expected<Secret, E2eError> unwrap(std::string_view wrapped, KeyView device_secret, std::string_view aad);

// scope + "|" + version in decimal + "|" + device id.
std::string wrap_aad(std::string_view scope, std::uint32_t version, std::string_view device);

Secret wrap_cipher(KeyView shared, KeyView ephemeral_public, KeyView recipient_public);

bool is_wrapped(std::string_view text);

}  // namespace vendrix_e2e
