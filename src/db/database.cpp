#include "db/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "db/sealed_file.hpp"
#include "framework/paths.hpp"
#include "util/atomic_file.hpp"

namespace dumvel::db {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}


// The change flags of one write, shared with the update hook.
struct Touched {
  const std::vector<std::string>& uncounted;
  std::mutex mutex;
  bool any = false;
  bool user = false;
};

void on_update(void* arg, const char* table) {
  auto* touched = static_cast<Touched*>(arg);
  std::lock_guard lock(touched->mutex);
  touched->any = true;
  if (std::ranges::none_of(touched->uncounted, [&](const std::string& t) { return t == table; })) touched->user = true;
}

// Listens to the row changes of one closure and stops however the closure ends.
class HookScope {
 public:
  HookScope(Connection& conn, Touched& touched) : conn_(conn) { conn_.set_row_listener(&on_update, &touched); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;
  ~HookScope() { conn_.set_row_listener(nullptr, nullptr); }

 private:
  Connection& conn_;
};

constexpr const char* kSavepoint = "dumvel_write";

// The write's savepoint; rolled back unless kept. A closure that ended the transaction
// itself (COMMIT, or an error the engine rolled back) left no savepoint to end.
class Savepoint {
 public:
  explicit Savepoint(Connection& conn) : conn_(conn) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint() { (void)undo(); }

  std::expected<void, DbError> begin() {
    auto begun = conn_.exec(fmt::format("SAVEPOINT {}", kSavepoint));
    open_ = begun.has_value();
    return begun;
  }
  bool open() const { return open_ && sqlite3_get_autocommit(conn_.raw()) == 0; }
  std::expected<void, DbError> keep() {
    if (!open()) return {};
    open_ = false;
    auto released = conn_.exec(fmt::format("RELEASE {}", kSavepoint));
    if (released) return {};
    // A commit that fails (a deferred constraint) leaves the transaction open.
    open_ = true;
    (void)undo();
    return released;
  }
  std::expected<void, DbError> undo() {
    if (!open()) return {};
    open_ = false;
    conn_.note_undone();
    auto undone = conn_.exec(fmt::format("ROLLBACK TO {}", kSavepoint));
    auto released = conn_.exec(fmt::format("RELEASE {}", kSavepoint));
    if (!undone) return undone;
    return released;
  }

 private:
  Connection& conn_;
  bool open_ = false;
};

// Deferred foreign keys left unresolved would fail the commit after the file was written.
std::expected<void, DbError> check_commit_possible(Connection& conn) {
  int current = 0;
  int high = 0;
  if (sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &high, 0) == SQLITE_OK && current > 0)
    return std::unexpected(DbError::sqlite("FOREIGN KEY constraint failed", SQLITE_CONSTRAINT_FOREIGNKEY));
  return {};
}

// The key of an existing file, never a new one.
std::expected<crypto::Crypto, DbError> stored_key(const std::shared_ptr<platform::CredentialStore>& store,
                                                  const std::filesystem::path& path) {
  auto loaded = crypto::Crypto::load(platform::Keychain(store, crypto::kKeyService, crypto::kKeyAccount));
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return std::move(**loaded);
  return std::unexpected(DbError::crypto(fmt::format(
      "в хранилище ключей ({}) нет ключа к файлу базы данных {}; без него файл не открыть, новый ключ не "
      "создан, файл не изменён",
      store->describe(), path.string())));
}

DbError key_mismatch(const platform::CredentialStore& store, const std::filesystem::path& path, const DbError& why) {
  return DbError::crypto(fmt::format(
      "ключ из хранилища ({}) не подходит к файлу базы данных {}: файл зашифрован другим ключом или повреждён "
      "({}); файл не изменён",
      store.describe(), path.string(), why.inner));
}

// An I/O error of open says which step met it ("reading <path>: <system's text>"), so that
// start-up can tell a failing disk from a file that does not open.
DbError in_step(DbError error, std::string_view step, const std::filesystem::path& path) {
  if (error.kind == DbErrorKind::Io) error.inner = fmt::format("{} {}: {}", step, path.string(), error.inner);
  return error;
}

// The database sealed in the file at `path`, loaded but not yet brought to the current schema.
std::expected<Connection, DbError> load_file(const std::filesystem::path& path, const crypto::Crypto& crypto) {
  auto image = read_sealed(path, crypto);
  if (!image) return std::unexpected(image.error());
  return load_connection(std::move(*image));
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string rfc3339_utc_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::expected<void, DbError> flush_locked(Connection& conn, const crypto::Crypto& crypto,
                                          const std::filesystem::path& db_path) {
  // The engine's own buffer, sealed where it lies.
  auto image = serialize_view(conn);
  if (!image) return std::unexpected(image.error());
  return write_sealed(db_path, crypto, image->bytes());
}

Database::Held::Held(Database& db) : db_(db), lock_(db.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (db_.poisoned_.load()) fatal("db mutex poisoned");
}

Database::Held::~Held() {
  if (std::uncaught_exceptions() > exceptions_) db_.poisoned_.store(true);
}

std::expected<std::shared_ptr<Database>, DbError> Database::open(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<platform::CredentialStore> store,
                                                                 ChangeHooks hooks) {
  std::error_code ec;
  std::filesystem::path path = data_dir / kDbFileName;
  const bool existed = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(DbError::io(ec));
  // A key made now could never open a file that is already there: only a new database
  // gets a new key, and a file without its key is refused before anything is written.
  auto crypto = existed ? stored_key(store, path) : crypto::Crypto::load_or_create(store);
  if (!crypto) return std::unexpected(crypto.error());
  if (auto made = framework::make_private_dirs(data_dir)) return std::unexpected(DbError::io(made));
  // Before the file is read: a second process must write nothing at all.
  auto file_lock = lock_database_file(path);
  if (!file_lock) return std::unexpected(file_lock.error());
  // What a killed run left half-written; with the lock held no writer of these names is live.
  remove_leftover_temporaries(path);

  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(DbError::io(ec));
  auto conn = exists ? load_file(path, *crypto) : load_connection(std::nullopt);
  if (!conn && conn.error().kind == DbErrorKind::Crypto) return std::unexpected(key_mismatch(*store, path, conn.error()));
  if (!conn) return std::unexpected(in_step(conn.error(), "reading", path));
  auto changed = bring_to_current(*conn);
  if (!changed) return std::unexpected(changed.error());

  std::shared_ptr<Database> db(
      new Database(std::move(path), std::move(*file_lock), std::move(*conn), std::move(*crypto), std::move(hooks)));
  if (!exists || *changed) {
    if (auto flushed = db->flush(); !flushed) return std::unexpected(in_step(flushed.error(), "writing", db->path()));
  }
  return db;
}

std::expected<void, DbError> Database::flush() {
  Held held(*this);
  if (auto back = read_back_locked(); !back) return back;
  auto flushed = flush_locked(conn_, crypto_, path_);
  if (flushed) file_current_ = true;
  return flushed;
}

std::expected<void, DbError> Database::write_locked(
    const std::function<std::expected<void, DbError>(Connection&)>& body) {
  Held held(*this);
  if (auto back = read_back_locked(); !back) return back;
  const std::int64_t before = conn_.total_changes();
  Savepoint savepoint(conn_);
  if (auto begun = savepoint.begin(); !begun) return begun;

  Touched touched{hooks_.uncounted_tables};
  std::expected<void, DbError> closure;
  {
    HookScope hook(conn_, touched);
    closure = body(conn_);
  }
  bool any = false;
  bool user = false;
  {
    std::lock_guard lock(touched.mutex);
    any = touched.any;
    user = touched.user;
  }
  // Changes the engine does not report to the hook count as user changes.
  const bool counts = user || (!any && conn_.total_changes() > before);

  // A failed closure is undone whole; only what is kept is counted.
  if (!closure && savepoint.open()) return closure;
  // A closure that ended the transaction itself kept what it did, ahead of the file.
  if (!savepoint.open()) file_current_ = false;
  if (counts && hooks_.note_change) {
    if (auto noted = hooks_.note_change(conn_, rfc3339_utc_now()); !noted) return noted;
  }
  if (!closure) return closure;
  if (auto possible = check_commit_possible(conn_); !possible) return possible;
  if (auto kept = savepoint.keep(); !kept) return kept;
  return seal_committed();
}

std::expected<void, DbError> Database::seal_committed() {
  const bool was_current = std::exchange(file_current_, false);
  // Compaction only saves space: when it fails, the database is sealed as it is.
  (void)compact_if_sparse(conn_);
  if (auto flushed = flush_locked(conn_, crypto_, path_); !flushed) {
    // The file still holds the database as it was before this write: load it back, so that
    // a write that cannot be saved did not happen. When even that fails, nothing more is
    // answered from memory until it succeeds.
    if (was_current && !reload_file()) unread_ = true;
    return flushed;
  }
  file_current_ = true;
  return {};
}

std::expected<void, DbError> Database::reload_file() {
  auto conn = load_file(path_, crypto_);
  if (!conn) return std::unexpected(conn.error());
  if (auto brought = bring_to_current(*conn); !brought) return std::unexpected(brought.error());
  // Swapped, so that the replaced connection closes in its own order as it goes.
  std::swap(conn_, *conn);
  file_current_ = true;
  return {};
}

std::expected<void, DbError> Database::read_back_locked() {
  if (!unread_) return {};
  if (auto loaded = reload_file(); !loaded) return std::unexpected(in_step(loaded.error(), "reading", path_));
  unread_ = false;
  return {};
}

std::expected<Bytes, DbError> Database::snapshot_raw() {
  Held held(*this);
  if (auto back = read_back_locked(); !back) return std::unexpected(back.error());
  return serialize(conn_);
}

std::expected<Bytes, DbError> Database::snapshot_portable() {
  auto raw = snapshot_raw();
  if (!raw) return raw;
  return portable(*raw);
}

std::expected<Bytes, DbError> Database::snapshot_sealed() {
  auto raw = snapshot_raw();
  if (!raw) return raw;
  return crypto_.encrypt(*raw);
}

std::expected<void, DbError> Database::restore_from_raw(std::span<const std::uint8_t> image) {
  auto fresh = conn_from_bytes(image);
  if (!fresh) return std::unexpected(fresh.error());

  Held held(*this);
  if (auto back = read_back_locked(); !back) return back;
  if (auto kept = keep_local(*fresh); !kept) return kept;
  return replace_locked(*fresh);
}

std::expected<void, DbError> Database::replace_locked(Connection& fresh) {
  // The archive may be the only other copy of what is replaced: no archive, no restore.
  auto archived = archive_current_file(path_);
  if (!archived) return std::unexpected(archived.error());
  std::swap(conn_, fresh);
  // A restore that cannot be written did not happen: the previous database stays live, and
  // its archive, a copy of the file still in place, goes again; pruning waits for a restore
  // that happened, or failed tries would push out the archives of what earlier ones replaced.
  if (auto flushed = flush_locked(conn_, crypto_, path_); !flushed) {
    std::swap(conn_, fresh);
    std::error_code ec;
    if (*archived) std::filesystem::remove(**archived, ec);
    return flushed;
  }
  file_current_ = true;
  generation_.fetch_add(1);
  if (*archived) prune_archives(path_, **archived);
  return {};
}

std::expected<bool, DbError> Database::restore_from_raw_if(
    std::span<const std::uint8_t> image, const std::function<std::expected<bool, DbError>(Connection&)>& unchanged,
    const std::function<std::expected<void, DbError>(Connection&)>& settle) {
  auto fresh = conn_from_bytes(image);
  if (!fresh) return std::unexpected(fresh.error());

  Held held(*this);
  if (auto back = read_back_locked(); !back) return std::unexpected(back.error());
  auto still = unchanged(conn_);
  if (!still) return std::unexpected(still.error());
  if (!*still) return false;
  if (auto kept = keep_local(*fresh); !kept) return std::unexpected(kept.error());
  if (auto settled = settle(*fresh); !settled) return std::unexpected(settled.error());
  if (auto replaced = replace_locked(*fresh); !replaced) return std::unexpected(replaced.error());
  return true;
}

std::expected<void, DbError> Database::keep_local(Connection& image) {
  if (!hooks_.keep_local) return {};
  return hooks_.keep_local(conn_, image);
}

std::expected<void, DbError> Database::restore_sealed(std::span<const std::uint8_t> sealed) {
  auto plain = crypto_.decrypt(sealed);
  if (!plain) return std::unexpected(plain.error());
  return restore_from_raw(*plain);
}

std::filesystem::path Database::backups_dir() const { return path_.parent_path() / kBackupsDirName; }

}  // namespace dumvel::db
