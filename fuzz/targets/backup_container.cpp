// The backup container and the vault's Base64 text of one; the first byte picks which.
// Oracle: only the container sealed here opens, and to its own payload: a changed
// container never opens.
// The real Argon2id runs once, for the salt and costs sealed here; every other header gets
// Argon2id at its least cost (its parameter checks still run), so that an input costs the
// parse and the authentication, not the up to 256 MiB a header may ask for.
#include <algorithm>

#include "cloud/vault.hpp"
#include "db/backup.hpp"
#include "fuzz.hpp"
#include "vendrix_e2e/base64.hpp"

namespace {
constexpr std::string_view kPassword = "Пароль резервной копии 1";
const std::string kPayload = "SQLite format 3\0 a database image", kNotPassword = "другой";

const dumvel::db::Bytes& sealed() {
  static const dumvel::db::Bytes bytes = *dumvel::db::backup::pack(
      {reinterpret_cast<const std::uint8_t*>(kPayload.data()), kPayload.size()}, kPassword);
  return bytes;
}

constexpr std::size_t kSaltAt = 20;

std::expected<dumvel::db::crypto::Key, dumvel::db::DbError> derive(dumvel::db::backup::Salt salt, std::uint32_t memory,
                                                                   std::uint32_t passes, std::uint32_t lanes) {
  namespace backup = dumvel::db::backup;
  const auto sealed_salt = backup::Salt(sealed().data() + kSaltAt, backup::kSaltLen);
  static const auto sealed_key =
      backup::derive_key(kPassword, sealed_salt, backup::kMemoryKib, backup::kPasses, backup::kLanes);
  if (memory == backup::kMemoryKib && passes == backup::kPasses && lanes == backup::kLanes &&
      std::equal(salt.begin(), salt.end(), sealed_salt.begin()))
    return sealed_key;
  return backup::derive_key(kPassword, salt, std::min(memory, 8 * lanes), std::min(passes, 1u), lanes);
}

bool is_payload(const dumvel::db::Bytes& b) { return std::string(b.begin(), b.end()) == kPayload; }
}  // namespace

std::vector<std::string> fuzz::seeds() {
  const std::string raw(sealed().begin(), sealed().end());
  return {std::string(1, '\0') + raw, std::string(1, '\1') + vendrix_e2e::to_base64(sealed())};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body{data + 1, size - 1};
  if (data[0] % 2 == 0) {
    auto opened = dumvel::db::backup::unpack(body, derive);
    if (opened) fuzz::check(is_payload(*opened), "a container opened to another payload");
  } else {
    auto opened = dumvel::cloud::decrypt(fuzz::text(data + 1, size - 1), derive);
    if (opened) fuzz::check(is_payload(*opened), "a vault text opened to another payload");
  }
  return 0;
}
