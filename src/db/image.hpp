// Building connections from database images and turning them back into bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::db {

// The largest image the engine can hold: it allocates no block of 2 GiB or more, so a memory
// database can grow no further.
inline constexpr std::size_t kLargestImage = 0x7fff0000;

// A buffer from the engine's allocator, which a loaded database takes over whole: the live
// database is one such buffer (the engine's memory database), so its image is sealed from
// where it lies and a file is decrypted straight into the buffer the engine then owns.
class ImageBuffer {
 public:
  // DbError::OutOfMemory when the engine cannot allocate `size` bytes.
  static std::expected<ImageBuffer, DbError> allocate(std::size_t size);
  static std::expected<ImageBuffer, DbError> copy_of(std::span<const std::uint8_t> bytes);
  ImageBuffer(ImageBuffer&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;
  ImageBuffer& operator=(ImageBuffer&&) = delete;
  ~ImageBuffer();

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  // Hands the buffer over; the caller frees it with sqlite3_free.
  std::uint8_t* release();

 private:
  ImageBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_;
  std::size_t size_;
};

// A ready connection at the current schema version: a fresh ":memory:" database loaded
// from `image` (or empty), hardened, stripped of any trigger or view the image brought,
// foreign keys on, migrated.
std::expected<Connection, DbError> conn_from_bytes(std::optional<std::span<const std::uint8_t>> image);

// conn_from_bytes in two steps: the database of `image` (a copy of it, or an empty one),
// hardened...
std::expected<Connection, DbError> load_connection(std::optional<std::span<const std::uint8_t>> image);
std::expected<Connection, DbError> load_connection(ImageBuffer image);
// ...then foreign schema dropped, foreign keys on, migrated. Answers whether the database
// changed on the way (so that its file must be written again).
std::expected<bool, DbError> bring_to_current(Connection& conn);

// Defensive mode on, trusted schema off.
std::expected<void, DbError> harden(Connection& conn);

// Drops every trigger and view: this schema has none, so whatever is there came with an image.
std::expected<void, DbError> drop_foreign_schema(Connection& conn);

// Hands `image` to the engine as the writable "main" database of `conn`, a memory database
// that owns the buffer and grows it as it needs, up to the engine's default ceiling (1 GiB);
// load_connection lifts the ceiling to what the engine can allocate.
std::expected<void, DbError> load_image(Connection& conn, ImageBuffer image);
// The same with a copy of `image`.
std::expected<void, DbError> load_image(Connection& conn, std::span<const std::uint8_t> image);
// `image` read in place as the read-only "main" database of `conn`; it must outlive `conn`.
std::expected<void, DbError> load_image_read_only(Connection& conn, std::span<const std::uint8_t> image);

// VACUUM when free pages make up more than a quarter of the database: the image, and with it
// the file, shrinks back after large deletions. Outside any transaction only. Answers
// whether it ran.
std::expected<bool, DbError> compact_if_sparse(Connection& conn);

// The plain image of "main": the complete SQLite database file, page for page.
std::expected<Bytes, DbError> serialize(Connection& conn);

// The same without a copy where the engine keeps the database in one buffer (a loaded
// image, as every connection made here is). Valid until the connection changes. Outside a
// transaction only: inside one the buffer lags behind the transaction's own pages.
class SerializedImage {
 public:
  SerializedImage(const std::uint8_t* data, std::size_t size, bool owned) : data_(data), size_(size), owned_(owned) {}
  SerializedImage(SerializedImage&& other) noexcept;
  SerializedImage(const SerializedImage&) = delete;
  SerializedImage& operator=(const SerializedImage&) = delete;
  SerializedImage& operator=(SerializedImage&&) = delete;
  ~SerializedImage();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  bool owned_;
};
std::expected<SerializedImage, DbError> serialize_view(Connection& conn);

// The image with every cloud token emptied and every voice print removed. Takes no lock;
// runs no migration: the input is a snapshot of the live database.
std::expected<Bytes, DbError> portable(std::span<const std::uint8_t> image);

// Opens `image` as a temporary database brought to the current schema and runs `reader` on it
// (a function of Connection& returning std::expected<T, DbError>). The live database is not touched.
template <class F>
auto inspect_raw(std::span<const std::uint8_t> image, F&& reader) -> std::invoke_result_t<F&, Connection&> {
  auto conn = conn_from_bytes(image);
  if (!conn) return std::unexpected(conn.error());
  return reader(*conn);
}

}  // namespace dumvel::db
