/*
 * Encrypts items into self-describing text and opens them again. The text is kSealedPrefix, a
 * decimal version, a dot, then the base64 of nonce, ciphertext and tag. seal draws a new random
 * nonce on each call and binds scope and context as associated data, so open needs the same pair
 * as well as the same key. Parsing lives in split, which version_of, is_sealed and open share.
 */
#include "vendrix_e2e/sealed.hpp"

#include <sodium.h>

#include <array>

#include "aead.hpp"
#include "sodium.hpp"
#include "vendrix_e2e/base64.hpp"

namespace vendrix_e2e {
namespace {

constexpr std::size_t kMaxVersionDigits = 9;

}  // namespace

std::string seal(KeyView key, std::uint32_t version, std::string_view scope, std::string_view context,
                 std::span<const std::uint8_t> plain) {
  detail::ready();
  std::vector<std::uint8_t> blob(kNonceBytes + plain.size() + kTagBytes);
  randombytes_buf(blob.data(), kNonceBytes);
  if (!detail::aead_encrypt(blob.data() + kNonceBytes, plain, detail::item_aad(scope, context), blob.data(), key)) {
    detail::die("XChaCha20-Poly1305 шифрует любой объём, что влезает в память");
  }
  std::string out;
  // Four characters per started group of three bytes: an empty plaintext makes a 40-byte blob, and
  // (40 + 2) / 3 * 4 = 56.
  out.reserve(kSealedPrefix.size() + kMaxVersionDigits + 1 + (blob.size() + 2) / 3 * 4 + 1);
  out += kSealedPrefix;
  out += std::to_string(version);
  out += '.';
  public_append_base64(out, blob);
  return out;
}

// After the prefix, "12.abc" has its dot at 2, the loop builds 1 and then 12, and the body is
// "abc". The body is not decoded here, so a result does not mean the base64 is valid.
std::optional<Split> split(std::string_view text) {
  if (!text.starts_with(kSealedPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kSealedPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > kMaxVersionDigits) return std::nullopt;
  std::uint32_t version = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    version = version * 10 + static_cast<std::uint32_t>(c - '0');  // nine digits always fit
  }
  // Refuses zero in any spelling, "0" or "000"; leading zeros are otherwise accepted, so "007"
  // reads as 7.
  if (version == 0) return std::nullopt;
  return Split{version, rest.substr(dot + 1)};
}

std::optional<std::uint32_t> version_of(std::string_view text) {
  auto parts = split(text);
  if (!parts) return std::nullopt;
  return parts->version;
}

// Checks the form without a key: text that passes may still fail to decrypt.
bool is_sealed(std::string_view text) {
  auto parts = split(text);
  if (!parts) return false;
  auto blob = public_from_base64(parts->body);
  return blob && blob->size() >= kMinBlobBytes;
}

std::expected<std::vector<std::uint8_t>, E2eError> open(KeyView key, std::string_view scope,
                                                        std::string_view context, std::string_view sealed) {
  const auto not_sealed = std::unexpected(E2eError::malformed(E2eError::kNotSealed));
  auto parts = split(sealed);
  if (!parts) return not_sealed;
  // The nonce is the body's first whole groups; the rest decodes into the buffer that is
  // decrypted in place and returned, so a large item costs one buffer, not three.
  constexpr std::size_t kNonceChars = kNonceBytes / 3 * 4;
  const std::string_view body = parts->body;
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // The cut falls on a base64 group boundary, 24 nonce bytes being exactly 32 characters, so the
  // two pieces decode independently. The length test comes first because the subtraction below
  // would wrap on a shorter body.
  if (body.size() < kNonceChars || public_decode_into(body.substr(0, kNonceChars), nonce.data()) != kNonceBytes) {
    return not_sealed;
  }
  std::vector<std::uint8_t> plain(base64_capacity(body.size() - kNonceChars));
  const auto sealed_bytes = public_decode_into(body.substr(kNonceChars), plain.data());
  // Without a whole tag the final resize would wrap below zero. Exactly one tag is valid and opens
  // as an empty plaintext.
  if (!sealed_bytes || *sealed_bytes < kTagBytes) return not_sealed;
  const std::span<const std::uint8_t> ciphertext(plain.data(), *sealed_bytes);
  // A wrong key, another scope or context and altered bytes all end in this one error.
  if (!detail::aead_decrypt(plain.data(), ciphertext, detail::item_aad(scope, context), nonce.data(), key)) {
    return std::unexpected(E2eError::decryption());
  }
  plain.resize(*sealed_bytes - kTagBytes);
  return plain;
}

}  // namespace vendrix_e2e
