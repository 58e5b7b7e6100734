/*
 * Answers HTTP requests on a loopback socket from one background thread that runs from the
 * constructor to the destructor. That thread polls the listening socket and a wake pipe, and takes
 * each accepted connection through reading, parsing, choosing an answer and writing it. Test
 * threads reach the same routes, handler and request log through the public methods, so one mutex
 * guards these. A request that breaks off or has no proper request line is dropped without an
 * answer or a log entry.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace test_support {

namespace {

// Bounds each single wait for bytes, not the whole request: every read starts the time afresh.
constexpr int kIoTimeoutMs = 5000;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads more bytes into `buffer`; false on end, error or time-out.
bool read_more(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE and end the test
    // process. A partial send goes round the loop with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 503: return "Service Unavailable";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, since the thread uses the socket and pipe at once. Clients can connect even
  // before it runs, as the socket already listens.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  char c = 1;
  // The byte ends the poll in `serve`. The join waits out a connection in hand, its delay or stall
  // included, and only then are the descriptors closed.
  [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::string HttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::on(const std::string& path, HttpResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

void HttpServer::set_fallback(HttpResponse response) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(response);
}

void HttpServer::set_handler(HttpHandler handler) {
  std::lock_guard lock(mutex_);
  // Shared so that `handle` can keep its own reference: a handler replaced during a call lives
  // until that call returns. An empty function clears the handler.
  handler_ = handler ? std::make_shared<HttpHandler>(std::move(handler)) : nullptr;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const HttpRequest& r) { return r.path == path; }));
}

bool HttpServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so stopping wins over clients still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpServer::handle(int fd) {
  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!read_more(fd, buffer)) return;

  HttpRequest req;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
  req.method = std::string(request_line.substr(0, sp1));
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the six characters "/a?x=1"
  // and the path "/a".
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.path = req.target.substr(0, req.target.find('?'));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last header has no line end of its own.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string_view::npos)
      req.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = end + 2;
  }

  if (auto it = req.headers.find("expect"); it != req.headers.end() && lower(it->second) == "100-continue")
    write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
  // Reading the head may have taken in part of the body already.
  std::string body = buffer.substr(head_end + 4);
  while (body.size() < length)
    if (!read_more(fd, body)) return;
  req.body = body.substr(0, length);

  HttpResponse response;
  std::shared_ptr<HttpHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  // Called with the mutex free, so a handler may itself use `on` or `requests` without deadlock.
  std::optional<HttpResponse> handled = handler ? (*handler)(req) : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto route = routes_.find(req.path);
    response = handled ? std::move(*handled) : route != routes_.end() ? route->second : fallback_;
    // Recorded before the answer goes out, so a client that has its answer sees the request.
    requests_.push_back(req);
  }
  // Comes before the delay, so `wait_for` can return while the answer is still held back.
  arrived_.notify_all();
  if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  // Gives the full length even when `cut` is set, which lets the client notice the missing bytes.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  // With a 10-byte body, a `stall_after` of 4 sends 4 bytes, then 6 after the pause; 20 is capped
  // to 10 and nothing stalls.
  const std::size_t first = std::min(response.stall_after.value_or(response.body.size()), response.body.size());
  write_all(fd, out + response.body.substr(0, first));
  if (first < response.body.size() && !response.cut) {
    std::this_thread::sleep_for(response.stall);
    write_all(fd, std::string_view(response.body).substr(first));
  }
}

}  // namespace test_support
