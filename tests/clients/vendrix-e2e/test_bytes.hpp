// Small helpers for the end-to-end tests: hex and text as bytes, fixed keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_e2e/secret.hpp"

namespace vendrix_e2e::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A key whose every byte is `fill`.
inline Secret filled_key(std::uint8_t fill) {
  Secret key(kKeyBytes);
  for (auto& b : key.bytes()) b = fill;
  return key;
}

}  // namespace vendrix_e2e::test
