#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "vendrix_e2e/base64.hpp"

namespace vendrix_e2e {
namespace {

TEST(Base64, EncodesWithPaddingAndRoundTrips) {
  EXPECT_EQ(to_base64(test::bytes("")), "");
  EXPECT_EQ(to_base64(test::bytes("A")), "QQ==");
  EXPECT_EQ(to_base64(test::bytes("AB")), "QUI=");
  EXPECT_EQ(to_base64(test::bytes("ABC")), "QUJD");
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(from_base64(to_base64(all)), all);
  EXPECT_EQ(to_base64(test::hex("fbff")), "+/8=");  // the standard alphabet, not the URL one
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case refused[] = {
      {"QQ", "missing padding"},
      {"QQ=", "half the padding"},
      {"QUI", "missing the last ="},
      {"QUJD=", "padding after a full group"},
      {"QQ===", "extra padding"},
      {"QUJD====", "a group of padding"},
      {"QR==", "non-zero unused bits after one byte"},
      {"QUJ=", "non-zero unused bits after two bytes"},
      {" QUJD", "a leading blank"},
      {"QUJD ", "a trailing blank"},
      {"QU JD", "a blank inside"},
      {"QUJD\n", "a line feed"},
      {"QQ==QQ==", "text after the padding"},
      {"QQ==x", "a character after the padding"},
      {"Q", "one symbol"},
      {"Q===", "one symbol with padding"},
      {"-_8=", "the URL-safe alphabet"},
      {"QU*D", "a character outside the alphabet"},
      {"HH\x84\x84", "bytes above 0x7f, which libsodium reads as symbols"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(from_base64(c.text)) << c.why << ": " << c.text;
    EXPECT_FALSE(secret_from_base64(c.text)) << c.why << ": " << c.text;
  }
  EXPECT_EQ(from_base64(""), std::vector<std::uint8_t>{});
  auto two = secret_from_base64("QUI=");
  ASSERT_TRUE(two);
  EXPECT_EQ(test::to_hex(two->bytes()), "4142");
}

}  // namespace
}  // namespace vendrix_e2e
