// X25519 through libsodium; the scalar is clamped inside each call, never stored so.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e::detail {

std::array<std::uint8_t, kKeyBytes> public_of(KeyView secret);

// None when the result is all zeros: the peer's key is a low-order point.
std::optional<Secret> shared_secret(KeyView secret, KeyView peer_public);

}  // namespace vendrix_e2e::detail
