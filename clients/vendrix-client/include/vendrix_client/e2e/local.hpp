// The keyring's operations on this computer: the account's entry and identity,
// remembering and looking up keys, export and import. The client's own operations
// (Client::e2e_key, e2e_export, e2e_import, …) pass in how to name the signed-in account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vendrix_client/e2e/keys.hpp"
#include "vendrix_client/store.hpp"
#include "vendrix_e2e/secret.hpp"

namespace vendrix_client::e2e {

// server + "|" + e-mail lower-cased by the Unicode default mapping; the server as stored.
std::string account_key_of(const Saved& saved);

// Names the signed-in account (its account key), or fails with `not_signed_in`.
using AccountKey = std::function<std::expected<std::string, Error>()>;

// This device's identity under one account, fixed once per key sync.
struct Identity {
  std::string account;  // the account key
  std::string device;
  vendrix_e2e::Secret secret;
};

// With the keyring lock held: the entry of `account`, made (new device secret and id)
// and written when `keyring` has none.
std::expected<Account, Error> account_entry(const Keys& keys, Keyring& keyring, const std::string& account);

// With the keyring lock held: the identity of `account` (its entry made when missing),
// with the device secret decoded.
std::expected<Identity, Error> identity(const Keys& keys, const std::string& account);

// With the keyring lock held: files `key` under (scope, version) in the identity's
// account, reading the file afresh. A held version keeps its key, and a version outside
// 1..kMaxVersion is not stored; then nothing is written. A missing entry is made from
// the identity, never without one.
std::expected<void, Error> remember(const Keys& keys, const Identity& who, std::string_view scope,
                                    std::uint32_t version, vendrix_e2e::KeyView key);

struct HeldKey {
  std::uint32_t version;
  vendrix_e2e::Secret key;
};

// The key of `version`, or of the highest version held when none is given; none when
// the account, the scope or the version is not held. Reads without the keyring lock.
std::expected<std::optional<HeldKey>, Error> find_key(const Keys& keys, const AccountKey& account,
                                                      std::string_view scope, std::optional<std::uint32_t> version);

// Every version held for `scope`, ascending; reads without the keyring lock.
std::expected<Versions, Error> held_versions(const Keys& keys, const std::string& account, std::string_view scope);

// The account's scopes in the export form; an account without an entry exports none.
std::expected<std::string, Error> export_keys(const Keys& keys, const AccountKey& account);

// Imports an export text under the keyring lock: every key is decoded before anything is
// written, and held versions keep their keys. The count of versions not held before.
std::expected<std::size_t, Error> import_keys(const Keys& keys, const AccountKey& account, std::string_view text);

// Device ids: UUID version 4 text of 16 bytes (version and variant bits set).
std::string uuid_from_bytes(std::span<const std::uint8_t, 16> bytes);
std::string uuid_v4();

}  // namespace vendrix_client::e2e
