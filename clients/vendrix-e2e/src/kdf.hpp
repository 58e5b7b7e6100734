// HKDF-SHA256 (RFC 5869) and HMAC-SHA256 through OpenSSL 3: libsodium 1.0.18 has no HKDF.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e::detail {

// 32 bytes of output; an empty salt is the RFC's default of 32 zero bytes.
// Ends the process with "32 байта HKDF выдаёт" should OpenSSL refuse.
Secret hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info);

std::array<std::uint8_t, 32> hmac_sha256(KeyView key, std::span<const std::uint8_t> data);

}  // namespace vendrix_e2e::detail
