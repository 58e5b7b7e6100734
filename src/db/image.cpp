#include "db/image.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "db/migrations/migrations.hpp"

namespace dumvel::db {
namespace {

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::expected<Connection, DbError> fresh_connection() {
  auto conn = Connection::open_memory();
  if (!conn) return conn;
  if (auto hardened = harden(*conn); !hardened) return std::unexpected(hardened.error());
  // The engine would otherwise keep temporary tables, large sorts and the copy a VACUUM
  // makes of the whole database in files on disk, in the clear.
  if (auto in_memory = conn->exec("PRAGMA temp_store = MEMORY"); !in_memory) return std::unexpected(in_memory.error());
  return conn;
}

// By default the engine would stop a memory database at 1 GiB, where the live database had
// no ceiling of its own.
constexpr auto kMaxImageBytes = static_cast<sqlite3_int64>(kLargestImage);

}  // namespace

std::expected<ImageBuffer, DbError> ImageBuffer::allocate(std::size_t size) {
  auto* data = static_cast<std::uint8_t*>(sqlite3_malloc64(size == 0 ? 1 : size));
  if (data == nullptr) return std::unexpected(DbError::out_of_memory());
  return ImageBuffer(data, size);
}

std::expected<ImageBuffer, DbError> ImageBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  auto buffer = allocate(bytes.size());
  if (buffer && !bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

ImageBuffer::~ImageBuffer() { sqlite3_free(data_); }

std::uint8_t* ImageBuffer::release() { return std::exchange(data_, nullptr); }

std::expected<void, DbError> harden(Connection& conn) {
  int rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  rc = sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  return {};
}

std::expected<void, DbError> load_image(Connection& conn, ImageBuffer image) {
  const auto size = static_cast<sqlite3_int64>(image.size());
  // The engine owns the buffer from here on, also when deserialize fails.
  int rc = sqlite3_deserialize(conn.raw(), "main", image.release(), size, size,
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  return {};
}

std::expected<void, DbError> load_image(Connection& conn, std::span<const std::uint8_t> image) {
  auto buffer = ImageBuffer::copy_of(image);
  if (!buffer) return std::unexpected(buffer.error());
  return load_image(conn, std::move(*buffer));
}

std::expected<void, DbError> load_image_read_only(Connection& conn, std::span<const std::uint8_t> image) {
  auto* data = const_cast<unsigned char*>(image.data());
  auto size = static_cast<sqlite3_int64>(image.size());
  int rc = sqlite3_deserialize(conn.raw(), "main", data, size, size, SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  return {};
}

std::expected<std::size_t, DbError> drop_foreign_schema_counted(Connection& conn) {
  struct Row {
    std::string type;
    std::string name;
  };
  auto rows = query_all(conn, "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')",
                        [](const Statement& s) { return Row{s.text(0), s.text(1)}; });
  if (!rows) return std::unexpected(rows.error());
  for (const Row& row : *rows) {
    std::string sql = "DROP ";
    sql += row.type == "view" ? "VIEW" : "TRIGGER";
    sql += " IF EXISTS ";
    sql += quote_identifier(row.name);
    if (auto dropped = conn.exec(sql); !dropped) return std::unexpected(dropped.error());
  }
  return rows->size();
}

std::expected<void, DbError> drop_foreign_schema(Connection& conn) {
  auto dropped = drop_foreign_schema_counted(conn);
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

std::expected<Connection, DbError> load_connection(ImageBuffer image) {
  auto conn = fresh_connection();
  if (!conn) return conn;
  const auto size = static_cast<sqlite3_int64>(image.size());
  if (auto loaded = load_image(*conn, std::move(image)); !loaded) return std::unexpected(loaded.error());
  // A database that lives here may grow as far as the engine can allocate; the images
  // load_image opens only to read or rewrite in place keep the engine's ceiling.
  sqlite3_int64 limit = std::max(kMaxImageBytes, size);
  int rc = sqlite3_file_control(conn->raw(), "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn->raw(), rc));
  return conn;
}

std::expected<Connection, DbError> load_connection(std::optional<std::span<const std::uint8_t>> image) {
  // A new database is an empty image: it lives in a buffer of its own from the start.
  auto buffer = ImageBuffer::copy_of(image.value_or(std::span<const std::uint8_t>()));
  if (!buffer) return std::unexpected(buffer.error());
  return load_connection(std::move(*buffer));
}

std::expected<bool, DbError> bring_to_current(Connection& conn) {
  auto dropped = drop_foreign_schema_counted(conn);
  if (!dropped) return std::unexpected(dropped.error());
  if (auto fk = conn.exec("PRAGMA foreign_keys = ON"); !fk) return std::unexpected(fk.error());
  auto applied = migrations::MigrationSet::all().apply(conn);
  if (!applied) return std::unexpected(applied.error());
  return *dropped > 0 || *applied > 0;
}

std::expected<Connection, DbError> conn_from_bytes(std::optional<std::span<const std::uint8_t>> image) {
  auto conn = load_connection(image);
  if (!conn) return conn;
  if (auto brought = bring_to_current(*conn); !brought) return std::unexpected(brought.error());
  return conn;
}

SerializedImage::SerializedImage(SerializedImage&& other) noexcept
    : data_(other.data_), size_(other.size_), owned_(other.owned_) {
  other.data_ = nullptr;
  other.owned_ = false;
}

SerializedImage::~SerializedImage() {
  if (owned_) sqlite3_free(const_cast<std::uint8_t*>(data_));
}

std::expected<bool, DbError> compact_if_sparse(Connection& conn) {
  auto count = [&](const char* pragma) {
    return query_row(conn, pragma, [](const Statement& s) { return s.int64(0); });
  };
  auto pages = count("PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  auto free = count("PRAGMA freelist_count");
  if (!free) return std::unexpected(free.error());
  if (*free * 4 <= *pages) return false;
  if (auto vacuumed = conn.exec("VACUUM"); !vacuumed) return std::unexpected(vacuumed.error());
  return true;
}

std::expected<SerializedImage, DbError> serialize_view(Connection& conn) {
  if (sqlite3_get_autocommit(conn.raw()) == 0)
    return std::unexpected(DbError::sqlite("cannot serialize inside a transaction", SQLITE_MISUSE));
  sqlite3_int64 size = 0;
  // The engine's own contiguous buffer where there is one (a loaded image), else a copy.
  if (auto* view = sqlite3_serialize(conn.raw(), "main", &size, SQLITE_SERIALIZE_NOCOPY); view != nullptr)
    return SerializedImage(view, static_cast<std::size_t>(size), false);
  unsigned char* copy = sqlite3_serialize(conn.raw(), "main", &size, 0);
  if (copy == nullptr) return std::unexpected(DbError::sqlite("could not serialize the database", SQLITE_NOMEM));
  return SerializedImage(copy, static_cast<std::size_t>(size), true);
}

std::expected<Bytes, DbError> serialize(Connection& conn) {
  auto image = serialize_view(conn);
  if (!image) return std::unexpected(image.error());
  auto bytes = image->bytes();
  return Bytes(bytes.begin(), bytes.end());
}

std::expected<Bytes, DbError> portable(std::span<const std::uint8_t> image) {
  auto conn = fresh_connection();
  if (!conn) return std::unexpected(conn.error());
  if (auto loaded = load_image(*conn, image); !loaded) return std::unexpected(loaded.error());
  // What the updates below drop would otherwise stay in free space and free pages of the
  // image that leaves this computer; set after loading, which opens the database afresh.
  if (auto wiped = conn->exec("PRAGMA secure_delete = ON"); !wiped) return std::unexpected(wiped.error());
  if (auto blanked = conn->exec("UPDATE cloud_account SET token = '', refresh_token = ''"); !blanked)
    return std::unexpected(blanked.error());
  if (auto cleared = conn->exec("UPDATE recording_speakers SET embedding = NULL"); !cleared)
    return std::unexpected(cleared.error());
  return serialize(*conn);
}

}  // namespace dumvel::db
