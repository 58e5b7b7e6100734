// AES-256-GCM through one OpenSSL context per file: the key is set once, each item only
// sets its nonce. No associated data; 96-bit nonces, 128-bit tags.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "vendrix_e2e/secret.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace dumvel::phone_records::gcm {

using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;

class Cipher {
 public:
  enum class Way { seal, open };
  Cipher(vendrix_e2e::KeyView key, Way way);
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  ~Cipher();

  bool ok() const { return ok_; }
  // Encrypts `bytes` in place and writes the tag.
  bool seal(const Nonce& nonce, std::span<std::uint8_t> bytes, std::span<std::uint8_t, 16> tag);
  // Decrypts `bytes` in place; false when the tag does not match (the bytes are then garbage).
  bool open(const Nonce& nonce, std::span<std::uint8_t> bytes, std::span<const std::uint8_t, 16> tag);

 private:
  // Sets the nonce and runs the bytes through in place.
  bool crypt(const Nonce& nonce, std::span<std::uint8_t> bytes, int enc);

  EVP_CIPHER_CTX* ctx_;
  bool ok_ = false;
};

}  // namespace dumvel::phone_records::gcm
