/*
 * Checks the sealed format and the way the encryption key is obtained from a credential store. The
 * first two tests use keys built in memory by some_key() and look at sizes, round trips and
 * refusals. The last two go through Crypto::load_or_create(), once with a working memory store in
 * different starting states and once with a store that fails.
 */
#include <gtest/gtest.h>

#include "db/crypto.hpp"
#include "db_test_util.hpp"

namespace dumvel::db::crypto {
namespace {

using testing::ok;

// Repeats one byte over the whole key, so a different fill gives a different key; the default 7
// and the 8 used below stand for two installations.
Crypto some_key(std::uint8_t fill = 7) {
  Key key;
  key.fill(fill);
  return Crypto(key);
}

// A store that answers every call with a failure, counting the writes it was asked for.
struct BrokenStore : platform::CredentialStore {
  int sets = 0;
  std::expected<std::optional<platform::Bytes>, platform::KeychainError> get(const std::string&,
                                                                             const std::string&) override {
    return std::unexpected(platform::KeychainError{"the keyring is locked"});
  }
  std::expected<void, platform::KeychainError> set(const std::string&, const std::string&,
                                                   const platform::Bytes&) override {
    ++sets;
    return std::unexpected(platform::KeychainError{"refused"});
  }
  std::expected<void, platform::KeychainError> remove(const std::string&, const std::string&) override {
    return {};
  }
};

TEST(Crypto, SealsAsNonceCiphertextTag) {
  Crypto c = some_key();
  Bytes plain(1000, 0x5a);
  Bytes a = ok(c.encrypt(plain));
  Bytes b = ok(c.encrypt(plain));
  // The 28 extra bytes are a 12-byte nonce in front and a 16-byte tag behind.
  EXPECT_EQ(a.size(), plain.size() + 28);
  EXPECT_NE(a, b) << "a fresh nonce every time";
  EXPECT_EQ(ok(c.decrypt(a)), plain);
  EXPECT_EQ(ok(c.decrypt(ok(c.encrypt(Bytes{})))), Bytes{});
}

TEST(Crypto, RefusesShortDamagedAndForeignInput) {
  Crypto c = some_key();
  Bytes sealed = ok(c.encrypt(Bytes(64, 1)));
  Bytes flipped = sealed;
  // Sealed, the 64 bytes take offsets 12 to 75, so offset 40 is inside the ciphertext, while the
  // last byte belongs to the tag. Both must be covered by authentication.
  flipped[40] ^= 0x01;
  Bytes tag_flipped = sealed;
  tag_flipped.back() ^= 0x80;
  // Only the nonce length is checked up front: 11 bytes are too short, while 12 and 27 reach the
  // cipher and fail there.
  struct Case {
    const char* what;
    Bytes input;
    const char* text;
  } cases[] = {
      {"empty", {}, "crypto error: ciphertext too short"},
      {"11 bytes", Bytes(11, 0), "crypto error: ciphertext too short"},
      {"12 bytes", Bytes(12, 0), "crypto error: aead::Error"},
      {"27 bytes", Bytes(27, 0), "crypto error: aead::Error"},
      {"a flipped bit", flipped, "crypto error: aead::Error"},
      {"a flipped tag bit", tag_flipped, "crypto error: aead::Error"},
      {"truncated", Bytes(sealed.begin(), sealed.end() - 1), "crypto error: aead::Error"},
  };
  for (const auto& k : cases) {
    auto out = c.decrypt(k.input);
    ASSERT_FALSE(out) << k.what;
    EXPECT_EQ(out.error().display(), k.text) << k.what;
  }
  auto other = some_key(8).decrypt(sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "crypto error: aead::Error");
}

TEST(Crypto, KeyIsMadeOnlyWhenTheEntryIsMissingOrOfAnotherLength) {
  // Size 0 means no entry at all. 16 and 33 are stored keys of the wrong length, and 32 is the one
  // size that is kept.
  for (std::size_t stored : {std::size_t{0}, std::size_t{16}, std::size_t{33}, std::size_t{32}}) {
    auto store = platform::memory_store();
    platform::Keychain entry(store, kKeyService, kKeyAccount);
    platform::Bytes before(stored, 0x11);
    if (stored > 0) {
      ASSERT_TRUE(entry.set(before));
    }
    Crypto c = ok(Crypto::load_or_create(store));
    auto after = entry.get();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->size(), 32u) << stored;
    if (stored == 32) {
      EXPECT_EQ(**after, before) << "a valid key is never rewritten";
    } else {
      // The replacement must be a new key, not the 16 old bytes padded or the 33 old bytes cut to
      // length.
      EXPECT_NE(**after, platform::Bytes(32, 0x11));
    }
    // The key in use is the stored one.
    Key key;
    std::copy((*after)->begin(), (*after)->end(), key.begin());
    EXPECT_TRUE(Crypto(key).decrypt(ok(c.encrypt(Bytes{1, 2, 3}))));
  }
}

TEST(Crypto, UnreadableStoreFailsWithoutWritingAKey) {
  auto store = std::make_shared<BrokenStore>();
  auto c = Crypto::load_or_create(store);
  // A store that cannot be read is not an empty one. Making a key here could replace one that
  // existing files still need.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "keychain error: the keyring is locked");
  EXPECT_EQ(store->sets, 0);
}

}  // namespace
}  // namespace dumvel::db::crypto
