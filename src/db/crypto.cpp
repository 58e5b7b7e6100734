/*
 * Loads or creates the database key in the credential store and uses it to seal and open byte
 * buffers with AES-256-GCM through OpenSSL. A Crypto supplies the key, while a Cipher owns the
 * context for one message: it is made for sealing or opening, takes the data through update, and
 * ends with finish or verify. encrypt and decrypt run that sequence over one buffer.
 */
#include "db/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace dumvel::db::crypto {
namespace {

constexpr const char* kAeadError = "aead::Error";

bool random_bytes(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// EVP lengths are int; feed long inputs in chunks.
constexpr std::size_t kChunk = 1 << 30;

}  // namespace

// Each copy of a Crypto wipes its own key. OPENSSL_cleanse is used because a plain memset on dying
// memory may be optimised away.
Crypto::~Crypto() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<std::optional<Crypto>, DbError> Crypto::load(const platform::Keychain& entry) {
  auto stored = entry.get();
  if (!stored) return std::unexpected(DbError::keychain(stored.error().message));
  // A wrong length answers like a missing entry, not as an error, which lets load_or_create go on
  // to replace it.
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
  // Wiped before the result is checked, so a failed store clears the buffer too. The key is
  // returned only once it is stored, or data sealed under it could not be opened on the next run.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!saved) return std::unexpected(DbError::keychain(saved.error().message));
  return Crypto(key);
}

std::expected<Crypto, DbError> Crypto::load_or_create(std::shared_ptr<platform::CredentialStore> store) {
  return load_or_create(platform::Keychain(std::move(store), kKeyService, kKeyAccount));
}

void Cipher::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

namespace {

DbError aead_error() { return DbError::crypto(kAeadError); }

// A context set up for AES-256-GCM under `key` and `nonce`, encrypting or decrypting.
evp_cipher_ctx_st* gcm_context(const Key& key, const std::uint8_t* nonce, bool sealing) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  const int enc = sealing ? 1 : 0;
  // The order matters: the nonce length can be set only once the cipher is chosen, and the nonce
  // is read with that length, so key and nonce come last.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::expected<Cipher, DbError> Cipher::sealing(const Crypto& crypto, std::span<std::uint8_t, kNonceLen> nonce) {
  if (!random_bytes(nonce)) return std::unexpected(aead_error());
  auto* ctx = gcm_context(crypto.key_, nonce.data(), true);
  if (ctx == nullptr) return std::unexpected(aead_error());
  return Cipher(ctx, true);
}

std::expected<Cipher, DbError> Cipher::opening(const Crypto& crypto, std::span<const std::uint8_t, kNonceLen> nonce) {
  auto* ctx = gcm_context(crypto.key_, nonce.data(), false);
  if (ctx == nullptr) return std::unexpected(aead_error());
  return Cipher(ctx, false);
}

std::expected<void, DbError> Cipher::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  // GCM gives one byte out per byte in, so one offset serves both buffers. 2.5 GiB goes as 1, 1
  // and 0.5 GiB; empty input makes no call.
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    int len = 0;
    int n = static_cast<int>(std::min(kChunk, in.size() - at));
    if (EVP_CipherUpdate(ctx_.get(), out + at, &len, in.data() + at, n) != 1) return std::unexpected(aead_error());
  }
  return {};
}

std::expected<void, DbError> Cipher::finish(std::span<std::uint8_t, kTagLen> tag) {
  int len = 0;
  // The tag exists only after the final call, which itself writes no bytes in GCM.
  if (!sealing_ || EVP_CipherFinal_ex(ctx_.get(), tag.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
    return std::unexpected(aead_error());
  return {};
}

std::expected<void, DbError> Cipher::verify(std::span<const std::uint8_t, kTagLen> tag) {
  std::array<std::uint8_t, kTagLen> expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison. It is copied
  // first because the control call takes a non-const pointer.
  if (sealing_ || EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, expected.data()) != 1 ||
      EVP_CipherFinal_ex(ctx_.get(), expected.data(), &len) != 1)
    return std::unexpected(aead_error());
  return {};
}

std::expected<std::vector<std::uint8_t>, DbError> Crypto::encrypt(std::span<const std::uint8_t> plain) const {
  // For 100 plain bytes: nonce at 0, ciphertext at 12, tag at 112, 128 in all.
  std::vector<std::uint8_t> out(kNonceLen + plain.size() + kTagLen);
  auto cipher = Cipher::sealing(*this, std::span<std::uint8_t, kNonceLen>(out.data(), kNonceLen));
  if (!cipher) return std::unexpected(cipher.error());
  std::uint8_t* dst = out.data() + kNonceLen;
  if (auto sealed = cipher->update(plain, dst); !sealed) return std::unexpected(sealed.error());
  if (auto tagged = cipher->finish(std::span<std::uint8_t, kTagLen>(dst + plain.size(), kTagLen)); !tagged)
    return std::unexpected(tagged.error());
  return out;
}

std::expected<std::vector<std::uint8_t>, DbError> Crypto::decrypt(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kNonceLen) return std::unexpected(DbError::crypto("ciphertext too short"));
  // 12 to 27 bytes hold a nonce but no room for a tag; exactly 28 is an empty plaintext, still
  // verified.
  if (sealed.size() < kNonceLen + kTagLen) return std::unexpected(aead_error());
  const std::size_t n = sealed.size() - kNonceLen - kTagLen;
  auto cipher = Cipher::opening(*this, sealed.first<kNonceLen>());
  if (!cipher) return std::unexpected(cipher.error());
  std::vector<std::uint8_t> out(n);
  auto opened = cipher->update(sealed.subspan(kNonceLen, n), out.data());
  if (opened) opened = cipher->verify(sealed.last<kTagLen>());
  if (!opened) {
    // update has already written plaintext here before the tag was checked, so a failure wipes it
    // and returns only the error.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(opened.error());
  }
  return out;
}

}  // namespace dumvel::db::crypto
