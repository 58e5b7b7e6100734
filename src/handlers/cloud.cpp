/*
 * Joins the cloud client's session with the sync marks kept in the database and passes the sync
 * commands on to the cloud module. A session change is the one command with steps of its own: it
 * clears marks that no longer fit, starts or stops live sync, and then answers a freshly read
 * view. The other commands hand their arguments down unchanged and return what comes back.
 */
#include "handlers/cloud.hpp"

#include "cloud/live.hpp"
#include "repository/cloud_account.hpp"

namespace dumvel::handlers::cloud {

framework::Json CloudAccountView::to_json() const {
  framework::Json out = framework::Json::object();
  out["serverUrl"] = server_url;
  out["email"] = email;
  out["connected"] = connected;
  out["lastSyncedVersion"] = last_synced_version;
  out["lastSyncedAt"] = last_synced_at;
  return out;
}

// The server, email and signed-in flag come from the client's session; only the two sync marks
// come from the stored row. A failed read of that row fails the whole view, even though the
// session part is already known.
std::expected<CloudAccountView, std::string> view(db::Database& db, const vendrix_client::Client& client) {
  auto status = client.status();
  auto row = db.read([](db::Connection& c) { return repository::cloud_account::get(c); });
  if (!row) return std::unexpected(row.error().display());
  return CloudAccountView{status.server, status.email, status.signed_in, row->last_synced_version, row->last_synced_at};
}

std::expected<CloudAccountView, std::string> get_cloud_account(db::Database& db, const vendrix_client::Client& client) {
  return view(db, client);
}

std::expected<CloudAccountView, std::string> cloud_session_changed(framework::App& app, db::Database& db,
                                                                   const vendrix_client::Client& client) {
  if (client.status().signed_in) {
    // Marks of another account would meet this account's vault: they go.
    auto row = db.read([](db::Connection& c) { return repository::cloud_account::get(c); });
    if (!row) return std::unexpected(row.error().display());
    const auto account = dumvel::cloud::Account::of(client);
    // A row with both fields empty belongs to no account, so there is nothing to clear. A row of
    // server s1 and email a, met by an account of s1 and b, gives true; met by s1 and a it gives
    // false, and the marks stay. The comparison is exact, letter case included.
    const bool other = !(row->server_url.empty() && row->email.empty()) &&
                       (row->server_url != account.server || row->email != account.email);
    if (other) {
      auto cleared = db.write([](db::Connection& c) { return repository::cloud_account::clear(c); });
      if (!cleared) return std::unexpected(cleared.error().display());
    }
    // Live sync starts only after a needed clearing has succeeded: a failed read or clear returns
    // earlier, so it is never started here over another account's marks.
    dumvel::cloud::live::start(app);
  } else {
    // Signing out stops live sync before the row is cleared. If the clearing then fails, the error
    // is answered but the stop has already been asked for.
    dumvel::cloud::live::stop(app);
    auto cleared = db.write([](db::Connection& c) { return repository::cloud_account::clear(c); });
    if (!cleared) return std::unexpected(cleared.error().display());
  }
  return view(db, client);
}

std::expected<SyncOutcome, std::string> cloud_sync_now(db::Database& db, const vendrix_client::Client& client,
                                                       const std::string& passphrase) {
  return dumvel::cloud::sync_now(db, client, passphrase);
}

std::expected<SyncOutcome, std::string> cloud_resolve_sync_conflict(db::Database& db,
                                                                    const vendrix_client::Client& client,
                                                                    const std::string& passphrase,
                                                                    ConflictChoice choice, std::int64_t remote_version) {
  return dumvel::cloud::resolve_conflict(db, client, passphrase, choice, remote_version);
}

std::expected<std::int64_t, std::string> cloud_change_passphrase(db::Database& db, const vendrix_client::Client& client,
                                                                 const std::string& old_passphrase,
                                                                 const std::string& new_passphrase) {
  return dumvel::cloud::change_passphrase(db, client, old_passphrase, new_passphrase);
}

}  // namespace dumvel::handlers::cloud
