// Certificates made at test start: a self-signed one, or a CA with leaves it signs, for
// the loopback names. Nothing here is trusted by anyone but the tests that ask for it.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace test_support {

template <class T, void (*F)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { F(p); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;

struct KeyAndCertificate {
  PrivateKey key;
  Certificate cert;
};

PrivateKey new_key();  // P-256
// A certificate for `san` (for example "IP:127.0.0.1,DNS:localhost") signed by its own key.
KeyAndCertificate self_signed(const std::string& san);
// A CA that can sign leaves.
KeyAndCertificate new_ca(const std::string& common_name);
// A leaf for `san`, signed by `ca`.
KeyAndCertificate new_leaf(const KeyAndCertificate& ca, const std::string& san);

std::string pem(const X509* cert);
std::string pem(const EVP_PKEY* key);

}  // namespace test_support
