// The personal vault: one sealed copy of the whole database per account, versioned by the
// service; one synchronisation decides between pushing, pulling, nothing and a conflict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/session.hpp"
#include "db/backup.hpp"
#include "db/database.hpp"
#include "framework/json.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::cloud {

inline constexpr const char* kModule = "dumvel";
inline constexpr const char* kBeforeSyncPrefix = "dumvel-before-sync-";
inline constexpr const char* kServerCopyPrefix = "dumvel-server-copy-";
inline constexpr std::size_t kCopiesKept = 20;

// The largest database a vault copy may hold: every copy passes through SQLite's
// in-memory image store on its way in or out (portable, schema check), whose ceiling is
// 1 GiB by default; the program never raises it.
inline constexpr std::size_t kLargestDatabase = std::size_t{1} << 30;
// The vault reply for such a database: the container (48-byte header, 16-byte tag) as
// Base64, and room for the reply's other fields.
inline constexpr std::size_t kLargestVaultReply = (kLargestDatabase + 64 + 2) / 3 * 4 + 64 * 1024;

struct VaultSnapshot {
  std::string blob;
  std::int64_t version = 0;
  std::string updated_at;
  static vendrix_client::json::Read<VaultSnapshot> from_json(const vendrix_client::json::Value& v);
};

struct VaultPushResponse {
  std::int64_t version = 0;
  static vendrix_client::json::Read<VaultPushResponse> from_json(const vendrix_client::json::Value& v);
};

struct SyncOutcome {
  enum class Kind { pushed, pulled, up_to_date, conflict };
  Kind kind = Kind::up_to_date;
  std::int64_t version = 0;                     // pushed, pulled, upToDate
  std::optional<std::string> server_copy_path;  // pushed
  std::string backup_path;                      // pulled
  std::int64_t remote_version = 0;              // conflict
  std::string remote_device;
  std::string remote_at;
  std::int64_t local_changes = 0;
  std::string local_since;

  framework::Json to_json() const;
};

// The command layer's JSON answer.
inline void to_json(framework::Json& j, const SyncOutcome& o) { j = o.to_json(); }

// "{server}/vault/dumvel"
std::string vault_path(std::string_view server);

// This computer's name: COMPUTERNAME, else /etc/hostname, else gethostname; trimmed.
std::string computer_name();

// The vault's Base64 text opened with the passphrase: the raw database image.
Said<db::Bytes> decrypt(std::string_view blob, std::string_view passphrase);
Said<db::Bytes> decrypt(std::string_view blob, const db::backup::Derive& derive);

// The account the sync marks belong to: the signed-in session's address and e-mail.
struct Account {
  std::string server;
  std::string email;
  static Account of(const vendrix_client::Client& client);
};

// A copy as the service numbered it, and the SHA-256 (hex) of its vault text: the number
// alone can come back after the service resets or rolls the vault back.
struct StoredCopy {
  std::int64_t version = 0;
  std::string digest;
};
std::string copy_digest(std::string_view blob);

Said<void> mark_synced(db::Database& db, const StoredCopy& copy, std::int64_t settled, const Account& account);
void prune_copies(const std::filesystem::path& dir, std::string_view prefix);

// The PUT body of a sealed copy on `base`, and the digest of the copy's vault text.
struct VaultBody {
  std::string text;
  std::string digest;
  static VaultBody of(std::span<const std::uint8_t> sealed, std::int64_t base);
};
// PUT of the body: what the service stored; a 409 is `refused`.
Said<StoredCopy> put_copy(const vendrix_client::Client& client, const VaultBody& body, std::string_view refused);
// Once the service has stored the copy the upload is made: marks that cannot be written
// then are settled by the next sync, which knows this run's own upload by its digest.
Said<std::int64_t> upload(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                          std::int64_t base);
Said<SyncOutcome> push(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase,
                       std::int64_t base);
// Replaces the database by `image` after a safety copy, only while the change counter
// still reads `expected_changes`; otherwise nothing is replaced and the outcome is the
// conflict `snapshot` makes with the changes counted now.
Said<SyncOutcome> pull(db::Database& db, const Account& account, std::string_view passphrase,
                       const VaultSnapshot& snapshot, std::span<const std::uint8_t> image,
                       std::int64_t expected_changes);
// The service's copy as stored (Base64-decoded, not opened) in backups, 0600.
Said<std::filesystem::path> save_server_copy(const std::filesystem::path& db_path, const VaultSnapshot& snapshot);

Said<SyncOutcome> sync_now(db::Database& db, const vendrix_client::Client& client, std::string_view passphrase);

// The vault's copy: nothing when it is empty (404).
Said<std::optional<VaultSnapshot>> fetch(const vendrix_client::Client& client);
// The conflict that the service's copy makes with the local changes.
Said<SyncOutcome> conflict(db::Database& db, const VaultSnapshot& snapshot, std::span<const std::uint8_t> image);

}  // namespace dumvel::cloud
