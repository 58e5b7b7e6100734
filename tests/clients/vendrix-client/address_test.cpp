// Server addresses, the plain-HTTP rule and path segments.
#include <gtest/gtest.h>

#include "vendrix_client/address.hpp"

namespace vendrix_client::client {
namespace {

TEST(ServerAddress, Base) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
    std::string message = {};
  } cases[] = {
      {"  https://api.example/v2/  ", "https://api.example/v2"},
      {"https://api.example///", "https://api.example"},
      {"\u00a0https://api.example\u2003", "https://api.example"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.200.1.9", "http://127.200.1.9"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://LocalHost:1", "http://LocalHost:1"},
      {"http://user@dev.localhost/path", "http://user@dev.localhost/path"},
      {"HTTPS://api.example", "", "Адрес сервера должен начинаться с http:// или https://: HTTPS://api.example"},
      {"ftp://x", "", "Адрес сервера должен начинаться с http:// или https://: ftp://x"},
      {"  ", "", "Адрес сервера должен начинаться с http:// или https://: "},
      {"http://192.168.1.5:8080", "",
       "Пароль и сеанс аккаунта не передаются без шифрования — адрес сервера должен начинаться с https://: "
       "http://192.168.1.5:8080"},
  };
  for (const auto& c : cases) {
    auto r = base(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), Error::invalid(c.message)) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(ServerAddress, PlainHttpOnlyToThisComputer) {
  const char* refused[] = {
      "http://10.0.0.1",       "http://172.16.0.1",          "http://169.254.1.1",
      "http://printer.local",  "http://user@nas.lan/x",      "http://example.com",
      "http://[fe80::1]",      "http://[::2]",               "http://127.0.0.1.evil.example",
      "http://localhost.evil", "http://localhost\\@evil.example/", "http://127.1",
      "http://evillocalhost",
  };
  for (const char* url : refused) EXPECT_FALSE(plain_http_allowed(url)) << url;
  const char* allowed[] = {"https://anything.example", "http://127.0.0.1", "http://a.b.localhost:5/x?y",
                           "http://evil.example@localhost/", "http://[::1]/"};
  for (const char* url : allowed) EXPECT_TRUE(plain_http_allowed(url)) << url;
}

TEST(PathSegment, EncodesEverythingButUnreserved) {
  EXPECT_EQ(segment("Ab-9._~"), "Ab-9._~");
  EXPECT_EQ(segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(segment("орг"), "%D0%BE%D1%80%D0%B3");
  EXPECT_EQ(segment(".."), "%2E%2E");
  EXPECT_EQ(segment("."), "%2E");
  EXPECT_EQ(segment("..."), "...");
}

}  // namespace
}  // namespace vendrix_client::client
