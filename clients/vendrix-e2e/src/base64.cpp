#include "vendrix_e2e/base64.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>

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

// OpenSSL counts in int: whole groups, well below INT_MAX, per call.
constexpr std::size_t kChunkBytes = 3 << 20;
constexpr std::size_t kChunkChars = kChunkBytes / 3 * 4;

constexpr std::uint8_t kRefused = 0x80;
constexpr std::uint8_t kHighByte = 0x40;

// The standard alphabet's values; kRefused for every other ASCII byte ("=" included).
// Bytes above 0x7f are marked, and a text holding one goes to the strict decoder so it is
// answered exactly as there (refused).
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> v{};
  for (std::size_t i = 0; i < 256; ++i) v[i] = i < 0x80 ? kRefused : kHighByte;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return v;
}();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

struct Checked {
  bool valid = false;
  bool high_byte = false;
  std::size_t padding = 0;
};

// Whether `text` is what libsodium's strict decoder accepts (whole groups, alphabet
// symbols before at most two "=", zero unused bits), and its padding. EVP_DecodeBlock
// alone would also take white space and padding anywhere.
Checked check(std::string_view text) {
  Checked out;
  std::uint8_t seen = 0;
  for (char c : text) seen |= value_of(c) & kHighByte;
  if (seen != 0) return {false, true, 0};
  if (text.size() % 4 != 0) return out;
  if (!text.empty() && text.back() == '=') out.padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view symbols = text.substr(0, text.size() - out.padding);
  for (char c : symbols) seen |= value_of(c) & kRefused;
  if (seen != 0) return out;
  const std::uint8_t unused_bits = out.padding == 2 ? 0x0f : out.padding == 1 ? 0x03 : 0;
  out.valid = (out.padding == 0 || (value_of(symbols.back()) & unused_bits) == 0);
  return out;
}

}  // namespace

void public_append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t written = out.size();
  out.resize(written + (bytes.size() + 2) / 3 * 4 + 1);  // + the zero OpenSSL writes
  for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
    const std::size_t n = std::min(kChunkBytes, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
}

std::string public_to_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  public_append_base64(out, bytes);
  return out;
}

std::optional<std::vector<std::uint8_t>> public_from_base64(std::string_view text) {
  const Checked checked = check(text);
  if (checked.high_byte) return from_base64(text);
  if (!checked.valid) return std::nullopt;
  std::vector<std::uint8_t> out(base64_capacity(text.size()));
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kChunkChars) {
    const std::size_t n = std::min(kChunkChars, text.size() - at);
    const int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<std::size_t>(got);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(written - checked.padding);
  return out;
}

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
