// One credential-store entry: the database key, the service session and the
// recordings keys all live behind this interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using Bytes = std::vector<std::uint8_t>;

// A store error: the store is absent, locked, or failed. Never means "no entry".
struct KeychainError {
  std::string message;
};

// A store of named secrets under one service name. `get` answers nullopt only when a
// reachable, unlocked store said it holds no such entry.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<std::optional<Bytes>, KeychainError> get(const std::string& service,
                                                                 const std::string& account) = 0;
  virtual std::expected<void, KeychainError> set(const std::string& service, const std::string& account,
                                                 const Bytes& secret) = 0;
  virtual std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) = 0;
  // Whether the store answers at all (the system store: a Secret Service on the bus).
  virtual std::expected<void, KeychainError> probe() { return {}; }
  // Which store this is, in words a user can act on (Russian).
  virtual std::string describe() const { return "хранилище учётных данных"; }
};

// One entry of a store: the Keychain of the design (get, set, delete).
class Keychain {
 public:
  Keychain(std::shared_ptr<CredentialStore> store, std::string service, std::string account);
  std::expected<std::optional<Bytes>, KeychainError> get() const;
  std::expected<void, KeychainError> set(const Bytes& secret) const;
  std::expected<void, KeychainError> remove() const;
  // Text adaptors for entries that hold UTF-8 text (sessions, JSON documents).
  std::expected<std::optional<std::string>, KeychainError> get_text() const;
  std::expected<void, KeychainError> set_text(const std::string& text) const;

 private:
  std::shared_ptr<CredentialStore> store_;
  std::string service_;
  std::string account_;
};

// The stores. `system` is Secret Service (an answer that takes longer than `timeout`, such
// as an unlock prompt nobody answers, is an error, and so is every call while such a call
// has not ended yet); `file` keeps one 0600 file per entry
// under `dir` (<dir>/<service>/<account>, names percent-encoded); `memory` lives as long as
// the returned store.
inline constexpr std::chrono::milliseconds kSystemStoreTimeout = std::chrono::seconds(30);
std::shared_ptr<CredentialStore> system_store(std::chrono::milliseconds timeout = kSystemStoreTimeout);
std::shared_ptr<CredentialStore> file_store(std::string dir);
std::shared_ptr<CredentialStore> memory_store();

// Chooses a store from a DUMVEL_CREDENTIALS value: "memory", "file:<dir>" or "system" (with
// `system_timeout`).
std::expected<std::shared_ptr<CredentialStore>, std::string> store_from_setting(
    const std::string& setting, std::chrono::milliseconds system_timeout = kSystemStoreTimeout);

}  // namespace platform
