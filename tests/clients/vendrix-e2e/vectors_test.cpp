// Cross-checks with the independent implementation in tests/fixtures/e2e/vectors.py:
// python_made.json was made there and must open and match here; cpp_made.json was made
// here and opened there ("vectors.py check"). To make a fresh cpp_made.json, run this
// suite with VENDRIX_E2E_VECTORS_OUT set to a path and check that file with the script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_bytes.hpp"
#include "vendrix_e2e/vendrix_e2e.hpp"

namespace vendrix_e2e {
namespace {

using nlohmann::json;

// The root falls back to the working directory when the variable is unset. A missing file is first
// reported by name; the expectation doesn't stop there, and json::parse then throws on the empty
// input, which fails the test.
json fixture(const char* name) {
  const char* root = std::getenv("DUMVEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/tests/fixtures/e2e/" + name);
  EXPECT_TRUE(in) << name;
  return json::parse(in);
}

// The parsed key is dereferenced without a check, so the fixtures must hold well-formed keys.
Secret key_of(const json& text) { return *key_from_b64(text.get<std::string>()); }

// Runs one fixture through every operation: items are opened, indexes recomputed, wraps undone.
// Seal and wrap output contains random parts and can't be compared as text, so those are checked
// by opening them; the keyed hash and the public key are deterministic and compared directly.
void expect_opens_here(const json& made) {
  // Without the count, a fixture with an empty item list would pass, as the loop would have
  // nothing to check.
  ASSERT_EQ(made["items"].size(), 3u);
  for (const auto& it : made["items"]) {
    const auto sealed = it["sealed"].get<std::string>();
    EXPECT_EQ(version_of(sealed), it["version"].get<std::uint32_t>());
    auto plain = open(key_of(it["key"]).key(), it["scope"].get<std::string>(), it["context"].get<std::string>(), sealed);
    ASSERT_TRUE(plain) << sealed;
    EXPECT_EQ(test::to_hex(*plain), it["plain"].get<std::string>());
  }
  for (const auto& ix : made["indexes"]) {
    EXPECT_EQ(keyed_hash(key_of(ix["key"]).key(), test::hex(ix["data"].get<std::string>())),
              ix["index"].get<std::string>());
  }
  for (const auto& w : made["wraps"]) {
    const Secret secret = key_of(w["device_secret"]);
    EXPECT_EQ(device_public(secret.key()), w["device_public"].get<std::string>());
    // The additional data isn't stored whole but rebuilt from scope, version and device, so a
    // different joining order or separator on either side makes unwrap fail.
    const auto aad = wrap_aad(w["scope"].get<std::string>(), w["version"].get<std::uint32_t>(),
                              w["device"].get<std::string>());
    auto key = unwrap(w["wrapped"].get<std::string>(), secret.key(), aad);
    ASSERT_TRUE(key);
    EXPECT_EQ(key_to_b64(key->key()), w["space_key"].get<std::string>());
  }
}

TEST(IndependentVectors, MadeThereOpenHere) { expect_opens_here(fixture("python_made.json")); }

// The committed items were opened by the script; they must keep opening here.
TEST(IndependentVectors, MadeHereStillOpenHere) { expect_opens_here(fixture("cpp_made.json")); }

// Skipped in ordinary runs. Fresh nonces and ephemeral keys make the items and wraps differ each
// time, so the file isn't rewritten unless a path is given.
TEST(IndependentVectors, WriteFreshOnRequest) {
  const char* out = std::getenv("VENDRIX_E2E_VECTORS_OUT");
  if (out == nullptr) GTEST_SKIP() << "VENDRIX_E2E_VECTORS_OUT not set";
  struct Case {
    const char* scope;
    const char* context;
    std::uint32_t version;
    std::string plain;
  };
  std::string big;
  // Multiplying by 7 modulo 256 reaches every byte value within 256 steps, zero included, so the
  // value isn't valid UTF-8 and can't be treated as a C string.
  for (int i = 0; i < 3000; ++i) big += static_cast<char>(i * 7);
  // The cases take the edges: an empty value, Cyrillic text, and the largest version that reads
  // back together with a context that contains the separator "|".
  const Case cases[] = {{"user:u-2:dumvel", "dumvel.case", 1, ""},
                        {"org:x_9", "dumvel.case", 42, "Заседание 12.03.2025 в 10:00, зал 5"},
                        {"org:Z", "a|b", 999999999, big}};
  json made = {{"items", json::array()}, {"indexes", json::array()}, {"wraps", json::array()}};
  // Each case uses two fills, so no key repeats: 1 and 2, then 3 and 4, then 5 and 6. The device
  // name takes the next number: d3, d5, d7.
  std::uint8_t fill = 1;
  for (const auto& c : cases) {
    const Secret key = test::filled_key(fill++);
    const Secret secret = test::filled_key(fill++);
    const auto plain = test::bytes(c.plain);
    const std::string device = "d" + std::to_string(fill);
    // The plain value is stored as hex because JSON strings must be UTF-8, and dump would throw on
    // the bytes of the third case.
    made["items"].push_back({{"key", key_to_b64(key.key())}, {"scope", c.scope}, {"context", c.context},
                             {"version", c.version}, {"plain", test::to_hex(plain)},
                             {"sealed", seal(key.key(), c.version, c.scope, c.context, plain)}});
    made["indexes"].push_back(
        {{"key", key_to_b64(key.key())}, {"data", test::to_hex(plain)}, {"index", keyed_hash(key.key(), plain)}});
    made["wraps"].push_back({{"space_key", key_to_b64(key.key())}, {"device_secret", key_to_b64(secret.key())},
                             {"device_public", device_public(secret.key())}, {"scope", c.scope},
                             {"version", c.version}, {"device", device},
                             {"wrapped", *wrap(key.key(), device_public(secret.key()),
                                               wrap_aad(c.scope, c.version, device))}});
  }
  std::ofstream(out) << made.dump(1) << "\n";
}

}  // namespace
}  // namespace vendrix_e2e
