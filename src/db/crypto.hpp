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
  Key key_;
};

}  // namespace dumvel::db::crypto
