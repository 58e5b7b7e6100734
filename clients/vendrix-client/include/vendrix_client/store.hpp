// Where the client keeps its texts outside the process: one optional text per store
// (the session, the single-sign-on offers, the key file), and the session record.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vendrix_client/json.hpp"

namespace vendrix_client::store {

// A store of one optional text. Implementations are shared between threads.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The text last saved, nothing when none is stored, or an error text.
  virtual std::expected<std::optional<std::string>, std::string> load() = 0;
  // A text replaces what is stored; nothing removes it.
  virtual std::expected<void, std::string> save(std::optional<std::string_view> text) = 0;
};

// A text in memory; never fails.
class MemoryStore final : public SecretStore {
 public:
  MemoryStore() = default;
  explicit MemoryStore(std::optional<std::string> text) : text_(std::move(text)) {}

  std::expected<std::optional<std::string>, std::string> load() override;
  std::expected<void, std::string> save(std::optional<std::string_view> text) override;

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// The session as persisted. Signed in means a non-empty `refresh`.
struct Saved {
  std::string server;
  std::string email;
  std::string name;
  std::string user;
  std::string refresh;

  // The store's session; anything unreadable (or a failing store) is the empty session,
  // and the stored text is left as it is.
  static Saved read(SecretStore& store);
  // Saves the compact record; a failing store is not reported.
  static void write(const Saved& saved, SecretStore& store);

  static json::Read<Saved> from_json(const json::Value& v);
  json::Value to_json() const;
  std::string to_text() const;

  bool operator==(const Saved&) const = default;
};

}  // namespace vendrix_client::store

namespace vendrix_client {
using store::MemoryStore;
using store::Saved;
using store::SecretStore;
}  // namespace vendrix_client
