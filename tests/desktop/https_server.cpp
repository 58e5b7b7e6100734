#include "desktop/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace desktop_test {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using Ssl = std::unique_ptr<SSL, Free<SSL, SSL_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTPS server: ") + what);
}

// A certificate for the loopback names, signed by its own key: no client trusts it.
Cert self_signed(EVP_PKEY* key) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  Ext san(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  check(san != nullptr, "subjectAltName");
  X509_add_ext(cert.get(), san.get(), -1);
  check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

struct HttpsServer::Tls {
  std::unique_ptr<SSL_CTX, Free<SSL_CTX, SSL_CTX_free>> ctx;
};

HttpsServer::HttpsServer() : tls_(new Tls) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  Cert cert = self_signed(key.get());
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  check(tls_->ctx != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) == 1 && SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) == 1,
        "certificate");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  check(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener_, 16) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  stop_ = true;
  thread_.join();
  std::vector<std::thread> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(connections_);
  }
  for (auto& t : left) t.join();
  ::close(listener_);
  delete tls_;
}

void HttpsServer::set(const std::string& path, const std::string& content_type, const std::string& body) {
  std::lock_guard lock(mutex_);
  pages_[path] = {content_type, body};
}

std::string HttpsServer::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

int HttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

void HttpsServer::answer(int fd) {
  // A browser's idle spare connection must not hold the thread past the test.
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  Ssl ssl(SSL_new(tls_->ctx.get()));
  if (!ssl) return;
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ++refused_;
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = request.find(' ');
  auto sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  std::string status = "404 Not Found", type = "text/plain", body = "not found";
  {
    std::lock_guard lock(mutex_);
    ++hits_[path];
    if (auto it = pages_.find(path); it != pages_.end()) {
      status = "200 OK";
      type = it->second.first;
      body = it->second.second;
    }
  }
  std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t off = 0;
  while (off < response.size()) {
    int n = SSL_write(ssl.get(), response.data() + off, static_cast<int>(response.size() - off));
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl.get());
}

}  // namespace desktop_test
