// The live channel's address: the server's origin with the path /live, never plain ws to
// another computer.
#include <gtest/gtest.h>

#include "cloud/live_address.hpp"

namespace {

using dumvel::cloud::live::ws_url;

TEST(LiveAddress, TheOriginWithTheLivePath) {
  struct Case {
    const char* server;
    const char* url;        // "" when refused
    const char* host_port;  // what is resolved and dialled
  };
  const Case cases[] = {
      {"https://cloud.example.com:8443/api/base?x=1#f", "wss://cloud.example.com:8443/live", "cloud.example.com 8443"},
      {"https://cloud.example.com", "wss://cloud.example.com/live", "cloud.example.com 443"},
      {"http://127.0.0.1:5000", "ws://127.0.0.1:5000/live", "127.0.0.1 5000"},
      {"http://[::1]:5000/x", "ws://[::1]:5000/live", "[::1] 5000"},
      {"http://localhost", "ws://localhost/live", "localhost 80"},
      // The bearer token would cross a network in clear, or there is no WebSocket for it.
      {"http://cloud.example.com", "", ""},
      {"http://127.0.0.1@cloud.example.com", "", ""},
      {"ftp://cloud.example.com", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ws_url(c.server);
    if (*c.url == '\0') {
      ASSERT_FALSE(got) << c.server;
      EXPECT_EQ(got.error(), "не удалось построить адрес WebSocket") << c.server;
      continue;
    }
    ASSERT_TRUE(got) << c.server << ": " << got.error();
    EXPECT_EQ(got->text(), c.url);
    EXPECT_EQ(got->host + " " + got->port, c.host_port);
  }
}

TEST(LiveAddress, AnUnparsableAddressSaysWhy) {
  for (const char* server : {"", "cloud.example.com", "https://", "https://exa mple.com"}) {
    auto got = ws_url(server);
    ASSERT_FALSE(got) << server;
    EXPECT_TRUE(got.error().starts_with("некорректный адрес сервера: ")) << server << ": " << got.error();
    EXPECT_GT(got.error().size(), std::string("некорректный адрес сервера: ").size());
  }
}

}  // namespace
