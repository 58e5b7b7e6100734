// The HTTP agent of one client family: a libcurl share handle (connections, DNS and TLS
// sessions reused across clones and threads) and the settings every exchange uses.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "util/curl.hpp"
#include "vendrix_client/client.hpp"

namespace vendrix_client::client {

struct Outgoing {
  std::string_view method;           // GET, POST, PUT, PATCH, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const std::string* body = nullptr; // sent when given
  std::size_t cap = 0;               // the longest reply body read
  bool cut_at_quit = true;           // ended when the program quits (see util/quit.hpp)
};

class Agent {
 public:
  Agent(std::string user_agent, Settings settings);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One exchange. No status line: `offline`. A status but a body that broke off, is too
  // long: `bad_reply` with that status.
  Result<Reply> exchange(const Outgoing& out) const;

  const Settings& settings() const { return settings_; }
  void set_settings(Settings settings) { settings_ = std::move(settings); }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::string user_agent_;
  Settings settings_;
  dumvel::util::curl::Share share_;
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace vendrix_client::client
