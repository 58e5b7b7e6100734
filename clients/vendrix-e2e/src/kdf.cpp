/*
 * Derives 32-byte keys with HKDF and computes HMAC tags through OpenSSL. Each call builds its own
 * context, freed by a unique_ptr with a matching deleter, while the fetched algorithm objects sit
 * in function statics for the whole run. A failure in OpenSSL ends the process through die, so
 * callers receive a full result and have no error to check.
 */
#include "kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "sodium.hpp"

namespace vendrix_e2e::detail {
namespace {

constexpr const char* kHkdfFailed = "32 байта HKDF выдаёт";

// Fetched once: an algorithm object may be shared by every thread.
EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) die(kHkdfFailed);
  return kdf;
}

EVP_MAC* hmac() {
  // The language runs a function-local static's initialiser once even when threads race to the
  // first call.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) die("HMAC-SHA256 нет в OpenSSL");
  return mac;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// OpenSSL's parameter arrays take non-const pointers to what they only read.
void* in(const void* p) { return const_cast<void*>(p); }

}  // namespace

Secret hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  if (!ctx) die(kHkdfFailed);
  // Static because salt, and then params, merely point at these bytes until EVP_KDF_derive reads
  // them.
  static const std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;
  // OpenSSL takes this value as a non-const char*, hence a local array and not a literal; the
  // length 0 below makes it measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, in(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, in(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, in(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Secret out(kKeyBytes);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) die(kHkdfFailed);
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(KeyView key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac()));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 32> out{};
  std::size_t written = 0;
  // The chain stops at the first failure, so a null ctx never reaches EVP_MAC_init. A tag shorter
  // than 32 bytes also counts as failure, since it would leave zeros at the end of out.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    die("HMAC-SHA256 не считается");
  }
  return out;
}

}  // namespace vendrix_e2e::detail
