/*
 * Opens sealed recordings and supplies the header's JSON form, the key ids and the nonces the
 * format needs. Reading goes in one fixed order: prefix, version, key lookup, header, then the
 * segments. The file and in-memory entry points share that path and differ only in where the sound
 * goes. Each segment is authenticated before its bytes reach the writer, but the recording as a
 * whole is proven only when the last one opens, so both entry points discard the sound on failure.
 */
#include "phone_records/seal.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "phone_records/gcm.hpp"
#include "phone_records/segments.hpp"

namespace dumvel::phone_records::seal {

namespace json = vendrix_client::json;

// ---- the header -------------------------------------------------------------------------

json::Read<Header> Header::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object,
                 {"caseId", "caseNumber", "caseTitle", "name", "recordedAt", "durationMs", "fileName"});
  // Initialised by position: the order must follow Header's declaration, since two swapped strings
  // would still compile and trade their values.
  Header h{f.get<std::int64_t>("caseId"),     f.get<std::string>("caseNumber"), f.get<std::string>("caseTitle"),
           f.get<std::string>("name"),        f.get<std::string>("recordedAt"), f.get<std::int64_t>("durationMs"),
           f.get<std::string>("fileName")};
  return f.done(std::move(h));
}

json::Value Header::to_json() const {
  json::Value out = json::Value::object();
  out["caseId"] = case_id;
  out["caseNumber"] = case_number;
  out["caseTitle"] = case_title;
  out["name"] = name;
  out["recordedAt"] = recorded_at;
  out["durationMs"] = duration_ms;
  out["fileName"] = file_name;
  return out;
}

// The replace handler puts U+FFFD in place of invalid UTF-8; the default one would throw on a
// badly encoded title.
std::string Header::to_text() const { return to_json().dump(-1, ' ', false, json::Value::error_handler_t::replace); }

// ---- small operations -------------------------------------------------------------------

KeyId key_id(KeyView key) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  KeyId id;
  // Eight of the digest's 32 bytes only select a key; whether it is the right one is settled by
  // the header's tag in read_header.
  std::copy_n(digest, id.size(), id.begin());
  return id;
}

std::string not_ours() { return std::string(kDamaged); }

std::string io(std::error_code failure) {
  return fmt::format("не удалось записать или прочитать запись: {}", failure.message());
}

// A single read may return less than asked, so the loop resumes at `done` until a read gives zero.
// read_sealed depends on this: a count below kSegment must mean that the file has ended.
std::expected<std::size_t, std::string> fill(stream::Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = reader.read(buffer.subspan(done));
    if (!n) return std::unexpected(io(n.error()));
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

gcm::Nonce segments::nonce(std::span<const std::uint8_t, kNoncePrefixBytes> prefix, std::uint32_t counter,
                           std::uint8_t flag) {
  gcm::Nonce n;
  std::copy(prefix.begin(), prefix.end(), n.begin());
  // Big-endian, so counter 258 becomes 00 00 01 02. Under one key and prefix no counter and flag
  // pair may be used twice, as GCM breaks when a nonce repeats.
  n[7] = static_cast<std::uint8_t>(counter >> 24);
  n[8] = static_cast<std::uint8_t>(counter >> 16);
  n[9] = static_cast<std::uint8_t>(counter >> 8);
  n[10] = static_cast<std::uint8_t>(counter);
  n[11] = flag;
  return n;
}

// ---- the fixed prefix -------------------------------------------------------------------

namespace {

using Prefix = std::array<std::uint8_t, kPrefixBytes>;

std::expected<Prefix, std::string> read_prefix(stream::Reader& reader) {
  Prefix prefix;
  auto n = fill(reader, prefix);
  if (!n) return std::unexpected(std::move(n.error()));
  // The length test comes first so that memcmp never looks at bytes that were not read. The
  // version byte is left to read_sealed, which has its own message for it.
  if (*n < prefix.size() || std::memcmp(prefix.data(), kMagic.data(), kMagic.size()) != 0)
    return std::unexpected(not_ours());
  return prefix;
}

KeyId stored_id(const Prefix& p) {
  KeyId id;
  std::copy_n(p.begin() + 8, id.size(), id.begin());
  return id;
}

std::uint32_t stored_length(const Prefix& p) {
  // Little-endian, unlike the counter in the nonce: bytes 00 01 00 00 give 256.
  return static_cast<std::uint32_t>(p[23]) | static_cast<std::uint32_t>(p[24]) << 8 |
         static_cast<std::uint32_t>(p[25]) << 16 | static_cast<std::uint32_t>(p[26]) << 24;
}

std::span<const std::uint8_t, kNoncePrefixBytes> nonce_prefix(const Prefix& p) {
  return std::span<const std::uint8_t, kNoncePrefixBytes>(p.data() + 16, kNoncePrefixBytes);
}

// The result points into `keys`, so it is valid only as long as the caller's span. Null means that
// no key has the wanted id.
const Secret* find_key(std::span<const Secret> keys, const KeyId& wanted) {
  for (const Secret& k : keys) {
    if (k.size() == vendrix_e2e::kKeyBytes && key_id(k.key()) == wanted) return &k;
  }
  return nullptr;
}

std::expected<Header, std::string> read_header(stream::Reader& reader, gcm::Cipher& cipher, const Prefix& prefix) {
  const std::uint32_t n = stored_length(prefix);
  // The length comes from the unauthenticated prefix, so it is bounded before it sizes an
  // allocation.
  if (n > kMaxHeader) return std::unexpected(not_ours());
  std::vector<std::uint8_t> sealed(n);
  auto got = fill(reader, sealed);
  if (!got) return std::unexpected(std::move(got.error()));
  // Below 16 bytes `n - kTagBytes` would wrap around. With n = 216 the body is 200 bytes and the
  // tag the last 16.
  if (*got < n || n < kTagBytes) return std::unexpected(not_ours());
  auto body = std::span(sealed).first(n - kTagBytes);
  auto tag = std::span<const std::uint8_t, kTagBytes>(sealed.data() + body.size(), kTagBytes);
  // Decrypts in place: once this succeeds `body` holds the JSON text that is parsed next.
  if (!cipher.open(segments::header_nonce(nonce_prefix(prefix)), body, tag)) return std::unexpected(not_ours());
  auto header = json::read_text<Header>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!header) return std::unexpected(not_ours());
  return std::move(*header);
}

// The whole reading of a sealed recording from `reader`; the sound's end is asked of
// `open_out` only once the header has opened, so a file that is not ours makes nothing.
template <class OpenOut>
std::expected<Header, std::string> read_sealed(stream::Reader& reader, std::span<const Secret> keys, std::uint32_t first,
                                               OpenOut open_out) {
  auto prefix = read_prefix(reader);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // Tested before the key lookup, so a file of another version asks for an update even when its
  // key is missing too.
  if ((*prefix)[7] != kVersion) return std::unexpected(std::string(kNewer));
  const Secret* key = find_key(keys, stored_id(*prefix));
  if (key == nullptr) return std::unexpected(std::string(kNoKey));
  gcm::Cipher cipher(key->key(), gcm::Cipher::Way::open);
  if (!cipher.ok()) return std::unexpected(not_ours());
  auto header = read_header(reader, cipher, *prefix);
  if (!header) return header;

  std::expected<stream::Writer*, std::string> out = open_out();
  if (!out) return std::unexpected(std::move(out.error()));
  stream::Writer& writer = **out;
  segments::Buffers buffers;
  auto n = fill(reader, buffers.current());
  if (!n) return std::unexpected(std::move(n.error()));
  // At the top of each round current() holds the *n bytes of segment i. A sound of exactly 1 MiB
  // fills one segment, the look-ahead finds nothing (m = 0), and that segment counts as the last.
  for (std::uint32_t i = first;; ++i) {
    std::size_t m = 0;
    if (*n == kSegment) {
      auto next = fill(reader, buffers.next());
      if (!next) return std::unexpected(std::move(next.error()));
      m = *next;
    }
    const bool last = m == 0;
    // Sealed with the flag 00, segment FFFFFFFF would share the header's nonce.
    if (!last && i == segments::kLastCounter) return std::unexpected(not_ours());
    // Also refuses a file that ends right after its header: an empty sound still has one segment,
    // made of the tag alone.
    if (*n < kTagBytes) return std::unexpected(not_ours());
    auto body = buffers.current().first(*n - kTagBytes);
    auto tag = std::span<const std::uint8_t, kTagBytes>(body.data() + body.size(), kTagBytes);
    // The flag comes from the position in the file, not from a stored byte. A file cut at a
    // segment boundary makes a middle segment look last, so it is tried with flag 1 although it
    // was sealed with 0, and the tag fails.
    if (!cipher.open(segments::nonce(nonce_prefix(*prefix), i, last ? 1 : 0), body, tag))
      return std::unexpected(not_ours());
    if (auto w = writer.write(body); !w) return std::unexpected(io(w.error()));
    if (last) break;
    // The segment read ahead becomes the current one without a copy, and its length has to move
    // along with it.
    buffers.swap();
    *n = m;
  }
  if (auto f = writer.finish(); !f) return std::unexpected(io(f.error()));
  return std::move(*header);
}

std::expected<Header, std::string> open_into(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, std::span<const Secret> keys,
                                             std::uint32_t first) {
  auto in = stream::open_read(source);
  if (!in) return std::unexpected(io(in.error()));
  stream::Reader reader(*in);
  // Both live outside the callback because read_sealed goes on using the returned pointer after
  // the callback has ended.
  std::optional<stream::File> out;
  std::optional<stream::Writer> writer;
  auto header = read_sealed(reader, keys, first, [&]() -> std::expected<stream::Writer*, std::string> {
    auto file = stream::open_write(destination);
    if (!file) return std::unexpected(io(file.error()));
    out = std::move(*file);
    return &writer.emplace(*out);
  });
  if (!header) return header;
  // `out` is set here, since a header is returned only after the callback has opened the file. An
  // error on close fails the whole opening, because written data may be lost with it.
  if (auto c = out->close()) return std::unexpected(io(c));
  return header;
}

}  // namespace

std::expected<KeyId, std::string> needed_key(const std::filesystem::path& source) {
  auto in = stream::open_read(source);
  if (!in) return std::unexpected(io(in.error()));
  stream::Reader reader(*in);
  auto prefix = read_prefix(reader);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  return stored_id(*prefix);
}

std::expected<Header, std::string> detail::open_from(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     std::span<const Secret> keys, std::uint32_t first) {
  auto header = open_into(source, destination, keys, first);
  // Segments written before a later one failed would otherwise remain as a shortened recording.
  // The removal's own error is dropped so that the caller gets the first cause.
  if (!header) {
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  }
  return header;
}

std::expected<Header, std::string> open_bytes(std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& sound,
                                              std::span<const Secret> keys) {
  sound.clear();
  stream::Reader reader(sealed);
  stream::Writer writer(sound);
  auto header = read_sealed(reader, keys, 0, [&]() -> std::expected<stream::Writer*, std::string> { return &writer; });
  // Earlier segments may already be in `sound` when a later one fails.
  if (!header) sound.clear();
  return header;
}

std::expected<Header, std::string> open(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        std::span<const Secret> keys) {
  return detail::open_from(source, destination, keys, 0);
}

}  // namespace dumvel::phone_records::seal
