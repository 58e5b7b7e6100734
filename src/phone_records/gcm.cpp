/*
 * Encrypts and decrypts items in place with AES-256-GCM. The constructor fixes the cipher, nonce
 * length and key in one context; each seal or open then loads its nonce through crypt and finishes
 * with the tag. A failed setup leaves ok() false and makes later calls return false.
 */
#include "phone_records/gcm.hpp"

#include <openssl/evp.h>

#include <climits>

namespace dumvel::phone_records::gcm {

Cipher::Cipher(vendrix_e2e::KeyView key, Way way) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) return;
  const int enc = way == Way::seal ? 1 : 0;
  ok_ = EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, enc) == 1;
}

Cipher::~Cipher() { EVP_CIPHER_CTX_free(ctx_); }

bool Cipher::crypt(const Nonce& nonce, std::span<std::uint8_t> bytes, int enc) {
  int len = 0;
  // The update takes an int length, so larger spans are refused rather than cut short.
  if (!ok_ || bytes.size() > INT_MAX || EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), enc) != 1)
    return false;
  return bytes.empty() ||
         EVP_CipherUpdate(ctx_, bytes.data(), &len, bytes.data(), static_cast<int>(bytes.size())) == 1;
}

bool Cipher::seal(const Nonce& nonce, std::span<std::uint8_t> bytes, std::span<std::uint8_t, 16> tag) {
  int len = 0;
  std::uint8_t spare[16];
  return crypt(nonce, bytes, 1) && EVP_CipherFinal_ex(ctx_, spare, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
}

bool Cipher::open(const Nonce& nonce, std::span<std::uint8_t> bytes, std::span<const std::uint8_t, 16> tag) {
  int len = 0;
  std::uint8_t spare[16];
  std::array<std::uint8_t, 16> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  // The expected tag must be in the context before the final call, which does the comparison.
  return crypt(nonce, bytes, 0) && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, expected.data()) == 1 &&
         EVP_CipherFinal_ex(ctx_, spare, &len) == 1;
}

}  // namespace dumvel::phone_records::gcm
