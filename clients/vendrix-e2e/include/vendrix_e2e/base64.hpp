// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding). Encoding always pads;
// decoding is strict: canonical padding, no white space or other characters, zero
// unused bits in the last symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e {

std::string to_base64(std::span<const std::uint8_t> bytes);

// The most bytes a text of this length can decode to.
constexpr std::size_t base64_capacity(std::size_t text_size) { return text_size / 4 * 3; }

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

// The same texts, encoded and decoded at memory speed rather than in constant time: only
// for texts that are public anyway (sealed items, sealed blobs). Accepts and refuses
// exactly what from_base64 does.
std::string public_to_base64(std::span<const std::uint8_t> bytes);
// The same text added to the end of `out`, without a second buffer.
void public_append_base64(std::string& out, std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> public_from_base64(std::string_view text);
// Decodes into `out` (at least base64_capacity(text.size()) bytes): the decoded length, or
// none, with `out` then holding anything.
std::optional<std::size_t> public_decode_into(std::string_view text, std::uint8_t* out);

// For decoded key material: the buffer is a Secret, zeroed whatever the outcome.
std::optional<Secret> secret_from_base64(std::string_view text);

}  // namespace vendrix_e2e
