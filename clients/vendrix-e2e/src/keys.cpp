/*
 * Creates random 32-byte keys, derives a device's public key from its secret and moves keys in and
 * out of base64. Text passes as a key only when it decodes to exactly kKeyBytes.
 */
#include "vendrix_e2e/keys.hpp"

#include <sodium.h>

#include "sodium.hpp"
#include "vendrix_e2e/base64.hpp"
#include "x25519.hpp"

namespace vendrix_e2e {
namespace {

Secret random_key() {
  detail::ready();
  Secret key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  return key;
}

}  // namespace

Secret new_space_key() { return random_key(); }
Secret new_device_secret() { return random_key(); }

std::string device_public(KeyView device_secret) {
  return to_base64(detail::public_of(device_secret));
}

// A low-order point passes this length test; wrap refuses it later, when no shared secret comes
// out.
bool is_public_key(std::string_view text) {
  auto bytes = from_base64(text);
  return bytes && bytes->size() == kKeyBytes;
}

std::string key_to_b64(KeyView key) { return to_base64(key); }

// Undecodable text and a wrong length give the same malformed-key error.
std::expected<Secret, E2eError> key_from_b64(std::string_view text) {
  auto key = secret_from_base64(text);
  if (!key || key->size() != kKeyBytes) return std::unexpected(E2eError::malformed(E2eError::kKey));
  return std::move(*key);
}

}  // namespace vendrix_e2e
