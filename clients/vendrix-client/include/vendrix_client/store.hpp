// Where the client keeps its texts outside the process: one optional text per store
// (the session, the single-sign-on offers, the key file), and the session record.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One single-sign-on offer in the store shared by the maker's desktop programs. The
// store's text is a compact JSON array of these, newest first: at most four, one per
// program ("module") and one per account ("server" + "email"), compared byte for byte.
struct SharedOffer {
  std::string server;
  std::string email;
  std::string name;
  std::string module;
  std::string label;
  std::string code;

  static json::Read<SharedOffer> from_json(const json::Value& v);
  json::Value to_json() const;
  bool operator==(const SharedOffer&) const = default;
};

// The stored offers; a failing store or an unreadable text is an empty list.
std::vector<SharedOffer> read_offers(SecretStore& store);
// An empty list saves nothing (the entry goes); a failing save is ignored.
void write_offers(SecretStore& store, const std::vector<SharedOffer>& offers);
// The offer in front, the same program's and the same account's gone, four kept; always writes.
void put_offer(SecretStore& store, SharedOffer offer);
// Keeps the offers `stays` accepts; writes only when that removed any.
template <class Stays>
void drop_offers(SecretStore& store, Stays&& stays) {
  std::vector<SharedOffer> offers = read_offers(store);
  const std::size_t before = offers.size();
  std::erase_if(offers, [&](const SharedOffer& o) { return !stays(o); });
  if (offers.size() != before) write_offers(store, offers);
}

}  // namespace vendrix_client::store

namespace vendrix_client {
using store::MemoryStore;
using store::Saved;
using store::SecretStore;
}  // namespace vendrix_client
