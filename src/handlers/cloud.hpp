// The front end's entry to cloud synchronisation: the account view and the five commands.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "cloud/resolve.hpp"
#include "cloud/vault.hpp"
#include "db/database.hpp"
#include "framework/app.hpp"
#include "framework/arg_read.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::handlers::cloud {

using dumvel::cloud::ConflictChoice;
using dumvel::cloud::SyncOutcome;

// What the front end sees of the account: a snapshot put together by view for each answer, not a
// stored record. Its members are filled by position there, so their order here must match that
// list.
struct CloudAccountView {
  std::string server_url;
  std::string email;
  bool connected = false;
  std::int64_t last_synced_version = 0;
  std::string last_synced_at;
  framework::Json to_json() const;
};

// Sits in the view's own namespace so that argument-dependent lookup finds it; it hands over to
// the member function, which holds the key names.
inline void to_json(framework::Json& j, const CloudAccountView& v) { j = v.to_json(); }

std::expected<CloudAccountView, std::string> view(db::Database& db, const vendrix_client::Client& client);

std::expected<CloudAccountView, std::string> get_cloud_account(db::Database& db, const vendrix_client::Client& client);
// To be called after both a sign-in and a sign-out: it takes no flag and reads the direction from
// the client's status. It needs the app because it starts or stops live sync.
std::expected<CloudAccountView, std::string> cloud_session_changed(framework::App& app, db::Database& db,
                                                                   const vendrix_client::Client& client);
std::expected<SyncOutcome, std::string> cloud_sync_now(db::Database& db, const vendrix_client::Client& client,
                                                       const std::string& passphrase);
// The choice arrives already read through the ArgReader below, and remote_version is passed down
// with it unchanged.
std::expected<SyncOutcome, std::string> cloud_resolve_sync_conflict(db::Database& db,
                                                                    const vendrix_client::Client& client,
                                                                    const std::string& passphrase,
                                                                    ConflictChoice choice, std::int64_t remote_version);
// Both passphrases are plain strings, so the order, old before new, is the caller's to keep.
std::expected<std::int64_t, std::string> cloud_change_passphrase(db::Database& db, const vendrix_client::Client& client,
                                                                 const std::string& old_passphrase,
                                                                 const std::string& new_passphrase);

}  // namespace dumvel::handlers::cloud

namespace framework {
// This specialisation must be visible before anything uses ArgReader for this type, or the program
// is ill-formed. An unreadable value comes back as read_choice's error text.
template <>
struct ArgReader<dumvel::cloud::ConflictChoice> {
  static std::expected<dumvel::cloud::ConflictChoice, std::string> read(const Json& v) {
    return dumvel::cloud::read_choice(v);
  }
};
}  // namespace framework
