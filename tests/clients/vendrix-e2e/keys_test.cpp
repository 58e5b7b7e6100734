/*
 * Checks key agreement, the text form of keys, the keyed hash used as a blind index, and the
 * Secret buffer that holds key bytes. X25519 is compared with published vectors, so an error made
 * alike on both sides of an exchange would still show. The remaining tests use fresh random keys
 * and check properties such as equality, form and refusal, since their output can't be known
 * beforehand.
 */
#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/blind_index.hpp"
#include "vendrix_e2e/keys.hpp"
#include "x25519.hpp"

namespace vendrix_e2e {
namespace {

const auto kBadKey = E2eError::malformed(E2eError::kKey);

// The length comes from the constant and not from the vector, so the vector must hold at least
// kKeyBytes bytes.
KeyView view(const std::vector<std::uint8_t>& bytes) { return KeyView(bytes.data(), kKeyBytes); }

TEST(Keys, X25519MatchesRfc7748) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {  // section 5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    const auto scalar = test::hex(c.scalar);
    const auto u = test::hex(c.u);
    auto shared = detail::shared_secret(view(scalar), view(u));
    ASSERT_TRUE(shared);
    EXPECT_EQ(test::to_hex(shared->bytes()), c.out);
  }
  // section 6.1: the stored secrets are unclamped; clamping happens inside
  const auto alice = test::hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = test::hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(device_public(view(alice)), to_base64(test::hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  EXPECT_EQ(device_public(view(bob)), to_base64(test::hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")));
  // One side's secret and the other side's public key must give the published shared secret; the
  // public keys alone would not prove the agreement step.
  const auto bob_public = detail::public_of(view(bob));
  EXPECT_EQ(test::to_hex(detail::shared_secret(view(alice), bob_public)->bytes()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Keys, TextsAndTests) {
  const Secret key = new_space_key();
  const std::string text = key_to_b64(key.key());
  // 32 bytes are ten groups of three and two left over: eleven groups of four characters, 44 in
  // all, with a single "=".
  EXPECT_EQ(text.size(), 44u);
  EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
  EXPECT_TRUE(*key_from_b64(text) == key);
  // is_public_key judges the form alone: the text of a random space key passes as well.
  EXPECT_TRUE(is_public_key(text));
  EXPECT_EQ(device_public(key.key()).size(), 44u);
  EXPECT_FALSE(new_space_key() == new_space_key());

  // The encodings of 31, 32 and 33 bytes are all 44 characters long and differ in their padding,
  // so a check of the text length would let the first two through. The decoded size has to be
  // compared.
  const std::string refused[] = {
      to_base64(std::vector<std::uint8_t>(31, 1)),
      to_base64(std::vector<std::uint8_t>(33, 1)),
      text.substr(0, 43),  // written without its padding
      text + "\n",
      "",
  };
  for (const auto& t : refused) {
    EXPECT_EQ(key_from_b64(t).error(), kBadKey) << t;
    EXPECT_FALSE(is_public_key(t)) << t;
  }
}

TEST(BlindIndex, EqualValuesMatchUnderOneKeyOnly) {
  const Secret key = new_space_key();
  const Secret other = new_space_key();
  const auto value = test::bytes("7701234567");
  // The hash must be repeatable under one key, as equal values are found by comparing their
  // indexes; a random part as in seal would break that.
  const std::string index = keyed_hash(key.key(), value);
  EXPECT_TRUE(is_keyed_hash(index));
  EXPECT_EQ(keyed_hash(key.key(), value), index);
  EXPECT_NE(keyed_hash(other.key(), value), index);
  EXPECT_NE(keyed_hash(key.key(), test::bytes("7701234568")), index);
  // An empty value is hashed like any other and gives an index of the usual form.
  EXPECT_TRUE(is_keyed_hash(keyed_hash(key.key(), {})));
}

// The form is exactly 64 lowercase hexadecimal digits. Uppercase is refused, so one hash has one
// spelling and can be compared as plain text.
TEST(BlindIndex, IsKeyedHashDecidesByForm) {
  const std::string lower(64, 'a');
  EXPECT_TRUE(is_keyed_hash(lower));
  EXPECT_TRUE(is_keyed_hash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_keyed_hash(std::string(64, 'A')));
  EXPECT_FALSE(is_keyed_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_keyed_hash(std::string(65, 'a')));
  EXPECT_FALSE(is_keyed_hash(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_keyed_hash(""));
}

TEST(Secret, MoveLeavesNothingBehind) {
  Secret a = test::filled_key(0x42);
  Secret b = std::move(a);
  EXPECT_TRUE(a.empty());
  // The moved-from object must give up the pointer, not just report a size of zero; otherwise two
  // objects would refer to the same key bytes.
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.size(), kKeyBytes);
  Secret c = Secret::copy_of(test::hex("00112233"));
  c.shrink(2);
  EXPECT_EQ(test::to_hex(c.bytes()), "0011");
  // Indexes 2 and 3 lie past the new size, so bytes() no longer covers them. Reading them through
  // data() relies on shrink keeping the original four-byte allocation.
  EXPECT_EQ(c.data()[2], 0);  // the dropped tail is zeroed at once
  EXPECT_EQ(c.data()[3], 0);
}

}  // namespace
}  // namespace vendrix_e2e
