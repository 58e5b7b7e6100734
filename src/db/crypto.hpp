// The database key and the sealing of database images (AES-256-GCM).
// Sealed layout: 12-byte nonce, ciphertext of the plain length, 16-byte tag; no header and
// no associated data, so a sealed image is exactly 28 bytes longer than the plain one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "db/error.hpp"
#include "platform/keychain.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace dumvel::db::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr const char* kKeyService = "com.morvanek.dumvel";
inline constexpr const char* kKeyAccount = "db-encryption-key";

using Key = std::array<std::uint8_t, kKeyLen>;

class Crypto {
 public:
  explicit Crypto(const Key& key) : key_(key) {}
  Crypto(const Crypto&) = default;
  Crypto& operator=(const Crypto&) = default;
  ~Crypto();

  // Reads the database key from its credential entry, or makes and stores a new one when
  // the store definitely holds no entry or the entry has another length. A store that
  // cannot be read is an error, never a reason to make a new key: that key would make the
  // existing file unreadable for ever.
  static std::expected<Crypto, DbError> load_or_create(const platform::Keychain& entry);
  // The stored key only: nullopt when the store holds none of the right length.
  static std::expected<std::optional<Crypto>, DbError> load(const platform::Keychain& entry);
  // The same on the entry (kKeyService, kKeyAccount) of `store`.
  static std::expected<Crypto, DbError> load_or_create(std::shared_ptr<platform::CredentialStore> store);

  std::expected<std::vector<std::uint8_t>, DbError> encrypt(std::span<const std::uint8_t> plain) const;
  std::expected<std::vector<std::uint8_t>, DbError> decrypt(std::span<const std::uint8_t> sealed) const;

 private:
  friend class Cipher;
  Key key_;
};

// AES-256-GCM over an input handed over in pieces, in the sealed layout above: an image is
// sealed into the file, or opened out of it, without a second buffer of its size. Every
// failure is DbError::Crypto "aead::Error".
class Cipher {
 public:
  // Draws a fresh nonce into `nonce`.
  static std::expected<Cipher, DbError> sealing(const Crypto& crypto, std::span<std::uint8_t, kNonceLen> nonce);
  static std::expected<Cipher, DbError> opening(const Crypto& crypto, std::span<const std::uint8_t, kNonceLen> nonce);

  // Turns `in` into as many bytes at `out`, which may be `in` itself.
  std::expected<void, DbError> update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Sealing: the tag of everything handed over.
  std::expected<void, DbError> finish(std::span<std::uint8_t, kTagLen> tag);
  // Opening: whether `tag` proves everything handed over; until it does, what came out is
  // not to be trusted.
  std::expected<void, DbError> verify(std::span<const std::uint8_t, kTagLen> tag);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  Cipher(evp_cipher_ctx_st* ctx, bool sealing) : ctx_(ctx), sealing_(sealing) {}
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  bool sealing_;
};

}  // namespace dumvel::db::crypto
