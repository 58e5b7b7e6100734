#include "vendrix_e2e/base64.hpp"

#include <sodium.h>

#include "sodium.hpp"

namespace vendrix_e2e {
namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;

// Decodes into `out` (at least base64_capacity bytes); the decoded length, or none.
// No ignored characters and no end pointer, so libsodium refuses anything after the
// padding as well as every character outside the alphabet.
std::optional<std::size_t> decode_into(std::string_view text, std::uint8_t* out, std::size_t capacity) {
  // A text shorter than one group has no buffer to decode into (libsodium must not be
  // handed a null one): only the empty text decodes, to nothing.
  if (capacity == 0) return text.empty() ? std::optional<std::size_t>(0) : std::nullopt;
  // libsodium takes some bytes above 0x7f for symbols ("HH\x84\x84" decodes): only the
  // alphabet and the padding reach it.
  for (const char c : text) {
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
    if (!symbol) return std::nullopt;
  }
  detail::ready();
  std::size_t written = 0;
  if (sodium_base642bin(out, capacity, text.data(), text.size(), nullptr, &written, nullptr, kVariant) != 0) {
    return std::nullopt;
  }
  return written;
}

}  // namespace

std::string to_base64(std::span<const std::uint8_t> bytes) {
  detail::ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();  // the terminating zero libsodium writes
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(base64_capacity(text.size()));
  auto n = decode_into(text, out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<Secret> secret_from_base64(std::string_view text) {
  Secret out(base64_capacity(text.size()));
  auto n = decode_into(text, out.data(), out.size());
  if (!n) return std::nullopt;
  out.shrink(*n);
  return out;
}

}  // namespace vendrix_e2e
