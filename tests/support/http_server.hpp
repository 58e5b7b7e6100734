// A tiny HTTP/1.1 server for tests: listens on 127.0.0.1 with a port the system picks,
// answers canned responses by path, records every request. One connection at a time,
// closed after each answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before the answer is written
  // When set, only this many bytes of the body go out before a pause of `stall`.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  // With `stall_after`: the connection closes there, the rest of the body never sent.
  bool cut = false;
};

// Answers a request before the routes do; none falls through to them.
using HttpHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // The answer for requests to `path` (without query); other paths get the fallback.
  void on(const std::string& path, HttpResponse response);
  void set_fallback(HttpResponse response);
  // Consulted first for every request (for answers that depend on the query or on order).
  void set_handler(HttpHandler handler);

  std::vector<HttpRequest> requests() const;
  // How many of them went to `path` (without query).
  int hits(const std::string& path) const;
  // Waits until at least `count` requests have arrived; false on timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, HttpResponse> routes_;
  HttpResponse fallback_{404, "text/plain", "not found", {}};
  std::shared_ptr<HttpHandler> handler_;  // shared, so a stateful handler keeps its state
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace test_support
