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

// A ready connection at the current schema version: a fresh ":memory:" database loaded
// from `image` (or empty), hardened, stripped of any trigger or view the image brought,
// foreign keys on, migrated.
// The live connection keeps its pages in the engine's page cache rather than in one loaded
// buffer: serializing it inside an open transaction then yields the transaction's view,
// which is what lets a write seal its change before committing it.
std::expected<Connection, DbError> conn_from_bytes(std::optional<std::span<const std::uint8_t>> image);

// conn_from_bytes in two steps: the copy of `image` (or an empty database), hardened...
std::expected<Connection, DbError> load_connection(std::optional<std::span<const std::uint8_t>> image);
// ...then foreign schema dropped, foreign keys on, migrated. Answers whether the database
// changed on the way (so that its file must be written again).
std::expected<bool, DbError> bring_to_current(Connection& conn);

// Defensive mode on, trusted schema off.
std::expected<void, DbError> harden(Connection& conn);

// Drops every trigger and view: this schema has none, so whatever is there came with an image.
std::expected<void, DbError> drop_foreign_schema(Connection& conn);

// Hands a copy of `image` to the engine as the writable "main" database of `conn`.
std::expected<void, DbError> load_image(Connection& conn, std::span<const std::uint8_t> image);

// The plain image of "main": the complete SQLite database file, page for page.
std::expected<Bytes, DbError> serialize(Connection& conn);

// The same without a copy where the engine keeps the database in one buffer (a loaded
// image). Valid until the connection changes.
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
