// The backup container and the vault's Base64 text of one; the first byte picks which.
// Oracle: only the container sealed here opens, and to its own payload: a changed
// container never opens.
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
    auto opened = dumvel::db::backup::unpack(body, kPassword);
    if (opened) fuzz::check(is_payload(*opened), "a container opened to another payload");
  } else {
    auto opened = dumvel::cloud::decrypt(fuzz::text(data + 1, size - 1), kPassword);
    if (opened) fuzz::check(is_payload(*opened), "a vault text opened to another payload");
  }
  return 0;
}
