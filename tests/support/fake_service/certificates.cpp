/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them out as PEM text.
 * self_signed, new_ca and new_leaf take the same path: a new key, make for the common fields,
 * add_ext for the extensions, then sign. Signing comes last because the signature covers
 * everything before it, and a later change would make it invalid.
 */
#include "support/fake_service/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace test_support {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

using Ext = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Values such as "hash" and "keyid:always" are worked out from the certificates in this context,
  // so the subject's public key must be set before its extensions are added.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still frees its own object.
  X509_add_ext(cert, ext.get(), -1);
}

// A certificate for `key` named `cn`, issued by `issuer` (itself when null).
Certificate make(EVP_PKEY* key, const char* cn, X509* issuer) {
  Certificate cert(X509_new());
  check(cert != nullptr, "X509_new");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // With the top bit clear, the DER integer needs no leading zero byte to stay positive: 0x9a
  // becomes 0x1a.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Valid from an hour ago to a day ahead, which leaves room for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

}  // namespace

PrivateKey new_key() {
  PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  return key;
}

KeyAndCertificate self_signed(const std::string& san) {
  PrivateKey key = new_key();
  Certificate cert = make(key.get(), "127.0.0.1", nullptr);
  add_ext(cert.get(), cert.get(), NID_subject_alt_name, san.c_str());
  sign(cert.get(), key.get());
  return {std::move(key), std::move(cert)};
}

KeyAndCertificate new_ca(const std::string& common_name) {
  PrivateKey key = new_key();
  Certificate cert = make(key.get(), common_name.c_str(), nullptr);
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaves' "keyid:always" copies this identifier from the CA; without it, adding that
  // extension in new_leaf fails.
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key.get());
  return {std::move(key), std::move(cert)};
}

KeyAndCertificate new_leaf(const KeyAndCertificate& ca, const std::string& san) {
  PrivateKey key = new_key();
  Certificate cert = make(key.get(), "fake service", ca.cert.get());
  add_ext(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  // The common name is no host name, so `san` has to carry each name or address a client will
  // check.
  add_ext(cert.get(), ca.cert.get(), NID_subject_alt_name, san.c_str());
  sign(cert.get(), ca.key.get());
  return {std::move(key), std::move(cert)};
}

std::string pem(const X509* cert) {
  std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), const_cast<X509*>(cert)) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(const EVP_PKEY* key) {
  std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), const_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace test_support
