// A loopback HTTP/1.1 server for tests: fixed pages by path, one request per connection.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace desktop_test {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set(const std::string& path, const std::string& content_type, const std::string& body);
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

}  // namespace desktop_test
