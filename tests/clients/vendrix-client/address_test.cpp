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
    // An empty out means a refusal is expected, and then the whole error is compared, message
    // included.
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
  const std::string in_clear =
      "Пароль и сеанс аккаунта не передаются без шифрования — адрес сервера должен начинаться с https://: ";
  const std::string not_web = "Адрес сервера должен начинаться с http:// или https://: ";
  struct Case {
    const char* url;
    std::string message;  // empty: allowed
  } cases[] = {
      {"https://anything.example", ""},
      {"HtTpS://anything.example", ""},
      {"http://127.0.0.1", ""},
      {"HTTP://127.0.0.1:8080", ""},  // the scheme in any case is still plain http
      {"http://a.b.localhost:5/x?y", ""},
      {"http://evil.example@localhost/", ""},
      {"http://[::1]/", ""},
      {"http://127.0.0.1#@evil.example", ""},  // libcurl connects to 127.0.0.1
      {"HTTP://example.com", in_clear},
      {"http://10.0.0.1", in_clear},
      {"http://172.16.0.1", in_clear},
      {"http://169.254.1.1", in_clear},
      {"http://printer.local", in_clear},
      {"http://user@nas.lan/x", in_clear},
      {"http://[fe80::1]", in_clear},
      {"http://[::2]", in_clear},
      {"http://[::ffff:127.0.0.1]", in_clear},  // IPv4-mapped
      {"http://[0::1]", in_clear},              // not written as [::1]
      {"http://127.0.0.1.evil.example", in_clear},
      {"Http://127.1.2.3.example:80", in_clear},
      {"http://localhost.evil", in_clear},
      {"http://evillocalhost", in_clear},
      {"http://127.0.0.1@evil.example", in_clear},  // user info, then the host
      {"http://127.0.0.1:1@evil.example", in_clear},
      {"http://evil.example#@127.0.0.1", in_clear},
      {"http://localhost\\@evil.example/", in_clear},  // libcurl reads the host after the "@"
      // libcurl would connect to 127.0.0.1, but only four decimal octets count as written.
      {"http://127.1", in_clear},
      {"http://0x7f000001", in_clear},
      {"http://2130706433", in_clear},
      {"http://0177.0.0.1", in_clear},
      {"http://%31%32%37.0.0.1", in_clear},
      {"ftp://127.0.0.1", not_web},
      {"ws://127.0.0.1", not_web},
      {"127.0.0.1:80", not_web},
      {"http://127.0.0.1:99999", not_web},  // libcurl cannot read it
      {"", not_web},
  };
  for (const auto& c : cases) {
    auto r = plain_http_allowed(c.url);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.url;
      // The message holds the prefix alone; the URL is added exactly as it was passed in.
      EXPECT_EQ(r.error(), Error::invalid(c.message + c.url)) << c.url;
    }
  }
}

TEST(ServerAddress, WhatIsDialled) {
  // Over plain http a name under .localhost is dialled as "localhost", while with TLS the full
  // name stays. Brackets and letter case are kept, and port is empty when the URL names none, not
  // 80 or 443.
  struct Case {
    const char* url;
    bool tls;
    const char* dialled;
    const char* port;
  } cases[] = {
      {"http://a.b.localhost:5/x", false, "localhost", "5"},  // never asked of a resolver
      {"https://a.localhost", true, "a.localhost", ""},
      {"http://[::1]:9", false, "[::1]", "9"},
      {"HTTP://LocalHost", false, "LocalHost", ""},
  };
  for (const auto& c : cases) {
    auto origin = origin_of(c.url);
    ASSERT_TRUE(origin) << c.url;
    EXPECT_EQ(origin->tls, c.tls) << c.url;
    EXPECT_EQ(origin->dialled(), c.dialled) << c.url;
    EXPECT_EQ(origin->port, c.port) << c.url;
  }
}

TEST(PathSegment, EncodesEverythingButUnreserved) {
  EXPECT_EQ(segment("Ab-9._~"), "Ab-9._~");
  EXPECT_EQ(segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  // Encoding works on UTF-8 bytes: three Cyrillic letters of two bytes each give six escapes.
  EXPECT_EQ(segment("орг"), "%D0%BE%D1%80%D0%B3");
  // Dots are unreserved, yet "." and ".." are encoded when they are the whole segment, because URL
  // normalisation would remove them or step up a level. "..." has no such meaning and stays as it
  // is.
  EXPECT_EQ(segment(".."), "%2E%2E");
  EXPECT_EQ(segment("."), "%2E");
  EXPECT_EQ(segment("..."), "...");
}

}  // namespace
}  // namespace vendrix_client::client
