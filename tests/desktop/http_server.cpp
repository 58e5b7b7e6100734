/*
 * Serves in-memory pages over plain HTTP from a single background thread. The constructor binds
 * the socket and starts serve(), which passes each accepted connection to answer() and closes it
 * before taking the next, so a slow client delays the others. Tests may call set() and hits()
 * meanwhile, because mutex_ guards both maps.
 */
#include "desktop/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace desktop_test {

HttpServer::HttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname() reads it back for url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot start the test HTTP server");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // serve() sees the flag after at most one 100 ms poll. Joining before the close keeps the thread
  // off a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void HttpServer::set(const std::string& path, const std::string& content_type, const std::string& body) {
  std::lock_guard lock(mutex_);
  pages_[path] = {content_type, body};
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpServer::answer(int fd) {
  std::string request;
  char buf[4096];
  // A request may arrive in pieces, so reading goes on until the blank line after the headers or
  // 64 KiB. Two seconds of silence drops the connection.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = request.find(' ');
  auto sp2 = request.find(' ', sp1 + 1);
  std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  std::string status = "404 Not Found", type = "text/plain", body = "not found";
  {
    std::lock_guard lock(mutex_);
    // Unknown paths are counted too, so hits() also reports requests answered with 404.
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
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, response.data() + off, response.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace desktop_test
