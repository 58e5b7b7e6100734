// The recordings key: every phone and desktop of an account derives the same key from the
// sync passphrase, so no key ever travels.
#include <argon2.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "phone_records/seal.hpp"

namespace dumvel::phone_records::seal {

std::expected<Secret, std::string> derive_key(std::string_view passphrase, std::string_view account_id) {
  std::string salt_input(kSaltLabel);
  salt_input += account_id;
  std::uint8_t salt[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(salt_input.data()), salt_input.size(), salt);

  Secret key(vendrix_e2e::kKeyBytes);
  // libargon2 takes a writable password pointer but only reads it.
  std::string password(passphrase);
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = salt;
  ctx.saltlen = sizeof salt;
  ctx.t_cost = 3;
  ctx.m_cost = 65'536;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = password.size() > ARGON2_MAX_PWD_LENGTH ? ARGON2_PWD_TOO_LONG : argon2_ctx(&ctx, Argon2_id);
  std::fill(password.begin(), password.end(), '\0');
  if (rc != ARGON2_OK) return std::unexpected(fmt::format("не удалось получить ключ записей: {}", argon2_error_message(rc)));
  return key;
}

}  // namespace dumvel::phone_records::seal
