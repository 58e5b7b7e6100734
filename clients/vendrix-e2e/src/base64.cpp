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

// The standard alphabet's values; kRefused for every other byte ("=" included).
constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> v{};
  v.fill(kRefused);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return v;
}();

std::uint8_t value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

bool in_alphabet(std::string_view symbols) {
  std::uint8_t seen = 0;
  for (char c : symbols) seen |= value_of(c);
  return (seen & kRefused) == 0;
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

// EVP_DecodeBlock refuses every byte outside the alphabet except two cases the strict
// decoder refuses too: white space at either end of the text it is handed (trimmed) and
// "=" anywhere (read as "A"). So only the two edge groups of every call are checked symbol
// by symbol, and the symbols before the padding are searched for "=" (memchr speed); the
// rest of the text is checked by OpenSSL as it decodes.
std::optional<std::size_t> public_decode_into(std::string_view text, std::uint8_t* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  if (symbols.find('=') != std::string_view::npos) return std::nullopt;
  const std::uint8_t unused_bits = padding == 2 ? 0x0f : padding == 1 ? 0x03 : 0;
  if (padding != 0 && (value_of(symbols.back()) & unused_bits) != 0) return std::nullopt;
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kChunkChars) {
    const std::size_t n = std::min(kChunkChars, text.size() - at);
    if (!in_alphabet(symbols.substr(at, 4)) || !in_alphabet(symbols.substr(at + n - 4, 4))) return std::nullopt;
    const int got = EVP_DecodeBlock(out + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<std::size_t>(got);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  return written - padding;
}

std::optional<std::vector<std::uint8_t>> public_from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(base64_capacity(text.size()));
  auto n = public_decode_into(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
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
