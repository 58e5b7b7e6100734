// The recordings key list: standard Base64 keys joined by ",", newest first, at most three,
// kept in one key store entry. Readers never fail on its content: damaged pieces are
// skipped and disappear at the next learn.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account_plugin/keychain.hpp"
#include "vendrix_e2e/secret.hpp"

namespace dumvel::phone_records::keys {

using vendrix_e2e::Secret;
using KeyList = std::vector<Secret>;

inline constexpr std::size_t kKept = 3;

// Each piece between commas trimmed and decoded strictly; 32-byte pieces kept in order.
KeyList read_list(std::string_view text);
std::string list_text(std::span<const Secret> keys);
// Drops every key with the new key's id, puts the new key first, keeps the first three.
void remember(KeyList& keys, Secret key);

using account_plugin::Keychain;

// The stored list; a store without text is an empty list.
std::expected<KeyList, std::string> load(Keychain& store);
// Derives the key of the passphrase for the account, remembers it first in the stored
// list and returns it; nothing is written when the derivation or the read fails.
std::expected<Secret, std::string> learn(Keychain& store, std::string_view passphrase, std::string_view account_id);

// The key file of a computer whose credential store cannot be used: the list text alone,
// owner-only, in an owner-only folder, replaced atomically.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  std::expected<std::optional<std::string>, std::string> get() override;
  std::expected<void, std::string> set(std::string_view text) override;
  std::expected<void, std::string> remove() override;

 private:
  std::filesystem::path path_;
};

}  // namespace dumvel::phone_records::keys
