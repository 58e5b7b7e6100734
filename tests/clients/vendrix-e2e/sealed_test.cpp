/*
 * Exercises the sealed item, a text made of "e2e1.", a key version, a dot and a Base64 body. seal
 * writes it from a key, version, scope, context and value; open needs the same key, scope and
 * context to get the value back. split, version_of and is_sealed look at the form without a key.
 * The tests keep two failures apart: text that isn't a sealed item, and a well-formed item that
 * doesn't open.
 */
#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/keys.hpp"
#include "vendrix_e2e/sealed.hpp"

namespace vendrix_e2e {
namespace {

const auto kNotSealed = E2eError::malformed(E2eError::kNotSealed);

TEST(Sealed, EmptyValueIsTheSmallestBlob) {
  const Secret key = new_space_key();
  const std::string item = seal(key.key(), 3, "org:a", "ctx", {});
  ASSERT_TRUE(item.starts_with("e2e1.3."));
  // With a one-digit version the prefix "e2e1.3." takes seven characters, and the body starts
  // right after it. Other tests here cut at 7 for the same reason.
  const auto body = item.substr(7);
  // An empty value leaves just the nonce and tag, 40 bytes. That is thirteen groups of three and
  // one byte over, so fourteen groups of four characters: 56.
  EXPECT_EQ(body.size(), 56u);
  EXPECT_EQ(from_base64(body)->size(), 40u);
  auto plain = open(key.key(), "org:a", "ctx", item);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(Sealed, SameValueTwiceGivesTwoItemsThatBothOpen) {
  const Secret key = new_space_key();
  const auto value = test::bytes("Иванов И. И.");
  const std::string a = seal(key.key(), 1, "org:a", "dumvel.case", value);
  const std::string b = seal(key.key(), 1, "org:a", "dumvel.case", value);
  // Equal values must not give equal items, or stored items would reveal which values repeat.
  // Lookup by equality is the job of keyed_hash.
  EXPECT_NE(a, b);
  EXPECT_EQ(open(key.key(), "org:a", "dumvel.case", a), value);
  EXPECT_EQ(open(key.key(), "org:a", "dumvel.case", b), value);
}

TEST(Sealed, AdditionalDataAndBodyAreBound) {
  const Secret key = new_space_key();
  const Secret other = new_space_key();
  const std::string item = seal(key.key(), 1, "org:a", "case", test::bytes("secret"));
  const auto failed = std::unexpected(E2eError::decryption());
  EXPECT_EQ(open(key.key(), "org:b", "case", item), failed);
  EXPECT_EQ(open(key.key(), "org:a", "note", item), failed);
  // "|" joins without escaping: only the exact pair opens
  EXPECT_EQ(open(key.key(), "org:a|case", "", item), failed);
  EXPECT_EQ(open(other.key(), "org:a", "case", item), failed);
  // a changed body character anywhere in nonce, ciphertext or tag
  for (std::size_t at : {std::size_t{7}, item.size() / 2, item.size() - 3}) {
    std::string altered = item;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    auto opened = open(key.key(), "org:a", "case", altered);
    ASSERT_FALSE(opened) << at;
    // Both errors are possible because of the last position. The 46-byte blob ends in "==", so
    // size() - 3 is the final symbol, which carries two data bits and four that must be zero.
    // Changing "A" to "B" sets an unused bit and gives kNotSealed; changing another symbol to "A"
    // stays valid Base64 and fails at decryption.
    EXPECT_TRUE(opened.error() == E2eError::decryption() || opened.error() == kNotSealed) << at;
  }
  // the version is not authenticated: it only picks the key
  std::string renumbered = item;
  renumbered.replace(5, 1, "9");
  EXPECT_TRUE(open(key.key(), "org:a", "case", renumbered));
}

TEST(Sealed, Split) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> version;
    std::string_view body;
  };
  // A version has one to nine digits and isn't zero, so the largest, 999999999, fits in 32 bits
  // without an overflow check. The body is everything after the second dot, further dots included,
  // and split accepts an empty one.
  const Case cases[] = {
      {"e2e1.1.QUJD", 1, "QUJD"},
      {"e2e1.01.x", 1, "x"},  // leading zeros tolerated
      {"e2e1.999999999.b", 999999999, "b"},
      {"e2e1.000000005.", 5, ""},
      {"e2e1.5.", 5, ""},
      {"e2e1.5.a.b.c", 5, "a.b.c"},
      {"e2e1.0.QUJD", std::nullopt, ""},
      {"e2e1.000000000.QUJD", std::nullopt, ""},
      {"e2e1.1234567890.QUJD", std::nullopt, ""},  // ten digits
      {"e2e1.+1.QUJD", std::nullopt, ""},
      {"e2e1.-1.QUJD", std::nullopt, ""},
      {"e2e1. 1.QUJD", std::nullopt, ""},
      {"e2e1..QUJD", std::nullopt, ""},
      {"E2E1.1.QUJD", std::nullopt, ""},
      {"e2e2.1.QUJD", std::nullopt, ""},
      {"e2e1.1", std::nullopt, ""},  // no second "."
      {"e2e1.", std::nullopt, ""},
      {"e2e1", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"xe2e1.1.QUJD", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parts = split(c.text);
    EXPECT_EQ(parts.has_value(), c.version.has_value()) << c.text;
    EXPECT_EQ(version_of(c.text), c.version) << c.text;
    // The expectations above don't stop the test, so both optionals are checked before they are
    // dereferenced.
    if (parts && c.version) {
      EXPECT_EQ(parts->version, *c.version) << c.text;
      EXPECT_EQ(parts->body, c.body) << c.text;
    }
  }
}

TEST(Sealed, SealWritesAnyVersionButOnlyValidOnesReadBack) {
  const Secret key = new_space_key();
  EXPECT_TRUE(seal(key.key(), 0, "s", "c", {}).starts_with("e2e1.0."));
  EXPECT_FALSE(split(seal(key.key(), 0, "s", "c", {})));
  // 4000000000 fits the 32-bit argument but has ten digits, one more than split reads.
  EXPECT_FALSE(split(seal(key.key(), 4000000000u, "s", "c", {})));
  EXPECT_EQ(version_of(seal(key.key(), 999999999, "s", "c", {})), 999999999u);
}

TEST(Sealed, MalformedItemsAreNotSealed) {
  const Secret key = new_space_key();
  const std::string good = seal(key.key(), 2, "s", "c", test::bytes("v"));
  // 39 bytes encode to 52 characters without padding, which is valid Base64; the item can be
  // refused for its size alone.
  const std::string body39 = to_base64(std::vector<std::uint8_t>(39));
  // A one-byte value makes a 41-byte blob, whose text ends in one "=", so there is a padding
  // character to cut off.
  const std::string unpadded = good.substr(0, good.find('=')) ;
  const std::string malformed[] = {
      "",
      "plain text",
      "e2e1.5.",                 // empty body
      "e2e1.5." + body39,        // blob under 40 bytes
      unpadded,                  // body lacking its padding
      "e2e1.2.Q R==",
      good + "A",
      "e2e1.0." + good.substr(7),
  };
  for (const auto& text : malformed) {
    EXPECT_FALSE(is_sealed(text)) << text;
    EXPECT_EQ(open(key.key(), "s", "c", text), std::unexpected(kNotSealed)) << text;
  }
  EXPECT_TRUE(is_sealed(good));
  // Forty zero bytes were never sealed by any key, yet is_sealed accepts them: it checks form and
  // size, not authenticity.
  EXPECT_TRUE(is_sealed("e2e1.5." + to_base64(std::vector<std::uint8_t>(40))));
}

// open decodes the nonce apart from the rest; it must still refuse exactly the bodies
// that are not strict Base64 of at least 40 bytes, wherever the fault sits.
TEST(Sealed, OpenRefusesExactlyWhatIsNotABlob) {
  const Secret key = new_space_key();
  const std::string good = seal(key.key(), 2, "s", "c", test::bytes("value"));
  const std::string body = good.substr(7);
  std::vector<std::string> bodies;
  // The 45-byte blob gives 60 characters, so the cuts run from empty to 64. Of these, 56, 60 and
  // 64 characters decode to at least 40 bytes; 52 characters give 39 and are too short.
  for (std::size_t n = 0; n <= body.size() + 4; ++n) bodies.push_back((body + "QUJD").substr(0, n));
  for (std::size_t at = 0; at < body.size(); ++at) {
    for (const char c : {'=', ' ', '\n', '-', '\x80'}) {
      std::string changed = body;
      changed[at] = c;
      bodies.push_back(changed);
    }
  }
  // The first 32 characters are whole groups that decode to 24 bytes. Padding right after them, or
  // as their last character, could pass in a decoder that looks at each part alone, though it sits
  // in the middle of the body.
  bodies.push_back(body.substr(0, 32) + "====" + body.substr(36));
  bodies.push_back(body.substr(0, 31) + "=" + body.substr(32));
  for (const std::string& b : bodies) {
    const auto blob = from_base64(b);
    const bool is_blob = blob && blob->size() >= kMinBlobBytes;
    EXPECT_EQ(is_sealed("e2e1.2." + b), is_blob) << b;
    const auto opened = open(key.key(), "s", "c", "e2e1.2." + b);
    // A body of valid form may open or fail to decrypt, as a changed or shortened one does; it
    // just must not be reported as no sealed item.
    if (!is_blob) EXPECT_EQ(opened, std::unexpected(kNotSealed)) << b;
    else EXPECT_NE(opened, std::unexpected(kNotSealed)) << b;
  }
}

TEST(Sealed, LargeValueRoundTrips) {
  const Secret key = new_space_key();
  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  EXPECT_EQ(open(key.key(), "s", "c", seal(key.key(), 1, "s", "c", big)), big);
}

}  // namespace
}  // namespace vendrix_e2e
