/*
 * Works on the keys held for an account: creating its device entry, adding keys, finding,
 * exporting and importing them. Changes follow one pattern: read the keyring from the store, alter
 * that private copy, write it back whole. find_key alone uses the shared copy from current. Keys
 * are kept as base64 text and decoded only when needed, and a version already held is never
 * replaced.
 */
#include "vendrix_client/e2e/local.hpp"

#include <mutex>

#include "util/unicode.hpp"
#include "vendrix_client/e2e/errors.hpp"
#include "vendrix_e2e/keys.hpp"

namespace vendrix_client::e2e {
namespace {

namespace lib = vendrix_e2e;

std::expected<lib::Secret, Error> decode(const KeyText& text) {
  auto key = lib::key_from_b64(text.str());
  if (!key) return std::unexpected(e2e_err(key.error()));
  return std::move(*key);
}

}  // namespace

std::string account_key_of(const Saved& saved) {
  // The e-mail is lower-cased, so signing in with different capitals leads to the same entry; the
  // server is taken as saved.
  return saved.server + "|" + dumvel::util::unicode::to_lower(saved.email);
}

std::expected<Account, Error> account_entry(const Keys& keys, Keyring& keyring, const std::string& account) {
  // An existing entry is returned without a write, so the device id and secret stay the same from
  // call to call.
  if (auto found = keyring.accounts.find(account); found != keyring.accounts.end()) return found->second;
  const lib::Secret secret = lib::new_device_secret();
  Account entry{uuid_v4(), KeyText(lib::key_to_b64(secret.key())), {}};
  // Put into the caller's keyring too, so that a later write of it keeps the new entry. It is
  // saved before it is returned; on a failed save the caller gets the error and no identity.
  keyring.accounts[account] = entry;
  if (auto written = keys.write(keyring); !written) return std::unexpected(written.error());
  return entry;
}

std::expected<Identity, Error> identity(const Keys& keys, const std::string& account) {
  auto keyring = keys.read();
  if (!keyring) return std::unexpected(keyring.error());
  auto entry = account_entry(keys, *keyring, account);
  if (!entry) return std::unexpected(entry.error());
  auto secret = decode(entry->secret);
  if (!secret) return std::unexpected(secret.error());
  return Identity{account, entry->device, std::move(*secret)};
}

std::expected<void, Error> remember(const Keys& keys, const Identity& who, std::string_view scope,
                                    std::uint32_t version, lib::KeyView key) {
  // An invalid version is skipped and reported as success.
  if (!valid_version(version)) return {};
  auto keyring = keys.read();
  if (!keyring) return std::unexpected(keyring.error());
  auto [entry, made] = keyring->accounts.try_emplace(who.account);
  // A missing entry is rebuilt from the identity in use instead of drawing a new secret, so the
  // device remains the one it was.
  if (made) entry->second = Account{who.device, KeyText(lib::key_to_b64(who.secret.key())), {}};
  Versions& versions = entry->second.scopes[std::string(scope)];
  // The first key stored for a version wins, and nothing is written.
  if (versions.contains(version)) return {};
  versions.emplace(version, KeyText(lib::key_to_b64(key)));
  return keys.write(*keyring);
}

std::expected<Versions, Error> held_versions(const Keys& keys, const std::string& account, std::string_view scope) {
  auto keyring = keys.read();
  if (!keyring) return std::unexpected(keyring.error());
  auto entry = keyring->accounts.find(account);
  if (entry == keyring->accounts.end()) return Versions{};
  auto found = entry->second.scopes.find(std::string(scope));
  if (found == entry->second.scopes.end()) return Versions{};
  // The keyring is this call's own copy, so its versions can be moved out.
  return std::move(found->second);
}

std::expected<std::optional<HeldKey>, Error> find_key(const Keys& keys, const AccountKey& account,
                                                      std::string_view scope, std::optional<std::uint32_t> version) {
  auto keyring = keys.current();
  if (!keyring) return std::unexpected(keyring.error());
  auto who = account();
  if (!who) return std::unexpected(who.error());
  auto entry = (*keyring)->accounts.find(*who);
  if (entry == (*keyring)->accounts.end()) return std::nullopt;
  auto found = entry->second.scopes.find(std::string(scope));
  // An empty scope can exist, for example after an import that listed it without versions;
  // std::prev below needs at least one element.
  if (found == entry->second.scopes.end() || found->second.empty()) return std::nullopt;
  const Versions& versions = found->second;
  // Without a version the highest one is taken. Holding 1, 2 and 5, no version gives 5, while
  // asking for 3 gives nullopt.
  auto held = version ? versions.find(*version) : std::prev(versions.end());
  if (held == versions.end()) return std::nullopt;
  auto key = decode(held->second);
  if (!key) return std::unexpected(key.error());
  return HeldKey{held->first, std::move(*key)};
}

std::expected<std::string, Error> export_keys(const Keys& keys, const AccountKey& account) {
  auto keyring = keys.read();
  if (!keyring) return std::unexpected(keyring.error());
  auto who = account();
  if (!who) return std::unexpected(who.error());
  auto entry = keyring->accounts.find(*who);
  // An account without an entry exports as empty scopes; unlike import, export creates nothing.
  return export_text(entry == keyring->accounts.end() ? Scopes{} : entry->second.scopes);
}

std::expected<std::size_t, Error> import_keys(const Keys& keys, const AccountKey& account, std::string_view text) {
  auto imported = parse_export(text);
  if (!imported) return std::unexpected(import_unreadable());
  // Held from the read to the write, so that another holder of this lock cannot change the keyring
  // in between and have its change overwritten.
  std::lock_guard lock(keys.lock());
  auto keyring = keys.read();
  if (!keyring) return std::unexpected(keyring.error());
  auto who = account();
  if (!who) return std::unexpected(who.error());
  // Makes sure the entry exists with a device and secret before accounts[*who] is used below,
  // which would otherwise create a blank one.
  if (auto entry = account_entry(keys, *keyring, *who); !entry) return std::unexpected(entry.error());
  // Every key is decoded before the first is added, so one bad key refuses the whole import and
  // none of it is stored.
  for (const auto& [scope, versions] : *imported)
    for (const auto& [version, key] : versions)
      if (auto decoded = decode(key); !decoded) return std::unexpected(decoded.error());
  std::size_t added = 0;
  Scopes& held = keyring->accounts[*who].scopes;
  for (const auto& [scope, versions] : *imported) {
    Versions& into = held[scope];
    // emplace leaves a held version alone and reports whether it inserted. With 1 and 2 held and 2
    // and 3 imported, added is 1.
    for (const auto& [version, key] : versions) added += into.emplace(version, key).second ? 1 : 0;
  }
  if (auto written = keys.write(*keyring); !written) return std::unexpected(written.error());
  return added;
}

std::string uuid_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    std::uint8_t b = bytes[i];
    // Puts the version number 4 into the high half of byte 6: 0xff becomes 0x4f.
    if (i == 6) b = (b & 0x0f) | 0x40;
    // Sets the two top bits of byte 8 to the standard variant, binary 10: 0xff becomes 0xbf.
    if (i == 8) b = (b & 0x3f) | 0x80;
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string uuid_v4() {
  // The secret generator serves as the source of random bytes; the first 16 are used and six of
  // their bits are then fixed.
  const lib::Secret drawn = lib::new_device_secret();
  return uuid_from_bytes(std::span<const std::uint8_t, 16>(drawn.data(), 16));
}

}  // namespace vendrix_client::e2e
