// Password backups: the whole database sealed under a key derived from a password, so that it
// can be restored on any computer. Cloud safety copies and the vault use the same container.
//
// Container (little-endian, 48-byte header):
//   0  "ZEFABKP"   7  version 1   8  memory KiB   12  passes   16  lanes
//   20 salt (16)   36 nonce (12)  48 AES-256-GCM ciphertext + 16-byte tag
// Key: Argon2id v0x13 over the password bytes as given and the salt, 32 bytes.
//
// Key derivation costs 64 MiB and a noticeable fraction of a second: never call pack or
// unpack while holding the database lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

#include "db/crypto.hpp"
#include "db/error.hpp"
#include "db/image.hpp"
#include "db/sqlite.hpp"

namespace dumvel::db {
class Database;
}

namespace dumvel::db::backup {

inline constexpr std::string_view kMagic = "ZEFABKP";
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderLen = 48;
inline constexpr std::size_t kSaltLen = 16;

// What the writer stores.
inline constexpr std::uint32_t kMemoryKib = 65536;
inline constexpr std::uint32_t kPasses = 3;
inline constexpr std::uint32_t kLanes = 1;

// What the reader accepts from a header: bounds the time and memory a crafted file can demand.
inline constexpr std::uint32_t kMaxMemoryKib = 262144;
inline constexpr std::uint32_t kMaxPasses = 10;
inline constexpr std::uint32_t kMaxLanes = 8;

inline constexpr std::size_t kMinPasswordChars = 12;

using Salt = std::span<const std::uint8_t, kSaltLen>;

// Argon2id with `lanes` lanes (computed on as many threads). Parameters Argon2 rejects and
// failed derivations are DbError::Crypto with Argon2's description appended.
std::expected<crypto::Key, DbError> derive_key(std::string_view password, Salt salt, std::uint32_t memory_kib,
                                               std::uint32_t passes, std::uint32_t lanes);

// The rule for every new password: at least 12 characters, counted as code points.
std::expected<void, DbError> check_new_password(std::string_view password);

DbError wrong_password_or_corrupt();
// "файл не похож на резервную копию Dumvel"
DbError not_a_backup();

// The largest container a backup of the largest image makes.
inline constexpr std::size_t kLargestContainer = kHeaderLen + kLargestImage + crypto::kTagLen;

// Seals `payload` under `password` with fresh salt and nonce. Does not apply the password rule.
std::expected<Bytes, DbError> pack(std::span<const std::uint8_t> payload, std::string_view password);

// Checks the header (magic, version, cost limits, in that order) and opens the payload.
std::expected<Bytes, DbError> unpack(std::span<const std::uint8_t> container, std::string_view password);

// The key of a container from the salt and costs its header gives.
using Derive = std::function<std::expected<crypto::Key, DbError>(Salt salt, std::uint32_t memory_kib,
                                                                 std::uint32_t passes, std::uint32_t lanes)>;
// unpack with the key from `derive` in place of derive_key over a password (a fuzz target
// derives each salt once).
std::expected<Bytes, DbError> unpack(std::span<const std::uint8_t> container, const Derive& derive);

// What a restore does to the image, this computer's cloud session already in it, before it
// goes live and is sealed: the restore's own bookkeeping, which so goes with it or not at all.
using Settle = std::function<std::expected<void, DbError>(Connection& image)>;

// Restores a plain image into the live database after refusing one from a newer program,
// whose tables this program would write over without knowing them, and one that is not this
// program's database at all (another program's, or an empty one), which would restore as an
// empty database: that one with `not_ours`.
std::expected<void, DbError> restore_image(Database& db, std::span<const std::uint8_t> image,
                                           const Settle& settle = {}, const DbError& not_ours = not_a_backup());

// The schema version (user_version) an image carries, read without migrating it.
std::expected<std::int64_t, DbError> image_schema_version(std::span<const std::uint8_t> image);

// Why a file from outside was not read.
enum class Refusal { unreadable, not_regular, not_matching, too_large };
struct FileError {
  Refusal refusal;
  std::error_code system;  // for unreadable
};

// A file from outside, read with bounds: opened without blocking (a FIFO stalls nothing),
// taken only when it is a regular file (no folder, FIFO or device, also behind a link), its
// first bytes compared with `header` before anything else is read (a file shorter than
// `header` comes back whole, for the caller's own check), and refused when it holds more than
// `largest` bytes.
std::expected<Bytes, FileError> read_outside_file(const std::filesystem::path& path, std::string_view header,
                                                  std::size_t largest);

// A password backup's file read for a restore, its header checked before the rest is read and
// its size bounded by kLargestContainer; every refusal has its text.
std::expected<Bytes, DbError> read_container(const std::filesystem::path& path);

// The whole content of a file, with the system's error on failure.
std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace dumvel::db::backup
