// The blind index: HMAC-SHA256 of a value under HKDF-SHA256(space key, index label),
// as 64 lower-case hexadecimal characters. Equal values under one key give equal
// indexes; nothing else can be learnt from it without the key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e {

std::string keyed_hash(KeyView key, std::span<const std::uint8_t> data);
bool is_keyed_hash(std::string_view text);

}  // namespace vendrix_e2e
