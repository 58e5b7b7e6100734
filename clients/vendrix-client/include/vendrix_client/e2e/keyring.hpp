// The key file: for every account that used end-to-end encryption here, the device
// identity and every space key obtained, by canonical scope and version.
//
//   {"accounts":{"<server>|<e-mail>":{"device":"<uuid>","secret":"<b64>",
//                                      "scopes":{"<scope>":{"<version>":"<b64 key>"}}}}}
//
// Written compact, account keys and scope names in byte order, versions numerically. On
// reading, unknown keys are ignored, a repeated field name makes the text unreadable,
// and a repeated account, scope or version keeps the last value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vendrix_client::e2e {

// The versions a sealed item can name; no other version enters the keyring.
inline constexpr std::uint32_t kMaxVersion = 999'999'999;
constexpr bool valid_version(std::uint64_t v) { return v >= 1 && v <= kMaxVersion; }

// A key (or device secret) as its Base64 text; the bytes are zeroed when it goes.
class KeyText {
 public:
  KeyText() = default;
  explicit KeyText(std::string text) : text_(std::move(text)) {}
  KeyText(const KeyText&) = default;
  KeyText(KeyText&&) = default;
  KeyText& operator=(const KeyText&) = default;
  KeyText& operator=(KeyText&&) = default;
  ~KeyText();

  const std::string& str() const { return text_; }
  bool operator==(const KeyText&) const = default;

 private:
  std::string text_;
};

using Versions = std::map<std::uint32_t, KeyText>;  // version → the space key
using Scopes = std::map<std::string, Versions>;     // canonical scope → versions

// One account's entry: this device's identity and the keys it holds.
struct Account {
  std::string device;  // UUID v4
  KeyText secret;      // the X25519 device secret
  Scopes scopes;

  bool operator==(const Account&) const = default;
};

struct Keyring {
  std::map<std::string, Account> accounts;

  bool operator==(const Keyring&) const = default;
};

// None when the text is not a readable keyring. Blank texts are not passed here.
std::optional<Keyring> parse_keyring(std::string_view text);
std::string keyring_text(const Keyring& keyring);

// The export form of one account's scopes: {"scopes":{…},"v":1}, versions in text
// order ("10" before "2"), so the same keys always give the same bytes.
std::string export_text(const Scopes& scopes);
// Only `scopes` is read (required); none when the text is not the export form or names
// a version outside 1..kMaxVersion.
std::optional<Scopes> parse_export(std::string_view text);

// Overwrites the text's bytes with zeros (key file texts, export texts).
void wipe(std::string& text);

}  // namespace vendrix_client::e2e
