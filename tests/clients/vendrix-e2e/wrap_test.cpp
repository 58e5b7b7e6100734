/*
 * Checks how a space key is handed to a device: wrap encrypts it to the device's public key, and
 * unwrap recovers it with the device secret. Both sides must pass the same additional data, which
 * wrap_aad builds from scope, version and device. The tests tell apart a bad recipient key, a
 * malformed wrap and a well-formed wrap that doesn't open, since each has its own error.
 */
#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/keys.hpp"
#include "vendrix_e2e/wrap.hpp"

namespace vendrix_e2e {
namespace {

const auto kBadPublic = std::unexpected(E2eError::malformed(E2eError::kDevicePublicKey));
const auto kBadWrap = std::unexpected(E2eError::malformed(E2eError::kWrappedKey));
const auto kFailed = std::unexpected(E2eError::decryption());

// Points of small order on Curve25519 and its twist: X25519 with any clamped scalar
// gives the all-zero secret for each of them.
const char* const kLowOrder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

TEST(Wrap, AadJoinsScopeVersionAndDevice) {
  EXPECT_EQ(wrap_aad("org:a", 12, "dev-1"), "org:a|12|dev-1");
  // The largest 32-bit version must print as an unsigned number, not as -1. An empty device still
  // leaves its separator, so the field isn't lost.
  EXPECT_EQ(wrap_aad("user:u:p", 4294967295u, ""), "user:u:p|4294967295|");
}

TEST(Wrap, RoundTripIsBoundToDeviceScopeAndVersion) {
  const Secret space = new_space_key();
  const Secret device = new_device_secret();
  const Secret other_device = new_device_secret();
  const std::string aad = wrap_aad("org:a", 2, "d1");
  auto wrapped = wrap(space.key(), device_public(device.key()), aad);
  ASSERT_TRUE(wrapped);
  // A wrap is 104 bytes: 34 groups of three and two bytes over, so 35 groups of four characters,
  // 140 in all.
  EXPECT_EQ(wrapped->size(), 140u);
  EXPECT_TRUE(is_wrapped(*wrapped));
  auto key = unwrap(*wrapped, device.key(), aad);
  ASSERT_TRUE(key);
  EXPECT_TRUE(*key == space);
  // every wrap draws a fresh ephemeral key and nonce
  EXPECT_NE(*wrap(space.key(), device_public(device.key()), aad), *wrapped);

  EXPECT_EQ(unwrap(*wrapped, other_device.key(), aad).error(), kFailed.error());
  // Each variant changes exactly one field of the additional data, so a field left out of the
  // binding would show up as a wrap that still opens.
  for (const auto& other : {wrap_aad("org:b", 2, "d1"), wrap_aad("org:a", 3, "d1"), wrap_aad("org:a", 2, "d2")}) {
    EXPECT_EQ(unwrap(*wrapped, device.key(), other).error(), kFailed.error()) << other;
  }
}

TEST(Wrap, MalformedInputs) {
  const Secret space = new_space_key();
  const Secret device = new_device_secret();
  for (std::size_t n : {31u, 33u, 0u}) {
    EXPECT_EQ(wrap(space.key(), to_base64(std::vector<std::uint8_t>(n, 7)), "a"), kBadPublic) << n;
  }
  std::string pub = device_public(device.key());
  EXPECT_EQ(wrap(space.key(), pub.substr(0, 43), "a"), kBadPublic);  // padding missing
  EXPECT_EQ(wrap(space.key(), pub + " ", "a"), kBadPublic);

  // 103, 104 and 105 bytes all encode to 140 characters, so the two near sizes are refused by
  // their decoded length, not by the length of the text.
  for (std::size_t n : {103u, 105u, 0u}) {
    const std::string text = to_base64(std::vector<std::uint8_t>(n, 9));
    EXPECT_FALSE(is_wrapped(text)) << n;
    EXPECT_EQ(unwrap(text, device.key(), "a").error(), kBadWrap.error()) << n;
  }
  EXPECT_EQ(unwrap("not base64!", device.key(), "a").error(), kBadWrap.error());
}

TEST(Wrap, LowOrderKeysAreRefused) {
  const Secret space = new_space_key();
  const Secret device = new_device_secret();
  for (const char* point : kLowOrder) {
    const auto bytes = test::hex(point);
    // The point has the right size and encoding, so the refusal has to come from the key
    // agreement, yet it is reported as a bad device public key.
    EXPECT_EQ(wrap(space.key(), to_base64(bytes), "a"), kBadPublic) << point;
    // a wrap whose ephemeral key is low-order would open under a key anyone can compute
    std::vector<std::uint8_t> blob(kWrappedBytes, 0x5a);
    // The ephemeral public key occupies the first 32 bytes of the blob; the rest stays filler.
    std::copy(bytes.begin(), bytes.end(), blob.begin());
    // The exact error matters. The filler wouldn't decrypt anyway, so a plain failure would prove
    // nothing; kWrappedKey shows that the point itself was refused.
    EXPECT_EQ(unwrap(to_base64(blob), device.key(), "a").error(), kBadWrap.error()) << point;
  }
}

}  // namespace
}  // namespace vendrix_e2e
