/*
 * Settles a sync conflict by putting one side's data over the other's, and re-encrypts the
 * server's copy under a new passphrase. Each operation fetches the vault's copy afresh and, when
 * there is one, decrypts it before writing anything, so a passphrase that does not open it changes
 * neither side. Two guards catch writes made meanwhile: the local change count when the database
 * is replaced, and the base version sent with an upload, whose 409 reply becomes an error.
 */
#include "cloud/resolve.hpp"

#include "db/backup.hpp"
#include "db/image.hpp"
#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"
#include "util/unicode.hpp"

namespace dumvel::cloud {

namespace {

Said<std::int64_t> changes_now(db::Database& db) {
  auto state = db.read([](db::Connection& c) { return repository::sync_state::get(c); });
  if (!state) return std::unexpected(state.error().display());
  return state->local_changes;
}

// A local write that lands after the count is no error: with 3 changes counted and 4 found at the
// swap, pull leaves the database alone and returns a conflict outcome for the user to answer
// again.
Said<SyncOutcome> take_remote(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase) {
  // The count the replacement must still find: writes from here on are not overwritten.
  auto counted = changes_now(db);
  if (!counted) return std::unexpected(counted.error());
  auto fetched = fetch(client);
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched) return std::unexpected(std::string("на сервере больше нет копии — синхронизируйте ещё раз"));
  auto image = decrypt((*fetched)->blob, passphrase);
  if (!image) return std::unexpected(image.error());
  return pull(db, Account::of(client), passphrase, **fetched, *image, *counted);
}

// remote_version goes out as the upload's base, not the version fetched here. If the user decided
// on version 7 and the vault has moved to 8, the service sees base 7 and can answer 409, which
// comes back as an error.
Said<SyncOutcome> keep_local(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                             std::int64_t remote_version) {
  auto fetched = fetch(client);
  if (!fetched) return std::unexpected(fetched.error());
  // An empty vault is filled as by a first upload.
  if (!*fetched) return push(db, client, passphrase, 0);
  // Opened first: a mistyped passphrase must not re-seal the vault beyond the other
  // computers' reach.
  if (auto opened = decrypt((*fetched)->blob, passphrase); !opened) return std::unexpected(opened.error());
  // The upload replaces this copy on the server, so it is saved first, and a failed save ends the
  // call with nothing sent.
  auto copy = save_server_copy(db.path(), **fetched);
  if (!copy) return std::unexpected(copy.error());
  auto version = upload(db, client, passphrase, remote_version);
  if (!version) return std::unexpected(version.error());
  SyncOutcome out;
  out.kind = SyncOutcome::Kind::pushed;
  out.version = *version;
  out.server_copy_path = util::unicode::replace_invalid(copy->string());
  return out;
}

}  // namespace

Said<ConflictChoice> read_choice(const framework::Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected `keepLocal` or `takeRemote`");
  }
  if (name == "keepLocal") return ConflictChoice::keep_local;
  if (name == "takeRemote") return ConflictChoice::take_remote;
  return std::unexpected("unknown variant `" + name + "`, expected `keepLocal` or `takeRemote`");
}

Said<SyncOutcome> resolve_conflict(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                                   ConflictChoice choice, std::int64_t remote_version) {
  // remote_version plays no part here: whatever copy the vault holds now is taken.
  if (choice == ConflictChoice::take_remote) return take_remote(db, client, passphrase);
  return keep_local(db, client, passphrase, remote_version);
}

Said<std::int64_t> change_passphrase(db::Database& db, const vendrix_client::Client& client,
                                     std::string_view old_passphrase, std::string_view new_passphrase) {
  if (auto ok = db::backup::check_new_password(new_passphrase); !ok) return std::unexpected(ok.error().display());
  const Account account = Account::of(client);
  auto fetched = fetch(client);
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched)
    return std::unexpected(std::string("на сервере ещё нет копии — новый пароль начнёт действовать с первой синхронизации"));
  const std::int64_t base = (*fetched)->version;
  auto image = decrypt((*fetched)->blob, old_passphrase);
  if (!image) return std::unexpected(image.error());
  auto portable = db::portable(*image);
  if (!portable) return std::unexpected(portable.error().display());
  auto sealed = db::backup::pack(*portable, new_passphrase);
  if (!sealed) return std::unexpected(sealed.error().display());
  const std::string resealed = copy_digest((*fetched)->blob);
  auto pushed =
      put_copy(client, VaultBody::of(*sealed, base), "копию на сервере только что изменили — попробуйте ещё раз");
  if (!pushed) return std::unexpected(pushed.error());
  // This computer follows only when it held exactly the copy that was re-sealed.
  auto followed = db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    auto row = repository::cloud_account::get(c);
    if (!row) return std::unexpected(row.error());
    // An empty return is success with nothing written. With base 5 stored anew as 6, a row at 5
    // moves to 6, while a row at 4 stays and the next sync still has to judge version 6. The local
    // change count is left alone, since those changes are not in the re-sealed copy.
    if (row->last_synced_version != base) return {};
    // An empty digest means it is unknown, and the version alone decides.
    if (!row->last_synced_digest.empty() && row->last_synced_digest != resealed) return {};
    if (auto r = repository::cloud_account::set_synced(c, pushed->version, pushed->digest, db::rfc3339_utc_now()); !r)
      return r;
    return repository::cloud_account::set_account(c, account.server, account.email);
  });
  if (!followed) return std::unexpected(followed.error().display());
  return pushed->version;
}

}  // namespace dumvel::cloud
