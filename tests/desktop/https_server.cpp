/*
 * Serves in-memory pages over TLS, with one thread accepting and a further thread per connection.
 * The constructor prepares the certificate and the listening socket before serve() starts; each
 * connection thread then runs answer() for the handshake, one request and its response. The maps
 * and the list of connection threads share mutex_, while the stop flag and the refusal count are
 * atomic. Finished threads stay in the list until the destructor joins them.
 */
#include "desktop/https_server.hpp"

#include "support/fake_service/certificates.hpp"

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

using Ssl = std::unique_ptr<SSL, test_support::OpenSslFree<SSL, SSL_free>>;

// Defined here so that the header needs no OpenSSL types; the class holds only a pointer and
// deletes it in the destructor.
struct HttpsServer::Tls {
  std::unique_ptr<SSL_CTX, test_support::OpenSslFree<SSL_CTX, SSL_CTX_free>> ctx;
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test HTTPS server: ") + what);
}

}  // namespace

HttpsServer::HttpsServer() : tls_(new Tls) {
  // For the loopback names, signed by its own key: no client trusts it.
  auto [key, cert] = test_support::self_signed("IP:127.0.0.1,DNS:localhost");
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  check(tls_->ctx != nullptr, "SSL_CTX_new");
  // The context takes its own references to both, so key and cert may go out of scope when the
  // constructor ends.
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
  // The accepting thread goes first: once it has ended, nothing can add to connections_.
  thread_.join();
  // The threads are moved out under the lock but joined without it, since answer() locks mutex_ to
  // look up a page and would deadlock against a join that held it.
  std::vector<std::thread> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(connections_);
  }
  for (auto& t : left) t.join();
  ::close(listener_);
  // Connection threads use this context, so it must outlive all of them.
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
  // Any failed handshake counts here, including one that times out or is cut off, and such a
  // connection never reaches hits_.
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
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the six characters "/a?x=1";
  // the next line cuts that to "/a". Without a query, find() returns npos and the path stays
  // whole.
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  std::string status = "404 Not Found", type = "text/plain", body = "not found";
  {
    // The page is copied out under the lock, so a slow client holds up neither set() nor the other
    // connections.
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
  // Sends the TLS close notice while the socket is still open; the thread that called answer()
  // closes the descriptor afterwards.
  SSL_shutdown(ssl.get());
}

}  // namespace desktop_test
