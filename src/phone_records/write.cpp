// The sealing steps: the phone outbox seals every recording through here.
#include <openssl/rand.h>

#include "phone_records/gcm.hpp"
#include "phone_records/seal.hpp"
#include "phone_records/segments.hpp"

namespace dumvel::phone_records::seal {
namespace {

using Fail = std::unexpected<std::string>;

// Least significant byte first whatever the machine's own order: 0x112 gives 12 01 00 00.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Seals the header text in place, then writes magic, version, key id, nonce prefix, length and
// sealed text in that order. The parts before the sealed text go out unencrypted.
Result write_prefix(stream::Writer& w, gcm::Cipher& cipher, const Header& header, KeyView key,
                    std::span<const std::uint8_t, kNoncePrefixBytes> prefix) {
  const std::string text = header.to_text();
  if (text.size() + kTagBytes > kMaxHeader) return Fail(std::string(kTooLong));
  std::vector<std::uint8_t> sealed(text.begin(), text.end());
  sealed.resize(text.size() + kTagBytes);
  auto body = std::span(sealed).first(text.size());
  if (!cipher.seal(segments::header_nonce(prefix), body,
                   std::span<std::uint8_t, kTagBytes>(sealed.data() + text.size(), kTagBytes)))
    return Fail(io(std::make_error_code(std::errc::io_error)));
  const KeyId id = key_id(key);
  const std::uint8_t version = kVersion;
  // The length counts the tag as well as the text, as the limit check above does.
  const auto length = le32(static_cast<std::uint32_t>(sealed.size()));
  for (auto part : {bytes_of(kMagic), std::span<const std::uint8_t>(&version, 1), std::span<const std::uint8_t>(id),
                    std::span<const std::uint8_t>(prefix), std::span<const std::uint8_t>(length),
                    std::span<const std::uint8_t>(sealed)}) {
    if (auto r = w.write(part); !r) return Fail(io(r.error()));
  }
  return {};
}

// Seals the sound chunk by chunk, reading one chunk ahead, because a segment's nonce carries
// whether it is the last. After a failure the output path may hold an incomplete file.
Result write_into(const std::filesystem::path& sound, const std::filesystem::path& sealed, const Header& header,
                  KeyView key, std::uint32_t first) {
  std::array<std::uint8_t, kNoncePrefixBytes> prefix;
  // A fresh prefix for each file: GCM must not meet the same nonce twice under one key, and the
  // counter starts over with every file.
  if (RAND_bytes(prefix.data(), static_cast<int>(prefix.size())) != 1)
    return Fail(io(std::make_error_code(std::errc::io_error)));
  gcm::Cipher cipher(key, gcm::Cipher::Way::seal);
  if (!cipher.ok()) return Fail(io(std::make_error_code(std::errc::io_error)));

  auto in = stream::open_read(sound);
  if (!in) return Fail(io(in.error()));
  auto out = stream::open_write(sealed);
  if (!out) return Fail(io(out.error()));
  stream::Reader reader(*in);
  stream::Writer writer(*out);
  if (auto r = write_prefix(writer, cipher, header, key, prefix); !r) return r;

  segments::Buffers buffers;
  auto n = fill(reader, buffers.current().first(kChunk));
  if (!n) return Fail(std::move(n.error()));
  for (std::uint32_t i = first;; ++i) {
    std::size_t m = 0;
    // A short chunk already is the end, so only a full one needs the look ahead. A sound of
    // exactly two chunks gives two segments, the second marked last because m is 0; an empty sound
    // gives one segment holding just a tag.
    if (*n == kChunk) {
      auto next = fill(reader, buffers.next().first(kChunk));
      if (!next) return Fail(std::move(next.error()));
      m = *next;
    }
    const bool last = m == 0;
    // Only a last segment may use the final counter value. Stopping here keeps i from wrapping
    // round to nonces already used.
    if (!last && i == segments::kLastCounter) return Fail(std::string(kTooLong));
    auto segment = buffers.current().first(*n + kTagBytes);
    if (!cipher.seal(segments::nonce(prefix, i, last ? 1 : 0), segment.first(*n),
                     std::span<std::uint8_t, kTagBytes>(segment.data() + *n, kTagBytes)))
      return Fail(io(std::make_error_code(std::errc::io_error)));
    if (auto w = writer.write(segment); !w) return Fail(io(w.error()));
    if (last) break;
    // The chunk read ahead becomes the current one, and its size must move with it; the written
    // buffer is free for the next read.
    buffers.swap();
    *n = m;
  }
  if (auto f = writer.finish(); !f) return Fail(io(f.error()));
  if (auto c = out->close()) return Fail(io(c));
  return {};
}

}  // namespace

// Lets the caller choose the first counter: starting at kLastCounter, a sound longer than one
// chunk fails with kTooLong.
Result detail::write_from(const std::filesystem::path& sound, const std::filesystem::path& sealed,
                          const Header& header, KeyView key, std::uint32_t first) {
  return write_into(sound, sealed, header, key, first);
}

Result write(const std::filesystem::path& sound, const std::filesystem::path& sealed, const Header& header,
             KeyView key) {
  return write_into(sound, sealed, header, key, 0);
}

}  // namespace dumvel::phone_records::seal
