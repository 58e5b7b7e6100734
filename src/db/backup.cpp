/*
 * Packs a raw database image into a password-protected container and back, restores an image over
 * the live database, and reads the files such bytes come from. pack and unpack mirror each other
 * around one byte layout: magic, version, three Argon2 costs, salt, then the nonce, ciphertext and
 * tag that Crypto produces. The bytes from read_container go to unpack, whose plaintext is an
 * image fit for restore_image. That function inspects the image in a throwaway in-memory
 * connection before it touches the live Database. No state is kept here between calls.
 */
#include "db/backup.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db/migrations/migrations.hpp"
#include "util/fd.hpp"
#include "util/unicode.hpp"

namespace dumvel::db::backup {
namespace {

constexpr const char* kNotABackup = "файл не похож на резервную копию Dumvel";
constexpr const char* kUnsupportedVersion = "неподдерживаемая версия файла резервной копии";
constexpr const char* kCostsOverLimits = "файл резервной копии требует недопустимых параметров";
constexpr const char* kBadParameters = "некорректные параметры резервной копии: ";
constexpr const char* kDerivationFailed = "не удалось получить ключ из пароля: ";
constexpr const char* kUnreadable = "не удалось прочитать файл: ";
constexpr const char* kNotAFile = "не удалось прочитать файл: это не обычный файл (папка, канал или устройство)";
constexpr const char* kTooLarge = "файл слишком велик для резервной копии Dumvel: копия не бывает больше 2 ГБ";
constexpr const char* kWrongPassword = "неверный пароль или повреждённый файл резервной копии";
// Every database this program made carries its schema version and its cases table.
constexpr const char* kOursSql =
    "SELECT (SELECT user_version FROM pragma_user_version) >= 1 AND "
    "EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'cases')";
constexpr const char* kNewerSchema =
    "копия сделана более новой версией Dumvel — обновите программу, чтобы её восстановить";

// Offsets into the container. They must agree with the order in which pack appends: the magic and
// the version byte fill 0 to 7, three 4-byte costs fill 8 to 19, and the salt fills 20 to 35.
constexpr std::size_t kMemoryAt = 8;
constexpr std::size_t kPassesAt = 12;
constexpr std::size_t kLanesAt = 16;
constexpr std::size_t kSaltAt = 20;
constexpr std::size_t kNonceAt = 36;

// Least significant byte first, whatever the machine's own order: 65536 is appended as 00 00 01
// 00, and get_u32 rebuilds it from the last byte down.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must know that `in` holds at least `at` + 4 bytes.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

// Only resource failures are failed derivations; every other code is a parameter Argon2 refused.
bool is_resource_failure(int rc) { return rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL; }

// Wipes the key when the derivation's scope ends.
struct KeyGuard {
  // A reference, so the guard must be declared after the key it wipes; locals are destroyed in
  // reverse order, and the key's storage is then still alive.
  crypto::Key& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

// The same password, salt and costs give the same key, which is what lets unpack repeat pack's
// derivation. The caller owns the returned key and has to wipe it.
std::expected<crypto::Key, DbError> derive_key(std::string_view password, Salt salt, std::uint32_t memory_kib,
                                               std::uint32_t passes, std::uint32_t lanes) {
  // Must come before the length is narrowed to 32 bits below: a length of 2^32 + 5 would otherwise
  // be hashed as 5 bytes.
  if (password.size() > ARGON2_MAX_PWD_LENGTH)
    return std::unexpected(DbError::crypto(kBadParameters + std::string(argon2_error_message(ARGON2_PWD_TOO_LONG))));
  crypto::Key key{};
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  // Argon2 reads the password only (no clear-password flag is set).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  // The lane count is part of what determines the key; the thread count only affects speed.
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    const char* prefix = is_resource_failure(rc) ? kDerivationFailed : kBadParameters;
    return std::unexpected(DbError::crypto(prefix + std::string(argon2_error_message(rc))));
  }
  return key;
}

// The length is what util::unicode::count reports, not the size in bytes. unpack doesn't apply
// this rule, so an existing container is judged by its own password alone.
std::expected<void, DbError> check_new_password(std::string_view password) {
  if (util::unicode::count(password) >= kMinPasswordChars) return {};
  return std::unexpected(DbError::crypto(fmt::format("пароль должен быть не короче {} символов", kMinPasswordChars)));
}

DbError wrong_password_or_corrupt() { return DbError::crypto(kWrongPassword); }

DbError not_a_backup() { return DbError::crypto(kNotABackup); }

std::expected<Bytes, DbError> pack(std::span<const std::uint8_t> payload, std::string_view password) {
  std::array<std::uint8_t, kSaltLen> salt{};
  // A fresh salt for each container makes the same password yield a different key every time.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    return std::unexpected(DbError::crypto("no random bytes for the salt"));
  auto key = derive_key(password, salt, kMemoryKib, kPasses, kLanes);
  if (!key) return std::unexpected(key.error());
  KeyGuard guard{*key};
  // The sealed layout of Crypto (nonce, ciphertext, tag) is exactly the container's tail.
  auto sealed = crypto::Crypto(*key).encrypt(payload);
  if (!sealed) return std::unexpected(sealed.error());

  Bytes out;
  out.reserve(kNonceAt + sealed->size());
  // The costs are written beside the salt so that unpack derives with the file's own values;
  // changing the constants later leaves existing containers readable.
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kFormatVersion);
  put_u32(out, kMemoryKib);
  put_u32(out, kPasses);
  put_u32(out, kLanes);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<Bytes, DbError> unpack(std::span<const std::uint8_t> container, std::string_view password) {
  return unpack(container, [&](Salt salt, std::uint32_t memory, std::uint32_t passes, std::uint32_t lanes) {
    return derive_key(password, salt, memory, passes, lanes);
  });
}

// Checks run from cheap to costly, so a foreign or unsupported file is refused before `derive`
// spends any memory or time.
std::expected<Bytes, DbError> unpack(std::span<const std::uint8_t> container, const Derive& derive) {
  // The size test has to come first: the reads below index at fixed offsets without checks of
  // their own.
  if (container.size() < kHeaderLen || !std::equal(kMagic.begin(), kMagic.end(), container.begin()))
    return std::unexpected(not_a_backup());
  if (container[kMagic.size()] != kFormatVersion) return std::unexpected(DbError::crypto(kUnsupportedVersion));
  std::uint32_t memory = get_u32(container, kMemoryAt);
  std::uint32_t passes = get_u32(container, kPassesAt);
  std::uint32_t lanes = get_u32(container, kLanesAt);
  // The costs come from the file and are not yet authenticated, so they are capped before use. A
  // value equal to its limit passes; values too low are left for `derive` to refuse.
  if (memory > kMaxMemoryKib || passes > kMaxPasses || lanes > kMaxLanes)
    return std::unexpected(DbError::crypto(kCostsOverLimits));

  auto key = derive(Salt(container.subspan(kSaltAt, kSaltLen)), memory, passes, lanes);
  if (!key) return std::unexpected(key.error());
  KeyGuard guard{*key};
  // The header is not handed to decrypt, but an altered salt or cost leads to another key, so
  // decryption fails just as it does for a wrong password. The two cases can't be told apart,
  // hence the shared message.
  auto plain = crypto::Crypto(*key).decrypt(container.subspan(kNonceAt));
  if (!plain) return std::unexpected(wrong_password_or_corrupt());
  return plain;
}

namespace {

struct ImageFacts {
  std::int64_t version = 0;
  bool ours = false;
};

// What an image's header and schema say, read where it lies without migrating it.
std::expected<ImageFacts, DbError> facts_of(std::span<const std::uint8_t> image) {
  auto conn = Connection::open_memory();
  if (!conn) return std::unexpected(conn.error());
  // Hardening precedes loading, so the image's content is first read by a connection already
  // restricted.
  if (auto hardened = harden(*conn); !hardened) return std::unexpected(hardened.error());
  if (auto loaded = load_image_read_only(*conn, image); !loaded) return std::unexpected(loaded.error());
  auto version = query_row(*conn, "PRAGMA user_version", [](const Statement& s) { return s.int64(0); });
  if (!version) return std::unexpected(version.error());
  auto ours = query_row(*conn, kOursSql, [](const Statement& s) { return s.int64(0) != 0; });
  if (!ours) return std::unexpected(ours.error());
  return ImageFacts{*version, *ours};
}

}  // namespace

// Reports the version even for a database that isn't ours; only restore_image acts on that.
std::expected<std::int64_t, DbError> image_schema_version(std::span<const std::uint8_t> image) {
  auto facts = facts_of(image);
  if (!facts) return std::unexpected(facts.error());
  return facts->version;
}

std::expected<void, DbError> restore_image(Database& db, std::span<const std::uint8_t> image, const Settle& settle,
                                           const DbError& not_ours) {
  auto facts = facts_of(image);
  // Bytes the engine does not take for a database at all are as foreign as another's.
  if (!facts) return std::unexpected(facts.error().kind == DbErrorKind::Sqlite ? not_ours : facts.error());
  // Tested before `ours`, so a copy from a newer schema that no longer has the cases table still
  // gets the advice to update, not the foreign-file error.
  if (facts->version > migrations::kLatestVersion) return std::unexpected(DbError::message(kNewerSchema));
  if (!facts->ours) return std::unexpected(not_ours);
  if (!settle) return db.restore_from_raw(image);
  // The condition accepts unconditionally; this form is used for its `settle` parameter.
  auto restored = db.restore_from_raw_if(
      image, [](Connection&) -> std::expected<bool, DbError> { return true; }, settle);
  if (!restored) return std::unexpected(restored.error());
  return {};
}

// With a non-empty header, a success does not prove a match: a file shorter than the header is
// returned as it is. An empty header skips the comparison.
std::expected<Bytes, FileError> read_outside_file(const std::filesystem::path& path, std::string_view header,
                                                  std::size_t largest) {
  auto fail = [](Refusal refusal, int err = 0) {
    return std::unexpected(FileError{refusal, std::error_code(err, std::system_category())});
  };
  // Without O_NONBLOCK, opening a named pipe would hang until a writer appeared; O_NOCTTY keeps a
  // terminal device from becoming the controlling one.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Refusal::unreadable, errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Refusal::unreadable, errno);
  if (!S_ISREG(st.st_mode)) return fail(Refusal::not_regular);
  Bytes out;
  // Reads on until `out` holds `limit` bytes or the file ends.
  auto read_to = [&](std::size_t limit) -> bool {
    std::uint8_t chunk[1 << 16];
    while (out.size() < limit) {
      ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - out.size()));
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return true;
  };
  // Reading the header alone first lets a huge foreign file be refused as not matching after a few
  // bytes, ahead of the size test.
  if (!read_to(header.size())) return fail(Refusal::unreadable, errno);
  // Too short to compare; for read_container's callers, unpack's own size check turns such bytes
  // into the not-a-backup error.
  if (out.size() < header.size()) return out;
  if (!std::equal(header.begin(), header.end(), out.begin())) return fail(Refusal::not_matching);
  // An early refusal that saves reading; the size may be stale by now, so the count of bytes
  // actually read is tested again below.
  if (static_cast<std::uint64_t>(st.st_size) > largest) return fail(Refusal::too_large);
  out.reserve(static_cast<std::size_t>(st.st_size));
  // One byte past the bound tells a file that grew since from one that did not.
  if (!read_to(largest == SIZE_MAX ? largest : largest + 1)) return fail(Refusal::unreadable, errno);
  if (out.size() > largest) return fail(Refusal::too_large);
  return out;
}

std::expected<Bytes, DbError> read_container(const std::filesystem::path& path) {
  auto bytes = read_outside_file(path, kMagic, kLargestContainer);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().refusal) {
    case Refusal::unreadable: return std::unexpected(DbError::message(kUnreadable + bytes.error().system.message()));
    case Refusal::not_regular: return std::unexpected(DbError::message(kNotAFile));
    case Refusal::not_matching: return std::unexpected(not_a_backup());
    case Refusal::too_large: break;
  }
  return std::unexpected(DbError::message(kTooLarge));
}

// With an empty header there is nothing to mismatch, so a refusal other than an unreadable file,
// such as a folder or a pipe, becomes invalid_argument.
std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto bytes = read_outside_file(path, {}, SIZE_MAX);
  if (bytes) return std::move(*bytes);
  if (bytes.error().refusal == Refusal::unreadable) return std::unexpected(bytes.error().system);
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

}  // namespace dumvel::db::backup
