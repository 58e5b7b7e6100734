/*
 * Holds the Base64 codecs to known texts, to a table of refused inputs and to each other. The same
 * refused texts go through from_base64 and secret_from_base64, so the two must be equally strict.
 * The public codec is then compared with that strict pair over thousands of small texts, valid and
 * damaged. A text of several megabytes ends the run, because small ones never reach the seams
 * between the parts handed to OpenSSL.
 */
#include <gtest/gtest.h>

#include <cstring>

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
  // The unused low bits of the last symbol must be zero, or several texts would decode to one
  // value. "QQ==" is the byte 0x41; in "QR==" the R is 17, 010001, whose low four bits belong to
  // no byte.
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
  // Empty text is a success with no bytes, which callers can tell from a refusal.
  EXPECT_EQ(from_base64(""), std::vector<std::uint8_t>{});
  auto two = secret_from_base64("QUI=");
  ASSERT_TRUE(two);
  EXPECT_EQ(test::to_hex(two->bytes()), "4142");
}

// The fast decoder for public texts answers every text as the strict one does: the refused
// texts above, every valid length, and each valid text with any one byte changed, cut
// short or extended.
TEST(Base64, PublicCodecMatchesTheStrictOne) {
  std::vector<std::string> texts = {"",     "QQ",       "QQ=",    "QUI",   "QUJD=", "QQ===", "QUJD====", "QR==",
                                    "QUJ=", " QUJD",    "QUJD ",  "QU JD", "QUJD\n", "QQ==QQ==", "QQ==x", "Q",
                                    "Q===", "-_8=",     "QU*D",   "====",  "QUJD\r\n", "QU\0D", "=QUJ"};
  std::vector<std::string> valid;
  // Lengths 0 to 40 pass through each remainder modulo 3, so texts with two, one and no padding
  // characters all occur.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + n * 7);
    const std::string text = to_base64(bytes);
    EXPECT_EQ(public_to_base64(bytes), text) << n;
    valid.push_back(text);
  }
  // The first and last variants break the text, while v + "QQ==" stays valid when v has no
  // padding. The strict decoder decides which is which.
  for (const std::string& v : valid) {
    texts.push_back(v);
    texts.push_back(v + "=");
    texts.push_back(v + "QQ==");
    if (!v.empty()) texts.push_back(v.substr(0, v.size() - 1));
  }
  // One, two and three bytes give two, one and no padding characters; 10 and 40 bytes repeat the
  // two-padding form in longer texts.
  for (const std::string& v : {valid[1], valid[2], valid[3], valid[10], valid[40]}) {
    for (std::size_t at = 0; at < v.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string changed = v;
        changed[at] = static_cast<char>(c);
        texts.push_back(changed);
      }
    }
  }
  for (const std::string& t : texts) {
    ASSERT_EQ(public_from_base64(t), from_base64(t)) << "[" << t << "]";
  }

  // Past one OpenSSL call's worth.
  std::vector<std::uint8_t> big((7 << 20) + 2);
  // The shifted term changes the pattern every 512 bytes (byte 0 is 0, byte 512 is 1), so
  // neighbouring blocks that were swapped or repeated are more likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  const std::string text = public_to_base64(big);
  EXPECT_EQ(text, to_base64(big));
  EXPECT_EQ(public_from_base64(text), big);
  // OpenSSL is handed the text in parts, and trims white space at the ends of each part.
  const std::size_t part = std::size_t{4} << 20;
  // These offsets end a four-character insert right at the seam, start one there, place it just
  // after, and lay it across.
  for (std::size_t at : {part - 4, part, part + 2, part - 1}) {
    for (const char* inserted : {"    ", "\n\n\n\n", "=", " "}) {
      std::string changed = text;
      // Overwriting keeps the length a multiple of four, so a refusal can't come from the length.
      // The 7340034 bytes divide by three, so the untouched text has no padding and a "=" inside
      // is wrong.
      changed.replace(at, std::strlen(inserted), inserted);
      EXPECT_FALSE(public_from_base64(changed)) << at << " [" << inserted << "]";
    }
  }
}

}  // namespace
}  // namespace vendrix_e2e
