// The texts the service client keeps across runs: one credential entry each, with a file
// of its own for when the credential store refuses.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vendrix_client/store.hpp"

namespace account_plugin {

using TextResult = std::expected<std::optional<std::string>, std::string>;
using DoneResult = std::expected<void, std::string>;

// One credential entry holding one text.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored text, nothing when there is no entry, or an error text.
  virtual TextResult get() = 0;
  // Creates the entry or replaces its text.
  virtual DoneResult set(std::string_view text) = 0;
  // A missing entry counts as deleted.
  virtual DoneResult remove() = 0;
};

// The process's credential store, as the program hands it to the plugin at registration.
class Keychains {
 public:
  virtual ~Keychains() = default;
  // Whether the store answers at all; asked once, at setup.
  virtual bool reachable() = 0;
  // The entry (service, account), or nothing when the store refuses the names.
  virtual std::unique_ptr<Keychain> entry(const std::string& service, const std::string& account) = 0;
};

// A credential entry first, a private file beside the program's data when the entry is
// absent, refuses or fails.
class KeychainStore final : public vendrix_client::SecretStore {
 public:
  KeychainStore(std::filesystem::path file, std::unique_ptr<Keychain> keychain)
      : file_(std::move(file)), keychain_(std::move(keychain)) {}

  std::expected<std::optional<std::string>, std::string> load() override;
  std::expected<void, std::string> save(std::optional<std::string_view> text) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::expected<void, std::string> write_file(std::string_view text) const;
  std::expected<void, std::string> remove_file() const;

  std::filesystem::path file_;
  std::unique_ptr<Keychain> keychain_;
};

// A credential entry alone; its errors pass through.
class StrictStore final : public vendrix_client::SecretStore {
 public:
  explicit StrictStore(std::unique_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
  std::expected<std::optional<std::string>, std::string> load() override { return keychain_->get(); }
  std::expected<void, std::string> save(std::optional<std::string_view> text) override {
    return text ? keychain_->set(*text) : keychain_->remove();
  }

 private:
  std::unique_ptr<Keychain> keychain_;
};

}  // namespace account_plugin
