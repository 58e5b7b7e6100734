/*
 * Puts libsodium's XChaCha20-Poly1305 behind spans and a plain bool. The caller supplies the nonce
 * and an output buffer that is large enough, as neither is checked here. Decryption succeeds only
 * with the same key, nonce and additional data as encryption, so item_aad must build identical
 * bytes on both sides.
 */
#include "aead.hpp"

#include <sodium.h>

#include "sodium.hpp"

namespace vendrix_e2e::detail {
namespace {

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool aead_encrypt(std::uint8_t* out, std::span<const std::uint8_t> plain, std::string_view aad,
                  const std::uint8_t* nonce, KeyView key) {
  ready();
  unsigned long long written = 0;
  // Success needs the full length as well as a zero return: 32 plain bytes must give 48.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), uc(aad), aad.size(),
                                                    nullptr, nonce, key.data()) == 0 &&
         written == plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES;
}

bool aead_decrypt(std::uint8_t* out, std::span<const std::uint8_t> sealed, std::string_view aad,
                  const std::uint8_t* nonce, KeyView key) {
  ready();
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(), uc(aad),
                                                    aad.size(), nonce, key.data()) == 0;
}

std::string item_aad(std::string_view scope, std::string_view context) {
  std::string out;
  out.reserve(scope.size() + 1 + context.size());
  out.append(scope).append("|").append(context);
  return out;
}

}  // namespace vendrix_e2e::detail
