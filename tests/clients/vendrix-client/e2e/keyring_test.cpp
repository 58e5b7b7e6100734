/*
 * Checks the JSON forms in which end-to-end keys are stored and exported, and the identifiers that
 * go with them. A keyring maps accounts to a device, a secret and scopes, and each scope maps
 * version numbers to keys; an export carries the scopes of one account. The tests compare written
 * text byte for byte, read it back, and then feed the parsers repeated, missing and out-of-range
 * values. The last two cover the key an account is filed under and the making of device ids.
 */
#include <gtest/gtest.h>

#include "stores.hpp"
#include "vendrix_client/e2e/keyring.hpp"
#include "vendrix_client/e2e/local.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/keys.hpp"

namespace vendrix_client::e2e {
namespace {

namespace lib = vendrix_e2e;

// Gives the base64 text of 32 equal bytes, so different fills give different keys.
std::string key_text(std::uint8_t fill) { return lib::to_base64(std::vector<std::uint8_t>(32, fill)); }

const std::string K1 = key_text(1), K2 = key_text(2), K3 = key_text(3);

// Returns one "key":{...} member without outer braces, so tests can join several with commas and
// even repeat a key.
std::string account(std::string_view key, std::string_view scopes) {
  return "\"" + std::string(key) + "\":{\"device\":\"d\",\"secret\":\"" + K1 + "\",\"scopes\":" + std::string(scopes) +
         "}";
}

TEST(Keyring, WrittenBytesAndBothOrders) {
  // Versions are inserted as 10, 2, 9 to show the two orders: the keyring writes them as numbers,
  // 2, 9, 10, and the export as text, "10", "2", "9".
  Keyring k;
  Account& a = k.accounts["https://b.example|z@x.ru"];
  a.device = "d2";
  a.secret = KeyText(K1);
  a.scopes["org:b"][10] = KeyText(K3);
  a.scopes["org:b"][2] = KeyText(K1);
  a.scopes["org:b"][9] = KeyText(K2);
  a.scopes["org:B"][1] = KeyText(K2);  // upper case sorts first byte-wise
  k.accounts["https://a.example|y@x.ru"] = Account{"d1", KeyText(K2), {}};
  const std::string text = keyring_text(k);
  EXPECT_EQ(text, "{\"accounts\":{\"https://a.example|y@x.ru\":{\"device\":\"d1\",\"secret\":\"" + K2 +
                      "\",\"scopes\":{}},\"https://b.example|z@x.ru\":{\"device\":\"d2\",\"secret\":\"" + K1 +
                      "\",\"scopes\":{\"org:B\":{\"1\":\"" + K2 + "\"},\"org:b\":{\"2\":\"" + K1 + "\",\"9\":\"" + K2 +
                      "\",\"10\":\"" + K3 + "\"}}}}}");
  EXPECT_EQ(parse_keyring(text), k);
  EXPECT_EQ(export_text(a.scopes), "{\"scopes\":{\"org:B\":{\"1\":\"" + K2 + "\"},\"org:b\":{\"10\":\"" + K3 +
                                       "\",\"2\":\"" + K1 + "\",\"9\":\"" + K2 + "\"}},\"v\":1}");
  EXPECT_EQ(parse_export(export_text(a.scopes)), a.scopes);
}

TEST(Keyring, ReadingRules) {
  // a repeated account, scope or version keeps the last value; unknown keys are ignored
  auto k = parse_keyring("{\"x\":[1],\"accounts\":{" + account("a", "{\"s\":{}}") + "," +
                         account("a", "{\"t\":{}}") + "}}");
  ASSERT_TRUE(k);
  // The later account replaces the earlier one whole; the scopes "s" and "t" are not merged.
  EXPECT_EQ(k->accounts.at("a").scopes.size(), 1u);
  EXPECT_TRUE(k->accounts.at("a").scopes.contains("t"));
  // The second "s" discards the first with both its entries, and inside it the later value of "2",
  // K1, wins.
  auto versions = parse_keyring("{\"accounts\":{" + account("a", "{\"s\":{\"1\":\"" + K1 + "\",\"01\":\"" + K2 +
                                                                   "\"},\"s\":{\"2\":\"" + K3 + "\",\"2\":\"" + K1 +
                                                                   "\"}}") + "}}");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->accounts.at("a").scopes.at("s"), (Versions{{2, KeyText(K1)}}));
  // "01" reads as version 1, so it repeats "1" and its K2 is kept.
  auto same_scope = parse_keyring("{\"accounts\":{" + account("a", "{\"s\":{\"1\":\"" + K1 + "\",\"01\":\"" + K2 + "\"}}") + "}}");
  EXPECT_EQ(same_scope->accounts.at("a").scopes.at("s"), (Versions{{1, KeyText(K2)}}));

  EXPECT_EQ(parse_keyring("{}"), Keyring{});
  // Scopes may be absent, and a secret as short as "s" is accepted: reading does not check that it
  // is a key.
  auto no_scopes = parse_keyring("{\"accounts\":{\"a\":{\"device\":\"d\",\"secret\":\"s\",\"v\":2}}}");
  ASSERT_TRUE(no_scopes);
  EXPECT_TRUE(no_scopes->accounts.at("a").scopes.empty());

  // Repeating a fixed field is refused, unlike repeating an account, scope or version. Versions
  // must be digits, above 0 and below 1000000000; 4294967296 is 2^32, which would wrap to 0 in 32
  // bits.
  const std::string unreadable[] = {
      "{\"accounts\":{},\"accounts\":{}}",
      "{\"accounts\":{\"a\":{\"device\":\"d\",\"device\":\"d\",\"secret\":\"s\"}}}",
      "{\"accounts\":{\"a\":{\"device\":\"d\",\"secret\":\"s\",\"secret\":\"s\"}}}",
      "{\"accounts\":{\"a\":{\"device\":\"d\",\"secret\":\"s\",\"scopes\":{},\"scopes\":{}}}}",
      "{\"accounts\":{\"a\":{\"device\":\"d\"}}}",  // no secret
      "{\"accounts\":{\"a\":{\"secret\":\"s\"}}}",  // no device
      "{\"accounts\":{" + account("a", "{\"s\":{\"x\":\"" + K1 + "\"}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":{\"\":\"" + K1 + "\"}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":{\"0\":\"" + K1 + "\"}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":{\"1000000000\":\"" + K1 + "\"}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":{\"4294967296\":\"" + K1 + "\"}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":{\"-1\":\"" + K1 + "\"}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":{\"1\":7}}") + "}}",
      "{\"accounts\":{" + account("a", "{\"s\":[]}") + "}}",
      "{\"accounts\":[]}",
      "[]",
      "{} x",
      "{\"accounts\":{}",
  };
  for (const auto& text : unreadable) EXPECT_FALSE(parse_keyring(text)) << text;
}

TEST(Keyring, ExportForm) {
  // The "v" number is not checked, so 2 is read like 1. Unlike a keyring, an export without
  // "scopes" is refused.
  EXPECT_EQ(parse_export("{\"v\":2,\"x\":null,\"scopes\":{\"s\":{\"1\":\"" + K1 + "\"}}}"),
            (Scopes{{"s", {{1, KeyText(K1)}}}}));
  const std::string refused[] = {
      "", "{}", "{\"v\":1}", "[]", "{\"scopes\":[]}", "{\"scopes\":{},\"scopes\":{}}",
      "{\"scopes\":{\"s\":{\"1\":1}}}", "{\"scopes\":{\"s\":{\"a\":\"x\"}}}",
      "{\"scopes\":{\"s\":{\"1000000000\":\"x\"}}}", "{\"scopes\":{\"s\":{\"0\":\"x\"}}}",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_export(text)) << text;
}

TEST(Keyring, AccountKeyLowerCasesOnlyTheEmail) {
  // Lower-casing covers Cyrillic letters too, while the server part keeps its case.
  Saved s;
  s.server = "https://Cloud.Example";
  s.email = "Ivan.PETROV@Почта.РФ";
  EXPECT_EQ(account_key_of(s), "https://Cloud.Example|ivan.petrov@почта.рф");
}

TEST(Keyring, DeviceIds) {
  std::array<std::uint8_t, 16> bytes{};
  // Bytes f0 to ff show which bits are overwritten: byte 6 turns from f6 into 46 (version 4) and
  // byte 8 from f8 into b8 (variant).
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xf0 + i % 16);
  EXPECT_EQ(uuid_from_bytes(bytes), "f0f1f2f3-f4f5-46f7-b8f9-fafbfcfdfeff");
  bytes.fill(0);
  EXPECT_EQ(uuid_from_bytes(bytes), "00000000-0000-4000-8000-000000000000");
  // Random ids can be checked by shape alone: the dashes, the version digit at 14 and the variant
  // digit at 19.
  for (int i = 0; i < 20; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace vendrix_client::e2e
