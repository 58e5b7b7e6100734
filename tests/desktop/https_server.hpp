// A loopback HTTPS/1.1 server for tests: a self-signed certificate made at start (for
// 127.0.0.1 and localhost, trusted by nobody), fixed pages by path, one request per
// connection, each connection on a thread of its own.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void set(const std::string& path, const std::string& content_type, const std::string& body);
  int port() const { return port_; }
  // "https://<host>:<port><path>"
  std::string url(const std::string& host, const std::string& path) const;
  // Requests for `path` that got through the TLS handshake.
  int hits(const std::string& path) const;
  // Connections whose TLS handshake failed (the client refused the certificate).
  int refused_handshakes() const { return refused_.load(); }

 private:
  void serve();
  void answer(int fd);

  struct Tls;
  Tls* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::string, int> hits_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace desktop_test
