// The one handle on the case database: an in-memory SQLite connection, sealed into
// `dumvel.db.enc` after every successful write, guarded by one mutex.
//
//   auto cases = db->read([&](db::Connection& c) { return repository::cases::list(c); });
//   auto id = db->write([&](db::Connection& c) { return repository::cases::insert(c, input); });
//
// A closure takes the connection and returns std::expected<R, DbError> (R may be void). It
// runs with the lock held and must not call this handle again (the lock is not re-entrant).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/archives.hpp"
#include "db/crypto.hpp"
#include "db/error.hpp"
#include "db/file_lock.hpp"
#include "db/image.hpp"
#include "db/sqlite.hpp"
#include "platform/keychain.hpp"

namespace dumvel::db {

inline constexpr const char* kDbFileName = "dumvel.db.enc";
inline constexpr const char* kBackupsDirName = "backups";

// Seals the engine's buffer of the database straight into the file, atomically replacing it
// (a temporary sibling of its own name, forced to disk, renamed, directory forced). Outside
// a transaction only. The caller holds the database lock.
std::expected<void, DbError> flush_locked(Connection& conn, const crypto::Crypto& crypto,
                                          const std::filesystem::path& db_path);

// UTC time as RFC 3339 with "+00:00" and 3, 6 or 9 fraction digits when not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_now();

// The change bookkeeping of the layer above, which knows the tables: handed to open, so
// that the database core names no repository.
struct ChangeHooks {
  // Tables whose row changes never count as local changes.
  std::vector<std::string> uncounted_tables;
  // Notes one counted local change made at `time` (RFC 3339, UTC), inside the write.
  std::function<std::expected<void, DbError>(Connection&, std::string_view time)> note_change;
  // Carries this computer's own rows from the live database into an image about to replace it.
  std::function<std::expected<void, DbError>(Connection& live, Connection& image)> keep_local;
};

class Database {
 public:
  // Reads or makes the key, takes the database's file lock (DbError::Locked when another
  // process holds it), removes the temporary files cut writes left beside the file, loads (or
  // creates) the file in `data_dir` and migrates it. The file is
  // written only when the database was created or changed on the way: a run that only
  // reads leaves it untouched, and an up-to-date database opens on a full disk.
  static std::expected<std::shared_ptr<Database>, DbError> open(const std::filesystem::path& data_dir,
                                                                std::shared_ptr<platform::CredentialStore> store,
                                                                ChangeHooks hooks);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs the closure under the lock; the result comes back unchanged. Nothing is counted
  // and nothing is written. While the file cannot be read back after a failed write, the
  // answer is that read's error (see write).
  template <class F>
  auto read(F&& f) -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    static_assert(std::is_same_v<typename Result::error_type, DbError>, "a read closure returns expected<T, DbError>");
    Held held(*this);
    if (auto back = read_back_locked(); !back) return std::unexpected(back.error());
    return f(conn_);
  }

  // Runs the closure under the lock inside a savepoint, counts a change of user data in
  // sync_state, releases the savepoint, compacts the database when free pages make up more
  // than a quarter of it, and seals the whole database into its file. A failed closure or
  // counter bump rolls the savepoint back; a failed flush loads back the database the file
  // still holds: an error means nothing happened, in memory or on disk. When that load fails
  // too, every later operation answers the disk's error until the file reads back, and the
  // first to succeed starts from the file. The counter bump's error wins over the closure's,
  // which wins over the flush's.
  template <class F>
  auto write(F&& f) -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    std::optional<Result> result;
    auto status = write_locked([&](Connection& conn) -> std::expected<void, DbError> {
      result.emplace(f(conn));
      if (result->has_value()) return {};
      return std::unexpected(result->error());
    });
    if (!status) return std::unexpected(status.error());
    return std::move(*result);
  }

  std::expected<void, DbError> flush();

  // The plain image of the live database.
  std::expected<Bytes, DbError> snapshot_raw();
  // The plain image without cloud tokens and voice prints (portable of snapshot_raw).
  std::expected<Bytes, DbError> snapshot_portable();
  // The plain image sealed with this computer's key, in the layout of the database file.
  std::expected<Bytes, DbError> snapshot_sealed();

  // Replaces the live database by `image` (migrated first), keeping this computer's
  // cloud_account row; the current file is archived first and the restore stops if that
  // fails. Does not touch sync_state of the image. When the file cannot be written the
  // previous database stays live and the new archive goes again; older archives are pruned
  // only once the restored file is in place.
  std::expected<void, DbError> restore_from_raw(std::span<const std::uint8_t> image);
  std::expected<void, DbError> restore_sealed(std::span<const std::uint8_t> sealed);
  // restore_from_raw under one hold of the lock, and only while `unchanged` accepts the live
  // database; `settle` runs on the new image (this computer's cloud_account row already in
  // it) before it goes live. False when `unchanged` refused: nothing was replaced.
  std::expected<bool, DbError> restore_from_raw_if(
      std::span<const std::uint8_t> image, const std::function<std::expected<bool, DbError>(Connection&)>& unchanged,
      const std::function<std::expected<void, DbError>(Connection&)>& settle);

  // Which database the handle holds: moves on each time a restore or a cloud pull replaces
  // it, never otherwise. Work that outlives its command notes it where it starts and stores
  // its result only while it still reads the same; read inside a closure (it takes no lock,
  // and it moves only under the lock) it names the database the closure sees.
  std::uint64_t generation() const { return generation_.load(); }

  // "backups" beside the database file.
  std::filesystem::path backups_dir() const;
  const std::filesystem::path& path() const { return path_; }
  // The key never changes while the process runs; sealing needs no lock.
  const crypto::Crypto& crypto() const { return crypto_; }

 private:
  Database(std::filesystem::path path, std::shared_ptr<FileLock> lock, Connection conn, crypto::Crypto crypto,
           ChangeHooks hooks)
      : path_(std::move(path)),
        file_lock_(std::move(lock)),
        conn_(std::move(conn)),
        crypto_(std::move(crypto)),
        hooks_(std::move(hooks)) {}

  // Holds the lock; a holder that leaves by an exception poisons it, and taking a
  // poisoned lock ends the process with "db mutex poisoned".
  class Held {
   public:
    explicit Held(Database& db);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    Database& db_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The hook's carrying over into `image`; the caller holds the lock.
  std::expected<void, DbError> keep_local(Connection& image);
  std::expected<void, DbError> write_locked(const std::function<std::expected<void, DbError>(Connection&)>& body);
  // After a write committed in memory: compacts when sparse and flushes; a failed flush
  // reloads the file.
  std::expected<void, DbError> seal_committed();
  // Replaces the live database by the one the file holds.
  std::expected<void, DbError> reload_file();
  // Loads the file back when a failed write left a change in memory that it could not undo;
  // the error of that load while it fails. The caller holds the lock.
  std::expected<void, DbError> read_back_locked();
  // The end of every restore, the lock held: archive the file, swap `fresh` in, seal it.
  std::expected<void, DbError> replace_locked(Connection& fresh);

  std::filesystem::path path_;
  std::shared_ptr<FileLock> file_lock_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Connection conn_;
  // Whether the file holds exactly the live database, so that loading it back undoes a
  // write whose flush failed.
  bool file_current_ = true;
  // A write failed and so did loading the file back: the live database holds a change
  // answered as failed, never to be shown or stored.
  bool unread_ = false;
  std::atomic<std::uint64_t> generation_{0};
  crypto::Crypto crypto_;
  ChangeHooks hooks_;
};

}  // namespace dumvel::db
