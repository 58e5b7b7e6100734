#include "cloud/vault.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "db/backup.hpp"
#include "db/image.hpp"
#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"
#include "vendrix_client/files.hpp"
#include "vendrix_e2e/base64.hpp"

namespace dumvel::cloud {

namespace fs = std::filesystem;
using vendrix_client::json::Fields;
using vendrix_client::json::Shape;

namespace {

constexpr const char* kNewerOnServer =
    "на сервере уже есть более новые данные — синхронизируйте ещё раз, чтобы сначала получить их";
// The vault moves the whole database: no whole-exchange limit, only the slow-link rule.
Transfer vault_transfer() {
  return Transfer{std::chrono::milliseconds(0), kLargestVaultReply,
                  fmt::format("копия на сервере больше наибольшей базы, которую принимает программа ({} МиБ), — "
                              "она не загружена",
                              kLargestDatabase / (1024 * 1024))};
}

constexpr const char* kShortSuffix = " — задайте пароль синхронизации подлиннее («Сменить пароль синхронизации»)";

// Local time as 2025-03-07_09-05-04-017.
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return fmt::format("{}-{:03}", buf, ms);
}

std::string path_text(const fs::path& p) { return util::unicode::replace_invalid(p.string()); }

// Copies of the database are password backups: private, and whole or absent.
Said<fs::path> write_copy(const fs::path& dir, const std::string& name, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path target = dir / name;
  auto written = util::write_file_atomic(target, bytes, 0600);
  if (!written) return std::unexpected(written.error().message());
  return target;
}

template <class T>
Said<T> stored(std::expected<T, db::DbError> value) {
  if (!value) return std::unexpected(value.error().display());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*value);
}

Said<SyncOutcome> pushed(Said<std::int64_t> version, std::optional<std::string> copy = std::nullopt) {
  if (!version) return std::unexpected(version.error());
  SyncOutcome out;
  out.kind = SyncOutcome::Kind::pushed;
  out.version = *version;
  out.server_copy_path = std::move(copy);
  return out;
}

std::string trimmed_text(std::string_view text) { return std::string(util::unicode::trim(text)); }

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// SHA-256 over the user data of an image, table by table and row by row: every table but
// the two bookkeeping ones, whose rows differ between computers holding the same data.
Said<std::string> user_data_digest(std::span<const std::uint8_t> image) {
  return stored(db::inspect_raw(image, [](db::Connection& c) -> std::expected<std::string, db::DbError> {
    auto tables = db::query_all(c,
                                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                "ESCAPE '\\' AND name NOT IN ('cloud_account', 'sync_state') ORDER BY name",
                                [](const db::Statement& st) { return st.text(0); });
    if (!tables) return std::unexpected(tables.error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(db::DbError::out_of_memory());
    auto feed = [&](std::string_view text) {
      const std::uint64_t n = text.size();  // length first: no two sequences of texts feed alike
      EVP_DigestUpdate(md.get(), &n, sizeof n);
      EVP_DigestUpdate(md.get(), text.data(), text.size());
    };
    for (const std::string& table : *tables) {
      auto columns = db::query_all(c, "SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                   [](const db::Statement& st) { return st.text(0); }, table);
      if (!columns) return std::unexpected(columns.error());
      std::string row = "''";
      for (const std::string& column : *columns) row += " || ',' || quote(" + quoted_name(column) + ")";
      feed(table);
      auto rows = db::query_all(c, "SELECT " + row + " FROM " + quoted_name(table) + " ORDER BY rowid",
                                [&](const db::Statement& st) {
                                  feed(st.text(0));
                                  return 0;
                                });
      if (!rows) return std::unexpected(rows.error());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return std::unexpected(db::DbError::out_of_memory());
    return std::string(reinterpret_cast<const char*>(out), len);
  }));
}

// What the copy in `image` itself says of its making.
struct CopyMarks {
  std::int64_t base = 0;    // the version its computer had synchronised when it uploaded it
  std::string base_digest;  // the digest of that copy, empty when unknown
  std::string origin;       // that computer
};

Said<CopyMarks> copy_marks(std::span<const std::uint8_t> image) {
  return stored(db::inspect_raw(image, [](db::Connection& c) -> std::expected<CopyMarks, db::DbError> {
    auto account = repository::cloud_account::get(c);
    if (!account) return std::unexpected(account.error());
    auto state = repository::sync_state::get(c);
    if (!state) return std::unexpected(state.error());
    return CopyMarks{account->last_synced_version, account->last_synced_digest, state->origin_device};
  }));
}

// The copies this run sent whose marks are not written (the reply was lost, or the write
// after it failed), by database file. Found in the vault, such a copy is this computer's own
// upload: only its digest proves that, since two computers may carry the same name.
class Unmarked {
 public:
  void add(const fs::path& db, std::string digest) {
    std::lock_guard lock(mutex_);
    auto& sent = sent_[db];
    if (sent.size() == kKept) sent.erase(sent.begin());
    sent.push_back(std::move(digest));
  }
  bool holds(const fs::path& db, const std::string& digest) {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(db);
    return it != sent_.end() && std::find(it->second.begin(), it->second.end(), digest) != it->second.end();
  }
  void clear(const fs::path& db) {
    std::lock_guard lock(mutex_);
    sent_.erase(db);
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  std::map<fs::path, std::vector<std::string>> sent_;
};

Unmarked& unmarked() {
  static Unmarked registry;
  return registry;
}

Said<bool> same_user_data(db::Database& db, std::span<const std::uint8_t> image) {
  auto local = stored(db.snapshot_portable());
  if (!local) return std::unexpected(local.error());
  auto ours = user_data_digest(*local);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = user_data_digest(image);
  if (!theirs) return std::unexpected(theirs.error());
  return *ours == *theirs;
}

}  // namespace

vendrix_client::json::Read<VaultSnapshot> VaultSnapshot::from_json(const vendrix_client::json::Value& v) {
  Fields f(v, Shape::object, {"blob", "version", "updated_at"});
  VaultSnapshot s{f.get<std::string>("blob"), f.get<std::int64_t>("version"), f.get_or<std::string>("updated_at")};
  return f.done(std::move(s));
}

vendrix_client::json::Read<VaultPushResponse> VaultPushResponse::from_json(const vendrix_client::json::Value& v) {
  Fields f(v, Shape::object, {"version"});
  VaultPushResponse r{f.get<std::int64_t>("version")};
  return f.done(std::move(r));
}

framework::Json SyncOutcome::to_json() const {
  framework::Json out = framework::Json::object();
  switch (kind) {
    case Kind::pushed:
      out["kind"] = "pushed";
      out["version"] = version;
      if (server_copy_path) out["serverCopyPath"] = *server_copy_path;
      break;
    case Kind::pulled:
      out["kind"] = "pulled";
      out["version"] = version;
      out["backupPath"] = backup_path;
      break;
    case Kind::up_to_date:
      out["kind"] = "upToDate";
      out["version"] = version;
      break;
    case Kind::conflict:
      out["kind"] = "conflict";
      out["remoteVersion"] = remote_version;
      out["remoteDevice"] = remote_device;
      out["remoteAt"] = remote_at;
      out["localChanges"] = local_changes;
      out["localSince"] = local_since;
      break;
  }
  return out;
}

std::string vault_path() { return fmt::format("/vault/{}", kModule); }

std::string computer_name() {
  if (const char* env = std::getenv("COMPUTERNAME"); env != nullptr && util::unicode::is_valid(env)) {
    if (auto name = trimmed_text(env); !name.empty()) return name;
  }
  std::ifstream file("/etc/hostname");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  if (util::unicode::is_valid(text)) {
    if (auto name = trimmed_text(text); !name.empty()) return name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && util::unicode::is_valid(host)) return trimmed_text(host);
  return "";
}

Said<db::Bytes> decrypt(std::string_view blob, std::string_view passphrase) {
  return decrypt(blob, [&](db::backup::Salt salt, std::uint32_t memory, std::uint32_t passes, std::uint32_t lanes) {
    return db::backup::derive_key(passphrase, salt, memory, passes, lanes);
  });
}

Said<db::Bytes> decrypt(std::string_view blob, const db::backup::Derive& derive) {
  auto bytes = vendrix_e2e::public_from_base64(blob);
  if (!bytes) return std::unexpected(std::string("повреждённые данные с сервера"));
  return stored(db::backup::unpack(*bytes, derive));
}

Account Account::of(const vendrix_client::Client& client) {
  auto status = client.status();
  return {status.server, status.email};
}

std::string copy_digest(std::string_view blob) { return vendrix_client::files::sha256(blob); }

Said<void> mark_synced(db::Database& db, const StoredCopy& copy, std::int64_t settled, const Account& account) {
  auto marked = stored(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
    if (auto r = repository::cloud_account::set_synced(c, copy.version, copy.digest, db::rfc3339_utc_now()); !r)
      return r;
    if (auto r = repository::cloud_account::set_account(c, account.server, account.email); !r) return r;
    return repository::sync_state::settle(c, settled);
  }));
  if (marked) unmarked().clear(db.path());
  return marked;
}

void prune_copies(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> copies;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (util::unicode::is_valid(name) && name.starts_with(prefix) && name.ends_with(".dumvel-backup"))
      copies.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  for (std::size_t i = 0; i + kCopiesKept < copies.size(); ++i) fs::remove(copies[i], ec);
}

Said<std::optional<VaultSnapshot>> fetch(const vendrix_client::Client& client) {
  auto reply = session::send(client, Method::Get, vault_path(), std::nullopt, vault_transfer());
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::optional<VaultSnapshot>();
  auto snapshot = parse<VaultSnapshot>(*reply);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::optional<VaultSnapshot>(std::move(*snapshot));
}

VaultBody VaultBody::of(std::span<const std::uint8_t> sealed, std::int64_t base) {
  // The compact text of {"blob", "base_version"}, written once into one buffer: Base64
  // needs no escaping, and a tree would hold, copy and scan the whole copy again.
  constexpr std::string_view kOpening = R"({"blob":")";
  VaultBody out{std::string(kOpening), {}};
  out.text.reserve(sealed.size() / 3 * 4 + 64);
  vendrix_e2e::public_append_base64(out.text, sealed);
  out.digest = copy_digest(std::string_view(out.text).substr(kOpening.size()));
  out.text.append(fmt::format(R"(","base_version":{}}})", base));
  return out;
}

Said<StoredCopy> put_copy(const vendrix_client::Client& client, const VaultBody& body, std::string_view refused) {
  Transfer transfer = vault_transfer();
  transfer.body_cap = 0;  // the reply is a small JSON one
  transfer.too_large.clear();
  auto reply = session::send_text(client, Method::Put, vault_path(), body.text, transfer);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 409) return std::unexpected(std::string(refused));
  auto stored_version = parse<VaultPushResponse>(*reply);
  if (!stored_version) return std::unexpected(stored_version.error());
  return StoredCopy{stored_version->version, body.digest};
}

Said<std::int64_t> upload(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                          std::int64_t base) {
  const Account account = Account::of(client);
  const std::string name = computer_name();
  // Recorded in the live database for the snapshot to carry, without sealing the whole
  // database for it: the row is bookkeeping, and mark_synced's write below seals it (after a
  // failed upload, the next write does).
  if (auto r = stored(db.read([&](db::Connection& c) { return repository::sync_state::set_origin(c, name); })); !r)
    return std::unexpected(r.error());
  // Read before the snapshot: what is written during the upload stays counted.
  auto state = stored(db.read([](db::Connection& c) { return repository::sync_state::get(c); }));
  if (!state) return std::unexpected(state.error());
  if (auto ok = db::backup::check_new_password(passphrase); !ok) return std::unexpected(ok.error().display() + kShortSuffix);
  auto image = stored(db.snapshot_portable());
  if (!image) return std::unexpected(image.error());
  // Argon2id runs here, outside the database lock.
  auto sealed = stored(db::backup::pack(*image, passphrase));
  if (!sealed) return std::unexpected(sealed.error());
  // Known as sent before it goes: a reply lost after the service stored it leaves the copy
  // this computer's own all the same.
  const VaultBody body = VaultBody::of(*sealed, base);
  unmarked().add(db.path(), body.digest);
  auto copy = put_copy(client, body, kNewerOnServer);
  if (!copy) return std::unexpected(copy.error());
  if (auto marked = mark_synced(db, *copy, state->local_changes, account); !marked)
    std::fprintf(stderr, "cloud sync: version %lld stored, its marks not written: %s\n",
                 static_cast<long long>(copy->version), marked.error().c_str());
  return copy->version;
}

Said<SyncOutcome> push(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                       std::int64_t base) {
  return pushed(upload(db, client, passphrase, base));
}

Said<SyncOutcome> conflict(db::Database& db, const VaultSnapshot& snapshot, std::span<const std::uint8_t> image) {
  auto state = stored(db.read([](db::Connection& c) { return repository::sync_state::get(c); }));
  if (!state) return std::unexpected(state.error());
  auto remote = db::inspect_raw(image, [](db::Connection& c) { return repository::sync_state::get(c); });
  SyncOutcome out;
  out.kind = SyncOutcome::Kind::conflict;
  out.remote_version = snapshot.version;
  out.remote_device = remote ? remote->origin_device : "";
  out.remote_at = snapshot.updated_at;
  out.local_changes = state->local_changes;
  out.local_since = state->changed_since;
  return out;
}

Said<SyncOutcome> pull(db::Database& db, const Account& account, std::string_view passphrase,
                       const VaultSnapshot& snapshot, std::span<const std::uint8_t> image,
                       std::int64_t expected_changes) {
  auto safety = [&]() -> Said<fs::path> {
    auto raw = stored(db.snapshot_raw());
    if (!raw) return std::unexpected(raw.error());
    auto portable = stored(db::portable(*raw));
    if (!portable) return std::unexpected(portable.error());
    auto sealed = stored(db::backup::pack(*portable, passphrase));
    if (!sealed) return std::unexpected(sealed.error());
    return write_copy(db.backups_dir(), kBeforeSyncPrefix + stamp() + ".dumvel-backup", *sealed);
  }();
  if (!safety)
    return std::unexpected(fmt::format("не удалось сохранить копию данных перед заменой ({}) — данные не заменены",
                                       safety.error()));

  // Writes made since the decision would be lost by the swap: the counter must still read
  // what the decision saw, checked and swapped under one hold of the lock.
  const std::string now = db::rfc3339_utc_now();
  const std::string digest = copy_digest(snapshot.blob);
  auto replaced = stored(db.restore_from_raw_if(
      image,
      [&](db::Connection& live) -> std::expected<bool, db::DbError> {
        auto state = repository::sync_state::get(live);
        if (!state) return std::unexpected(state.error());
        return state->local_changes == expected_changes;
      },
      [&](db::Connection& fresh) -> std::expected<void, db::DbError> {
        if (auto r = repository::sync_state::clear_changes(fresh); !r) return r;
        if (auto r = repository::cloud_account::set_synced(fresh, snapshot.version, digest, now); !r) return r;
        return repository::cloud_account::set_account(fresh, account.server, account.email);
      }));
  // Only a pull that replaced the database keeps its safety copy and makes room among the
  // older ones: failed tries would push out the copies of what earlier pulls replaced.
  if (!replaced || !*replaced) {
    std::error_code ec;
    fs::remove(*safety, ec);
  }
  if (!replaced) return std::unexpected(replaced.error());
  if (!*replaced) return conflict(db, snapshot, image);
  unmarked().clear(db.path());
  prune_copies(db.backups_dir(), kBeforeSyncPrefix);
  SyncOutcome out;
  out.kind = SyncOutcome::Kind::pulled;
  out.version = snapshot.version;
  out.backup_path = path_text(*safety);
  return out;
}

Said<fs::path> save_server_copy(const fs::path& db_path, const VaultSnapshot& snapshot) {
  auto fail = [](const std::string& why) {
    return std::unexpected(fmt::format("не удалось сохранить копию с сервера ({}) — ничего не отправлено", why));
  };
  auto bytes = vendrix_e2e::public_from_base64(snapshot.blob);
  if (!bytes) return fail("повреждённые данные с сервера");
  const fs::path dir = db_path.parent_path() / db::kBackupsDirName;
  auto written = write_copy(dir, fmt::format("{}{}-v{}.dumvel-backup", kServerCopyPrefix, stamp(), snapshot.version), *bytes);
  if (!written) return fail(written.error());
  prune_copies(dir, kServerCopyPrefix);
  return written;
}

Said<SyncOutcome> sync_now(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase) {
  const Account account = Account::of(client);
  auto row = stored(db.read([](db::Connection& c) { return repository::cloud_account::get(c); }));
  if (!row) return std::unexpected(row.error());
  // Marks of another account say nothing about this account's vault.
  const bool same_account = (row->server_url.empty() && row->email.empty()) ||
                            (row->server_url == account.server && row->email == account.email);
  const std::int64_t last = same_account ? row->last_synced_version : 0;
  const std::string held = same_account ? row->last_synced_digest : "";

  auto fetched = fetch(client);
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched) return push(db, client, passphrase, 0);
  const VaultSnapshot& snapshot = **fetched;
  const std::int64_t remote = snapshot.version;
  const std::string digest = copy_digest(snapshot.blob);
  // A reset or a rollback gives the number out again, to another copy: that one is taken as
  // newer than what this computer holds.
  const bool known = remote == last && (held.empty() || held == digest);

  auto state = stored(db.read([](db::Connection& c) { return repository::sync_state::get(c); }));
  if (!state) return std::unexpected(state.error());
  const std::int64_t changes = state->local_changes;

  if (known && changes == 0) {
    SyncOutcome out;
    out.version = remote;
    return out;
  }
  // Every other case opens the service's copy first: a wrong passphrase stops it here.
  auto image = decrypt(snapshot.blob, passphrase);
  if (!image) return std::unexpected(image.error());
  if (known) return push(db, client, passphrase, last);

  // The server's version number is only its word: what the copy itself records decides.
  auto marks = copy_marks(*image);
  if (!marks) return std::unexpected(marks.error());
  const bool own = unmarked().holds(db.path(), digest);
  const bool ours = own || (!marks->origin.empty() && marks->origin == computer_name());
  if (remote < last) {
    // The vault was reset or refilled. Another computer's work in it is the user's to weigh:
    // uploading over it would take it from every computer.
    if (!ours) {
      auto same = same_user_data(db, *image);
      if (!same) return std::unexpected(same.error());
      if (!*same) return conflict(db, snapshot, *image);
    }
    // Our own older upload, or nothing we lack: its copy is kept here, and ours goes on its version.
    auto copy = save_server_copy(db.path(), snapshot);
    if (!copy) return std::unexpected(copy.error());
    return pushed(upload(db, client, passphrase, remote), path_text(*copy));
  }
  // Not built on what this computer holds: on an older version, or on another copy under its number.
  const bool behind = last != 0 && (marks->base < last || (marks->base == last && !held.empty() &&
                                                           !marks->base_digest.empty() && marks->base_digest != held));
  if (ours || behind) {
    auto same = same_user_data(db, *image);
    if (!same) return std::unexpected(same.error());
    // Our own upload whose marks were not written: the counted changes are in it.
    if (ours && *same) {
      if (auto marked = mark_synced(db, {remote, digest}, changes, account); !marked)
        return std::unexpected(marked.error());
      SyncOutcome out;
      out.version = remote;
      return out;
    }
    // This run's own upload, and changes made since: they go on top of it.
    if (own) return push(db, client, passphrase, remote);
    // An older copy under a newer number would roll the database back: never silently.
    if (behind && !*same) return conflict(db, snapshot, *image);
  }
  bool ask = changes > 0;
  if (!ask && last == 0) {
    auto has_data = stored(db.read([](db::Connection& c) { return repository::sync_state::has_user_data(c); }));
    if (!has_data) return std::unexpected(has_data.error());
    ask = *has_data;
  }
  if (ask) return conflict(db, snapshot, *image);
  return pull(db, account, passphrase, snapshot, *image, changes);
}

}  // namespace dumvel::cloud
