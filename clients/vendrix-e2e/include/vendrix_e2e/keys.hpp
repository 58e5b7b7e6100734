// Making keys and writing them as text. Device secrets are kept as drawn: X25519
// clamps inside every operation, never on the stored bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vendrix_e2e/error.hpp"
#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e {

Secret new_space_key();
Secret new_device_secret();

// Base64 of the X25519 public key (44 characters).
std::string device_public(KeyView device_secret);
bool is_public_key(std::string_view text);

std::string key_to_b64(KeyView key);
// Strict Base64 of exactly 32 bytes, else "ключ".
std::expected<Secret, E2eError> key_from_b64(std::string_view text);

}  // namespace vendrix_e2e
