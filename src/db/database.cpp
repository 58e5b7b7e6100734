#include "db/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"
#include "util/atomic_file.hpp"

namespace dumvel::db {
namespace {

constexpr const char* kBakInfix = ".bak-";

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

DbError io_error(const std::error_code& ec) { return DbError::io(ec.message()); }

// The change flags of one write, shared with the update hook.
struct Touched {
  std::mutex mutex;
  bool any = false;
  bool user = false;
};

void on_update(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* touched = static_cast<Touched*>(arg);
  std::lock_guard lock(touched->mutex);
  touched->any = true;
  if (std::strcmp(table, "sync_state") != 0 && std::strcmp(table, "cloud_account") != 0) touched->user = true;
}

// Installs the update hook for one closure and removes it however the closure ends.
class HookScope {
 public:
  HookScope(sqlite3* db, Touched& touched) : db_(db) { sqlite3_update_hook(db_, &on_update, &touched); }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;
  ~HookScope() { sqlite3_update_hook(db_, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

constexpr const char* kSavepoint = "dumvel_write";

// Ends the write's savepoint: kept when the closure succeeded, undone when it failed. A
// closure that ended the transaction itself (COMMIT, or an error the engine rolled back)
// left no savepoint to end.
std::expected<void, DbError> end_savepoint(Connection& conn, bool keep) {
  if (sqlite3_get_autocommit(conn.raw()) != 0) return {};
  if (keep) {
    auto released = conn.exec(fmt::format("RELEASE {}", kSavepoint));
    if (released) return {};
    (void)conn.exec(fmt::format("ROLLBACK TO {}", kSavepoint));
    (void)conn.exec(fmt::format("RELEASE {}", kSavepoint));
    return released;
  }
  auto undone = conn.exec(fmt::format("ROLLBACK TO {}", kSavepoint));
  auto released = conn.exec(fmt::format("RELEASE {}", kSavepoint));
  if (!undone) return undone;
  return released;
}

std::expected<Bytes, DbError> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error({errno, std::system_category()}));
  Bytes out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error({err, std::system_category()}));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

// Keeps the three newest archives; failures here are ignored.
void prune_archives(const std::filesystem::path& db_path) {
  std::error_code ec;
  std::string prefix = db_path.filename().string() + kBakInfix;
  std::vector<std::filesystem::path> archives;
  std::filesystem::directory_iterator it(db_path.parent_path(), ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(prefix)) archives.push_back(it->path());
  }
  if (archives.size() < 4) return;
  std::sort(archives.begin(), archives.end());
  for (std::size_t i = 0; i + 3 < archives.size(); ++i) std::filesystem::remove(archives[i], ec);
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

std::filesystem::path temp_sibling(const std::filesystem::path& db_path) {
  std::filesystem::path temp = db_path;
  temp.replace_extension("enc.tmp");
  return temp;
}

std::expected<void, DbError> flush_locked(Connection& conn, const crypto::Crypto& crypto,
                                          const std::filesystem::path& db_path) {
  auto image = serialize_view(conn);
  if (!image) return std::unexpected(image.error());
  auto sealed = crypto.encrypt(image->bytes());
  if (!sealed) return std::unexpected(sealed.error());
  auto written = util::write_file_atomic(db_path, temp_sibling(db_path), *sealed, 0600);
  if (!written) return std::unexpected(io_error(written.error()));
  return {};
}

std::expected<void, DbError> archive_current_file(const std::filesystem::path& db_path) {
  std::error_code ec;
  auto status = std::filesystem::status(db_path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  std::string name = db_path.filename().string();
  if (name.empty()) return {};
  auto bytes = read_file(db_path);
  if (!bytes) return std::unexpected(bytes.error());
  std::filesystem::path archive = db_path;
  archive.replace_filename(fmt::format("{}{}{}", name, kBakInfix, unix_seconds_now()));
  std::filesystem::path temp = archive;
  temp += ".tmp";
  if (auto written = util::write_file_atomic(archive, temp, *bytes, 0600); !written)
    return std::unexpected(io_error(written.error()));
  prune_archives(db_path);
  return {};
}

Database::Held::Held(Database& db) : db_(db), lock_(db.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (db_.poisoned_.load()) fatal("db mutex poisoned");
}

Database::Held::~Held() {
  if (std::uncaught_exceptions() > exceptions_) db_.poisoned_.store(true);
}

std::expected<std::shared_ptr<Database>, DbError> Database::open(const std::filesystem::path& data_dir,
                                                                 std::shared_ptr<platform::CredentialStore> store) {
  auto crypto = crypto::Crypto::load_or_create(std::move(store));
  if (!crypto) return std::unexpected(crypto.error());
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::filesystem::path path = data_dir / kDbFileName;

  std::optional<Bytes> image;
  if (std::filesystem::exists(path, ec)) {
    auto sealed = read_file(path);
    if (!sealed) return std::unexpected(sealed.error());
    auto plain = crypto->decrypt(*sealed);
    if (!plain) return std::unexpected(plain.error());
    image = std::move(*plain);
  } else if (ec) {
    return std::unexpected(io_error(ec));
  }

  auto conn = image ? conn_from_bytes(std::span<const std::uint8_t>(*image)) : conn_from_bytes(std::nullopt);
  if (!conn) return std::unexpected(conn.error());
  if (!image) {
    // A new database lives in the engine's page cache, which serializes only by copying;
    // reloaded from its own image it keeps one buffer that every flush can seal in place.
    auto own = serialize(*conn);
    if (!own) return std::unexpected(own.error());
    conn = conn_from_bytes(std::span<const std::uint8_t>(*own));
    if (!conn) return std::unexpected(conn.error());
  }
  std::shared_ptr<Database> db(new Database(std::move(path), std::move(*conn), std::move(*crypto)));
  if (auto flushed = db->flush(); !flushed) return std::unexpected(flushed.error());
  return db;
}

std::expected<void, DbError> Database::flush() {
  Held held(*this);
  return flush_locked(conn_, crypto_, path_);
}

std::expected<void, DbError> Database::write_locked(
    const std::function<std::expected<void, DbError>(Connection&)>& body) {
  Held held(*this);
  const std::int64_t before = conn_.total_changes();
  if (auto begun = conn_.exec(fmt::format("SAVEPOINT {}", kSavepoint)); !begun) return begun;

  Touched touched;
  std::expected<void, DbError> closure;
  {
    HookScope hook(conn_.raw(), touched);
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

  // A failed closure leaves nothing behind; its count stays (over-counting is harmless,
  // under-counting would lose a change).
  auto ended = end_savepoint(conn_, closure.has_value());
  if (closure && !ended) closure = std::unexpected(ended.error());

  if (counts) {
    if (auto noted = repository::sync_state::note_change(conn_, rfc3339_utc_now()); !noted) return noted;
  }
  if (!closure) return closure;
  return flush_locked(conn_, crypto_, path_);
}

std::expected<Bytes, DbError> Database::snapshot_raw() {
  Held held(*this);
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
  auto account = repository::cloud_account::get(conn_);
  if (!account) return std::unexpected(account.error());
  if (auto put = repository::cloud_account::put(*fresh, *account); !put) return put;
  // The archive may be the only other copy of what is replaced: no archive, no restore.
  if (auto archived = archive_current_file(path_); !archived) return archived;

  conn_ = std::move(*fresh);
  return flush_locked(conn_, crypto_, path_);
}

std::expected<void, DbError> Database::restore_sealed(std::span<const std::uint8_t> sealed) {
  auto plain = crypto_.decrypt(sealed);
  if (!plain) return std::unexpected(plain.error());
  return restore_from_raw(*plain);
}

std::filesystem::path Database::backups_dir() const { return path_.parent_path() / kBackupsDirName; }

}  // namespace dumvel::db
