/*
 * Exercises the keyring functions that work against a local store, without any service. A test
 * gets its own in-memory store behind a Keys handle; identity() makes an account entry there,
 * remember() and import_keys() add keys to it, and find_key() and export_keys() read them back.
 * Tests then look at the stored text, the save counter and later lookups, so a refused call can be
 * shown to have changed nothing. The account is given as a callable that yields an account key or
 * the not_signed_in error, which lets a signed-out caller be tested without a client.
 */
#include <gtest/gtest.h>

#include "stores.hpp"
#include "vendrix_client/e2e/errors.hpp"
#include "vendrix_client/e2e/local.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/keys.hpp"

namespace vendrix_client::e2e {
namespace {

namespace lib = vendrix_e2e;

// Key of the account's entry in the stored text. Some tests splice it into hand-written JSON
// unescaped, so it must hold no quotes or backslashes.
const std::string kMe = "https://s.example|me@x.ru";

// The callable captures the key by value, so it does not depend on the argument's lifetime.
AccountKey signed_in(std::string key = kMe) {
  return [key] { return std::expected<std::string, Error>(key); };
}
AccountKey signed_out() {
  return [] { return std::expected<std::string, Error>(std::unexpected(Error::not_signed_in())); };
}

// A 32-byte key of one repeated value: different fills give different keys, so a test can tell by
// the fill which key came back.
lib::Secret filled(std::uint8_t fill) { return lib::Secret::copy_of(std::vector<std::uint8_t>(32, fill)); }
std::string text_of(std::uint8_t fill) { return lib::key_to_b64(filled(fill).key()); }

struct Fixture : ::testing::Test {
  std::shared_ptr<test::TestStore> store = std::make_shared<test::TestStore>();
  Keys keys{store};

  // The first call makes the entry and costs one save, so a test that compares save counts must
  // take its baseline afterwards. The result is dereferenced unchecked: the store must be able to
  // load and save.
  Identity me() { return std::move(*identity(keys, kMe)); }
  void put(const Identity& who, std::string_view scope, std::uint32_t version, std::uint8_t fill) {
    // A failed ASSERT here leaves put() alone; the calling test still runs on.
    ASSERT_TRUE(remember(keys, who, scope, version, filled(fill).key()));
  }
  // Builds the compact text that export_keys() is expected to give byte for byte. Versions are map
  // keys and so go in text order: "1", "10", "2". Nothing is escaped.
  std::string exported(const std::map<std::string, std::map<std::string, std::string>>& scopes) {
    std::string out = "{\"scopes\":{";
    bool first_scope = true;
    for (const auto& [scope, versions] : scopes) {
      // std::exchange returns the old flag and clears it, so the comma is skipped before the first
      // scope alone.
      if (!std::exchange(first_scope, false)) out += ',';
      out += "\"" + scope + "\":{";
      bool first = true;
      for (const auto& [v, key] : versions) out += (std::exchange(first, false) ? "\"" : ",\"") + v + "\":\"" + key + "\"";
      out += "}";
    }
    return out + "},\"v\":1}";
  }
};

using Local = Fixture;

TEST_F(Local, IdentityIsMadeOnceAndKept) {
  auto first = identity(keys, kMe);
  ASSERT_TRUE(first);
  EXPECT_EQ(store->saves, 1);
  auto again = identity(keys, kMe);
  EXPECT_EQ(again->device, first->device);
  EXPECT_TRUE(again->secret == first->secret);
  EXPECT_EQ(store->saves, 1);
  EXPECT_NE(identity(keys, "other|me@x.ru")->device, first->device);
}

TEST_F(Local, LookupTakesTheNewestNumerically) {
  const Identity who = me();
  // Versions 9 and 10 are the point: compared as text, "9" sorts after "10" and the lookup would
  // return the wrong key.
  put(who, "org:a", 2, 2);
  put(who, "org:a", 9, 9);
  put(who, "org:a", 10, 10);
  auto newest = find_key(keys, signed_in(), "org:a", std::nullopt);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->version, 10u);
  EXPECT_TRUE((*newest)->key == filled(10));
  EXPECT_EQ((*find_key(keys, signed_in(), "org:a", 9))->version, 9u);
  // A version that is not held is no error: the outer result has a value and the optional inside
  // it is empty, hence the dereference before the check.
  EXPECT_FALSE(*find_key(keys, signed_in(), "org:a", 3));
  EXPECT_FALSE(*find_key(keys, signed_in(), "org:b", std::nullopt));
  EXPECT_FALSE(*find_key(keys, signed_in("another|me@x.ru"), "org:a", std::nullopt));
  EXPECT_EQ(find_key(keys, signed_out(), "org:a", std::nullopt).error().code, "not_signed_in");
}

// Lookups share one parsed keyring: every write through any copy of the handle is seen
// by the next lookup.
TEST_F(Local, LookupSeesTheNextWrite) {
  const Identity who = me();
  // Taken before the first write, so the later checks pass only if copies share state with the
  // original handle.
  const Keys copy = keys;
  EXPECT_FALSE(*find_key(keys, signed_in(), "org:a", std::nullopt));
  put(who, "org:a", 1, 1);
  EXPECT_EQ((*find_key(copy, signed_in(), "org:a", std::nullopt))->version, 1u);
  ASSERT_TRUE(remember(copy, who, "org:a", 2, filled(2).key()));
  auto newest = find_key(keys, signed_in(), "org:a", std::nullopt);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ((*newest)->version, 2u);
  EXPECT_TRUE((*newest)->key == filled(2));
  ASSERT_EQ(import_keys(keys, signed_in(), exported({{"org:a", {{"3", text_of(3)}}}})), 1u);
  EXPECT_EQ((*find_key(copy, signed_in(), "org:a", std::nullopt))->version, 3u);
}

TEST_F(Local, RememberKeepsHeldVersionsAndRefusesOutOfRange) {
  const Identity who = me();
  put(who, "org:a", 1, 1);
  // Counted after me() and the first put(), which both save.
  const int saves = store->saves;
  put(who, "org:a", 1, 7);  // a planted or stale key for a held version
  // Accepted versions run from 1 to 999'999'999. One step outside at either end, remember() still
  // reports success, as put() asserts, but stores nothing.
  put(who, "org:a", 0, 7);
  put(who, "org:a", 1'000'000'000, 7);
  EXPECT_EQ(store->saves, saves);
  EXPECT_TRUE((*find_key(keys, signed_in(), "org:a", std::nullopt))->key == filled(1));
  put(who, "org:a", 999'999'999, 5);
  EXPECT_EQ((*find_key(keys, signed_in(), "org:a", std::nullopt))->version, 999'999'999u);
}

TEST_F(Local, RememberFilesUnderTheIdentityNeverAnEmptyEntry) {
  const Identity who = me();
  store->text = "{}";  // the entry went away under us
  // `who` still carries the device and secret, so the entry is rebuilt with them and not with the
  // new key alone.
  put(who, "org:a", 1, 1);
  auto keyring = keys.read();
  const Account& entry = keyring->accounts.at(kMe);
  EXPECT_EQ(entry.device, who.device);
  EXPECT_EQ(entry.secret.str(), lib::key_to_b64(who.secret.key()));
}

TEST_F(Local, StoredKeyThatDoesNotDecode) {
  // The key is valid base64 of 31 bytes, one short. The keyring still parses; the damage shows
  // when the lookup decodes the key, and it comes back as an error, distinct from "not held".
  store->text = "{\"accounts\":{\"" + kMe + "\":{\"device\":\"d\",\"secret\":\"s\",\"scopes\":{\"org:a\":{\"1\":\"" +
                lib::to_base64(std::vector<std::uint8_t>(31, 4)) + "\"}}}}}";
  auto found = find_key(keys, signed_in(), "org:a", 1);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), Error("шифрование команды: ключ", "e2e", 0));
}

TEST_F(Local, ExportWithoutEntryCreatesNothing) {
  EXPECT_EQ(export_keys(keys, signed_in()), "{\"scopes\":{},\"v\":1}");
  EXPECT_EQ(store->saves, 0);
  EXPECT_FALSE(store->text);
  EXPECT_EQ(export_keys(keys, signed_out()).error().code, "not_signed_in");
}

TEST_F(Local, ImportCountsNewKeysOnly) {
  const std::string text = exported({{"org:a", {{"1", text_of(1)}, {"10", text_of(10)}, {"2", text_of(2)}}},
                                     {"user:u:p", {{"3", text_of(3)}}}});
  auto count = import_keys(keys, signed_in(), text);
  ASSERT_TRUE(count) << count.error().message;
  // Three versions in org:a and one in user:u:p.
  EXPECT_EQ(*count, 4u);
  EXPECT_EQ(export_keys(keys, signed_in()), text);  // the same keys give the same bytes
  const auto stored = store->text;
  EXPECT_EQ(import_keys(keys, signed_in(), text), 0u);
  EXPECT_EQ(store->text, stored);
}

TEST_F(Local, ImportClashKeepsTheHeldKey) {
  const Identity who = me();
  put(who, "org:a", 1, 1);
  auto count = import_keys(keys, signed_in(), exported({{"org:a", {{"1", text_of(9)}, {"2", text_of(2)}}}}));
  // Version 1 is already held with another key, so it is skipped without an error and version 2 is
  // the one counted.
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE((*find_key(keys, signed_in(), "org:a", 1))->key == filled(1));
  EXPECT_TRUE((*find_key(keys, signed_in(), "org:a", 2))->key == filled(2));
}

TEST_F(Local, ImportWithOneBadKeyStoresNothing) {
  const std::string bad = lib::to_base64(std::vector<std::uint8_t>(31, 4));
  // The good key comes in an earlier scope than the bad one, so an import that stored as it went
  // would leave org:a behind.
  auto failed = import_keys(keys, signed_in(), exported({{"org:a", {{"1", text_of(1)}}}, {"org:z", {{"9", bad}}}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error("шифрование команды: ключ", "e2e", 0));
  EXPECT_FALSE(*find_key(keys, signed_in(), "org:a", std::nullopt));
  // the entry made on the way stays
  EXPECT_TRUE(keys.read()->accounts.contains(kMe));
}

TEST_F(Local, ImportErrorsInOrder) {
  for (const char* text : {"", "{}", "{\"scopes\":{\"s\":{\"0\":\"x\"}}}"}) {
    EXPECT_EQ(import_keys(keys, signed_in(), text).error(), Error::invalid("Ключи команды в базе повреждены")) << text;
    // The text is checked before the account: a signed-out caller with bad text gets "invalid",
    // and needs well-formed text to reach not_signed_in.
    EXPECT_EQ(import_keys(keys, signed_out(), text).error().code, "invalid") << text;
  }
  EXPECT_EQ(import_keys(keys, signed_out(), "{\"scopes\":{}}").error().code, "not_signed_in");
  EXPECT_EQ(store->saves, 0);
}

TEST_F(Local, UnreadableKeyFileIsNeverOverwritten) {
  const std::string secret_text = text_of(6);
  const std::string broken = "{\"accounts\":{\"" + kMe + "\":{\"device\":\"d\",\"secret\":\"" + secret_text + "\"}}";
  const Error corrupt("Ключи команды на этом компьютере повреждены — файл оставлен как есть", "e2e", 0);
  // Three kinds of damage: JSON missing its last brace, a value that is not an object, and an
  // account without a secret.
  for (const std::string& text : {broken, std::string("[]"), std::string("{\"accounts\":{\"a\":{\"device\":\"d\"}}}")}) {
    store->text = text;
    // Built by hand, because identity() fails on this store.
    const Identity who{kMe, "d", filled(6)};
    EXPECT_EQ(identity(keys, kMe).error(), corrupt);
    EXPECT_EQ(remember(keys, who, "org:a", 1, filled(1).key()).error(), corrupt);
    EXPECT_EQ(find_key(keys, signed_in(), "org:a", std::nullopt).error(), corrupt);
    EXPECT_EQ(export_keys(keys, signed_in()).error(), corrupt);
    EXPECT_EQ(import_keys(keys, signed_in(), "{\"scopes\":{}}").error(), corrupt);
    EXPECT_EQ(store->text, text);
    EXPECT_EQ(store->saves, 0);
  }
  // The errors above all equal `corrupt`, so this one check shows that the secret in the broken
  // text is not quoted in them.
  EXPECT_EQ(corrupt.message.find(secret_text), std::string::npos);

  store->text.reset();
  store->load_error = "нет доступа к связке ключей";
  const Error unreadable("Не удалось прочитать ключи команды: нет доступа к связке ключей", "e2e", 0);
  EXPECT_EQ(identity(keys, kMe).error(), unreadable);
  EXPECT_EQ(import_keys(keys, signed_in(), "{\"scopes\":{}}").error(), unreadable);
  EXPECT_EQ(store->saves, 0);
}

TEST_F(Local, BlankStoredTextIsTheEmptyKeyring) {
  for (const char* text : {"", "  \n\t", "{}"}) {
    store->text = text;
    EXPECT_EQ(keys.read(), Keyring{}) << text;
  }
  store->text.reset();
  EXPECT_EQ(keys.read(), Keyring{});
}

TEST_F(Local, RefusedSaveGivesTheStoresText) {
  store->save_error = "Не удалось записать /x/vendrix-e2e.json: диск полон";
  const Error refused("Не удалось сохранить ключи команды: Не удалось записать /x/vendrix-e2e.json: диск полон", "e2e",
                      0);
  EXPECT_EQ(identity(keys, kMe).error(), refused);
  // Even an import without keys fails, since making the account's entry already needs a save.
  EXPECT_EQ(import_keys(keys, signed_in(), "{\"scopes\":{}}").error(), refused);
  EXPECT_FALSE(store->text);
}

}  // namespace
}  // namespace vendrix_client::e2e
