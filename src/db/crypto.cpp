#include "db/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace dumvel::db::crypto {
namespace {

constexpr const char* kAeadError = "aead::Error";

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool random_bytes(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// EVP lengths are int; feed long inputs in chunks.
constexpr std::size_t kChunk = 1 << 30;

}  // namespace

Crypto::~Crypto() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<std::optional<Crypto>, DbError> Crypto::load(const platform::Keychain& entry) {
  auto stored = entry.get();
  if (!stored) return std::unexpected(DbError::keychain(stored.error().message));
  if (!*stored || (*stored)->size() != kKeyLen) return std::optional<Crypto>();
  Key key;
  std::copy((*stored)->begin(), (*stored)->end(), key.begin());
  OPENSSL_cleanse((*stored)->data(), (*stored)->size());
  return std::optional<Crypto>(Crypto(key));
}

std::expected<Crypto, DbError> Crypto::load_or_create(const platform::Keychain& entry) {
  auto loaded = load(entry);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return std::move(**loaded);
  Key key;
  if (!random_bytes(key)) return std::unexpected(DbError::keychain("no random bytes for a new key"));
  platform::Bytes secret(key.begin(), key.end());
  auto saved = entry.set(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!saved) return std::unexpected(DbError::keychain(saved.error().message));
  return Crypto(key);
}

std::expected<Crypto, DbError> Crypto::load_or_create(std::shared_ptr<platform::CredentialStore> store) {
  return load_or_create(platform::Keychain(std::move(store), kKeyService, kKeyAccount));
}

std::expected<std::vector<std::uint8_t>, DbError> Crypto::encrypt(std::span<const std::uint8_t> plain) const {
  std::vector<std::uint8_t> out(kNonceLen + plain.size() + kTagLen);
  auto fail = [] { return std::unexpected(DbError::crypto(kAeadError)); };
  if (!random_bytes(std::span(out.data(), kNonceLen))) return fail();
  CipherCtx c;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), out.data()) != 1)
    return fail();
  std::uint8_t* dst = out.data() + kNonceLen;
  for (std::size_t at = 0; at < plain.size(); at += kChunk) {
    int len = 0;
    int n = static_cast<int>(std::min(kChunk, plain.size() - at));
    if (EVP_EncryptUpdate(c.ctx, dst + at, &len, plain.data() + at, n) != 1) return fail();
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(c.ctx, dst + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plain.size()) != 1)
    return fail();
  return out;
}

std::expected<std::vector<std::uint8_t>, DbError> Crypto::decrypt(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kNonceLen) return std::unexpected(DbError::crypto("ciphertext too short"));
  auto fail = [] { return std::unexpected(DbError::crypto(kAeadError)); };
  if (sealed.size() < kNonceLen + kTagLen) return fail();
  std::size_t n = sealed.size() - kNonceLen - kTagLen;
  const std::uint8_t* src = sealed.data() + kNonceLen;
  std::vector<std::uint8_t> tag(src + n, src + n + kTagLen);
  std::vector<std::uint8_t> out(n);
  CipherCtx c;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), sealed.data()) != 1)
    return fail();
  for (std::size_t at = 0; at < n; at += kChunk) {
    int len = 0;
    int step = static_cast<int>(std::min(kChunk, n - at));
    if (EVP_DecryptUpdate(c.ctx, out.data() + at, &len, src + at, step) != 1) return fail();
  }
  int len = 0;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out.data() + n, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail();
  }
  return out;
}

}  // namespace dumvel::db::crypto
