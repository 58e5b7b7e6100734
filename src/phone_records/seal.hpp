// The sealed recording file: how a phone recording travels to the desktop through the
// service without the service seeing the sound or its header.
//
//   0   7  "DUMVREC"
//   7   1  version 1
//   8   8  key id (the first 8 bytes of SHA-256 of the key)
//   16  7  nonce prefix, random for every file
//   23  4  N, the sealed header's length, u32 little-endian, at most 65,536
//   27  N  the header JSON sealed (AES-256-GCM, tag appended)
//   ... the sound in 1 MiB chunks, each sealed to chunk + 16 bytes, back to back
//
// Nonces: header = prefix ‖ FF FF FF FF ‖ 00; segment i = prefix ‖ BE32(i) ‖ 01 for the last
// segment, 00 for the others (the STREAM construction), so reordered, dropped, cut or
// extended segments fail to open. A segment FFFFFFFF can only be the last one: sealed with
// the flag 00 its nonce would be the header's.
//
// Both directions stream with a one-segment look-ahead: memory stays at two segment
// buffers whatever the length of the recording. Every error is a Russian sentence for the
// user; callers pass it on unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "phone_records/stream.hpp"
#include "vendrix_client/json.hpp"
#include "vendrix_e2e/secret.hpp"

namespace dumvel::phone_records::seal {

using vendrix_e2e::KeyView;
using vendrix_e2e::Secret;

inline constexpr std::string_view kMagic = "DUMVREC";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kPrefixBytes = 27;
inline constexpr std::size_t kNoncePrefixBytes = 7;
inline constexpr std::uint32_t kMaxHeader = 65'536;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kChunk = 1'048'576;
inline constexpr std::size_t kSegment = kChunk + kTagBytes;

inline constexpr std::string_view kDamaged = "это не запись Dumvel или она повреждена";
inline constexpr std::string_view kNewer = "запись сделана более новой версией Dumvel — обновите программу";
inline constexpr std::string_view kNoKey = "нет ключа для этой записи — синхронизируйтесь на этом устройстве";
inline constexpr std::string_view kTooLong = "запись слишком длинная";

using KeyId = std::array<std::uint8_t, 8>;
using Result = std::expected<void, std::string>;

// The header sealed into every recording; also the `header` of an outbox item.
struct Header {
  std::int64_t case_id = 0;
  std::string case_number;
  std::string case_title;
  std::string name;
  std::string recorded_at;
  std::int64_t duration_ms = 0;
  std::string file_name;

  // Every key required, unknown keys ignored, a repeated key refused.
  static vendrix_client::json::Read<Header> from_json(const vendrix_client::json::Value& v);
  vendrix_client::json::Value to_json() const;
  // Compact, keys in declaration order.
  std::string to_text() const;
  bool operator==(const Header&) const = default;
};

KeyId key_id(KeyView key);

std::string not_ours();
std::string io(std::error_code failure);

// Reads until `buffer` is full or the file ends; a short count means the end was reached.
std::expected<std::size_t, std::string> fill(stream::Reader& reader, std::span<std::uint8_t> buffer);

// The key id stored in the file; checks the prefix's length and magic, not the version.
std::expected<KeyId, std::string> needed_key(const std::filesystem::path& source);

// Opens `source` with the first of `keys` whose id the file names, writes the sound to
// `destination` (created or truncated, forced to disk) and returns the header. On failure
// `destination` does not exist afterwards; `source` is never changed.
std::expected<Header, std::string> open(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        std::span<const Secret> keys);

// The same over bytes in memory: the sound into `sound`, left empty on failure.
std::expected<Header, std::string> open_bytes(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& sound,
                                              std::span<const Secret> keys);

// Seals `sound` with `key` and a fresh nonce prefix into `sealed` (created or truncated),
// forced to disk before it returns. A failure may leave a partial `sealed` file behind.
Result write(const std::filesystem::path& sound, const std::filesystem::path& sealed, const Header& header,
             KeyView key);

// The key of a passphrase for an account: Argon2id (v0x13, 64 MiB, 3 passes, 1 lane) under
// the salt SHA-256(kSaltLabel ‖ account id).
inline constexpr std::string_view kSaltLabel = "dumvel-recordings-v1:";
static_assert(kSaltLabel.size() == 21);
std::expected<Secret, std::string> derive_key(std::string_view passphrase, std::string_view account_id);

namespace detail {
// The two directions with the segment counter starting at `first`: lets a test reach the
// end of the 32-bit counter without writing 4 PiB.
std::expected<Header, std::string> open_from(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, std::span<const Secret> keys,
                                             std::uint32_t first);
Result write_from(const std::filesystem::path& sound, const std::filesystem::path& sealed, const Header& header,
                  KeyView key, std::uint32_t first);
}  // namespace detail

}  // namespace dumvel::phone_records::seal
