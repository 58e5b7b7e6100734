#include "db/backup.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "db/database.hpp"
#include "db/migrations/migrations.hpp"
#include "util/unicode.hpp"

namespace dumvel::db::backup {
namespace {

constexpr const char* kNotABackup = "файл не похож на резервную копию Dumvel";
constexpr const char* kUnsupportedVersion = "неподдерживаемая версия файла резервной копии";
constexpr const char* kCostsOverLimits = "файл резервной копии требует недопустимых параметров";
constexpr const char* kBadParameters = "некорректные параметры резервной копии: ";
constexpr const char* kDerivationFailed = "не удалось получить ключ из пароля: ";
constexpr const char* kWrongPassword = "неверный пароль или повреждённый файл резервной копии";
constexpr const char* kNewerSchema =
    "копия сделана более новой версией Dumvel — обновите программу, чтобы её восстановить";

constexpr std::size_t kMemoryAt = 8;
constexpr std::size_t kPassesAt = 12;
constexpr std::size_t kLanesAt = 16;
constexpr std::size_t kSaltAt = 20;
constexpr std::size_t kNonceAt = 36;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

// Only resource failures are failed derivations; every other code is a parameter Argon2 refused.
bool is_resource_failure(int rc) { return rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL; }

// Wipes the key when the derivation's scope ends.
struct KeyGuard {
  crypto::Key& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::expected<crypto::Key, DbError> derive_key(std::string_view password, Salt salt, std::uint32_t memory_kib,
                                               std::uint32_t passes, std::uint32_t lanes) {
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

std::expected<void, DbError> check_new_password(std::string_view password) {
  if (util::unicode::count(password) >= kMinPasswordChars) return {};
  return std::unexpected(DbError::crypto(fmt::format("пароль должен быть не короче {} символов", kMinPasswordChars)));
}

DbError wrong_password_or_corrupt() { return DbError::crypto(kWrongPassword); }

std::expected<Bytes, DbError> pack(std::span<const std::uint8_t> payload, std::string_view password) {
  std::array<std::uint8_t, kSaltLen> salt{};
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

std::expected<Bytes, DbError> unpack(std::span<const std::uint8_t> container, const Derive& derive) {
  if (container.size() < kHeaderLen || !std::equal(kMagic.begin(), kMagic.end(), container.begin()))
    return std::unexpected(DbError::crypto(kNotABackup));
  if (container[kMagic.size()] != kFormatVersion) return std::unexpected(DbError::crypto(kUnsupportedVersion));
  std::uint32_t memory = get_u32(container, kMemoryAt);
  std::uint32_t passes = get_u32(container, kPassesAt);
  std::uint32_t lanes = get_u32(container, kLanesAt);
  if (memory > kMaxMemoryKib || passes > kMaxPasses || lanes > kMaxLanes)
    return std::unexpected(DbError::crypto(kCostsOverLimits));

  auto key = derive(Salt(container.subspan(kSaltAt, kSaltLen)), memory, passes, lanes);
  if (!key) return std::unexpected(key.error());
  KeyGuard guard{*key};
  auto plain = crypto::Crypto(*key).decrypt(container.subspan(kNonceAt));
  if (!plain) return std::unexpected(wrong_password_or_corrupt());
  return plain;
}

std::expected<std::int64_t, DbError> image_schema_version(std::span<const std::uint8_t> image) {
  auto conn = Connection::open_memory();
  if (!conn) return std::unexpected(conn.error());
  if (auto hardened = harden(*conn); !hardened) return std::unexpected(hardened.error());
  // Read where it lies: only its header is looked at.
  if (auto loaded = load_image_read_only(*conn, image); !loaded) return std::unexpected(loaded.error());
  return query_row(*conn, "PRAGMA user_version", [](const Statement& s) { return s.int64(0); });
}

std::expected<void, DbError> restore_image(Database& db, std::span<const std::uint8_t> image, const Settle& settle) {
  auto version = image_schema_version(image);
  if (!version) return std::unexpected(version.error());
  if (*version > migrations::kLatestVersion) return std::unexpected(DbError::message(kNewerSchema));
  if (!settle) return db.restore_from_raw(image);
  auto restored = db.restore_from_raw_if(
      image, [](Connection&) -> std::expected<bool, DbError> { return true; }, settle);
  if (!restored) return std::unexpected(restored.error());
  return {};
}

std::expected<Bytes, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto fail = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail();
  Bytes out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace dumvel::db::backup
