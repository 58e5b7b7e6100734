/*
 * Computes X25519 public keys and shared secrets, making sure libsodium is started on each call. A
 * failed public key ends the process, while an unusable peer key returns nullopt for the caller to
 * report.
 */
#include "x25519.hpp"

#include <sodium.h>

#include "sodium.hpp"

namespace vendrix_e2e::detail {

std::array<std::uint8_t, kKeyBytes> public_of(KeyView secret) {
  ready();
  std::array<std::uint8_t, kKeyBytes> out{};
  if (crypto_scalarmult_base(out.data(), secret.data()) != 0) die("X25519 не даёт открытый ключ");
  return out;
}

std::optional<Secret> shared_secret(KeyView secret, KeyView peer_public) {
  ready();
  Secret shared(kKeyBytes);
  if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  return shared;
}

}  // namespace vendrix_e2e::detail
