/*
 * Encrypts a space key to a device's X25519 public key, so that the matching device secret
 * recovers it. wrap makes a one-time key pair, agrees a shared secret with the recipient and
 * derives the cipher key from that. The blob carries the ephemeral public key, the nonce and the
 * encrypted key with its tag. unwrap runs the agreement from the other side and arrives at the
 * same cipher key. Both sides must pass an identical aad.
 */
#include "vendrix_e2e/wrap.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "aead.hpp"
#include "kdf.hpp"
#include "sodium.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/labels.hpp"
#include "vendrix_e2e/sealed.hpp"
#include "x25519.hpp"

namespace vendrix_e2e {
namespace {

constexpr std::size_t kEphemeralAt = 0;
constexpr std::size_t kNonceAt = kKeyBytes;
constexpr std::size_t kCipherAt = kNonceAt + kNonceBytes;
// The nonce starts at 32 and the ciphertext at 32 + 24 = 56; with a 32-byte key and 16-byte tag
// the blob is 104 bytes.
static_assert(kCipherAt + kKeyBytes + kTagBytes == kWrappedBytes);

}  // namespace

// Scope "team", version 3 and device "D" give "team|3|D".
std::string wrap_aad(std::string_view scope, std::uint32_t version, std::string_view device) {
  std::string out(scope);
  out += '|';
  out += std::to_string(version);
  out += '|';
  out += device;
  return out;
}

// The salt is the ephemeral key followed by the recipient's. Both directions must keep that order,
// as swapping the halves derives a different cipher key.
Secret wrap_cipher(KeyView shared, KeyView ephemeral_public, KeyView recipient_public) {
  std::array<std::uint8_t, 2 * kKeyBytes> salt{};
  std::ranges::copy(ephemeral_public, salt.begin());
  std::ranges::copy(recipient_public, salt.begin() + kKeyBytes);
  return detail::hkdf_sha256(salt, shared, kWrapLabel);
}

std::expected<std::string, E2eError> wrap(KeyView space_key, std::string_view device_public_b64,
                                          std::string_view aad) {
  detail::ready();
  const auto bad_public = std::unexpected(E2eError::malformed(E2eError::kDevicePublicKey));
  auto recipient = from_base64(device_public_b64);
  if (!recipient || recipient->size() != kKeyBytes) return bad_public;
  const KeyView recipient_public(recipient->data(), kKeyBytes);

  std::vector<std::uint8_t> out(kWrappedBytes);
  // New for each call and wiped on return; its public half alone goes into the blob.
  Secret ephemeral(kKeyBytes);
  randombytes_buf(ephemeral.data(), ephemeral.size());
  const auto ephemeral_public = detail::public_of(ephemeral.key());
  auto shared = detail::shared_secret(ephemeral.key(), recipient_public);
  // No shared secret means the recipient's key is a low-order point, so the public key is reported
  // as malformed.
  if (!shared) return bad_public;
  std::ranges::copy(ephemeral_public, out.begin() + kEphemeralAt);
  randombytes_buf(out.data() + kNonceAt, kNonceBytes);
  const Secret cipher = wrap_cipher(shared->key(), ephemeral_public, recipient_public);
  if (!detail::aead_encrypt(out.data() + kCipherAt, space_key, aad, out.data() + kNonceAt, cipher.key())) {
    return std::unexpected(E2eError::decryption());
  }
  return to_base64(out);
}

std::expected<Secret, E2eError> unwrap(std::string_view wrapped, KeyView device_secret, std::string_view aad) {
  detail::ready();
  const auto bad_wrap = std::unexpected(E2eError::malformed(E2eError::kWrappedKey));
  auto blob = from_base64(wrapped);
  // The exact length must hold before the fixed offsets below are read.
  if (!blob || blob->size() != kWrappedBytes) return bad_wrap;
  const KeyView ephemeral_public(blob->data() + kEphemeralAt, kKeyBytes);
  // The blob does not carry the recipient's public key, so it is recomputed to rebuild the salt.
  const auto own_public = detail::public_of(device_secret);
  auto shared = detail::shared_secret(device_secret, ephemeral_public);
  if (!shared) return bad_wrap;
  const Secret cipher = wrap_cipher(shared->key(), ephemeral_public, own_public);
  Secret key(kKeyBytes);
  const std::span<const std::uint8_t> ciphertext(blob->data() + kCipherAt, kKeyBytes + kTagBytes);
  // A wrong device secret usually shows up only here: the agreement still yields a value, but the
  // tag does not match.
  if (!detail::aead_decrypt(key.data(), ciphertext, aad, blob->data() + kNonceAt, cipher.key())) {
    return std::unexpected(E2eError::decryption());
  }
  return key;
}

bool is_wrapped(std::string_view text) {
  auto blob = from_base64(text);
  return blob && blob->size() == kWrappedBytes;
}

}  // namespace vendrix_e2e
