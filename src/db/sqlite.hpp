// A small RAII layer over SQLite that every repository uses.
//
//   auto n = db::query_row(conn, "SELECT count(*) FROM cases WHERE type = ?1",
//                          [](const db::Statement& s) { return s.int64(0); }, type);
//   auto changed = db::execute(conn, "DELETE FROM cases WHERE id = ?1", id);
//
// Engine failures come back as DbError::Sqlite carrying SQLite's own message
// ("FOREIGN KEY constraint failed"); a query_row that finds no row answers
// DbError::no_rows() ("Query returned no rows").
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace dumvel::db {

using Bytes = std::vector<std::uint8_t>;

class Statement;

// Idle prepared statements of one connection, by SQL text. Repositories prepare the same
// few statements over and over (one per case when listing cases); reusing them saves most
// of the cost of a read.
struct StatementCache {
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  std::size_t size = 0;
  ~StatementCache();
};

// Row changes seen on one connection, counted by table, and the writes undone on it; what
// repositories keep in memory beside the connection (an index of a table) checks these.
struct ChangeWatch {
  std::vector<std::pair<std::string, std::uint64_t>> tables;
  std::uint64_t undone = 0;
  // Also told of every row change while set (a write's own change flags).
  void (*listener)(void* arg, const char* table) = nullptr;
  void* listener_arg = nullptr;
  std::unordered_map<std::type_index, std::shared_ptr<void>> kept;
};

// The engine's error for this connection, as DbError::Sqlite.
DbError sqlite_error(sqlite3* db, int rc);

// Owns one sqlite3 connection. Move-only.
class Connection {
 public:
  Connection() = default;
  // Watches the connection's row changes and rollbacks from here on (the engine's update
  // and rollback hooks belong to the Connection).
  explicit Connection(sqlite3* raw);

  // A connection to a fresh ":memory:" database: read-write, create, URI, and without the
  // engine's own mutex (the caller serialises all use).
  static std::expected<Connection, DbError> open_memory();

  sqlite3* raw() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

  // Runs a batch of statements in order, stopping at the first error.
  std::expected<void, DbError> exec(std::string_view sql);
  std::expected<Statement, DbError> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  // The last error the engine recorded on this connection.
  DbError last_error() const;

  // A number that stays the same only while no row of `table` changed on this connection:
  // every inserted, updated or deleted row and every undone write moves it on (an undone
  // write takes back changes the count already saw). A fresh connection starts again.
  std::uint64_t generation(std::string_view table) const;
  // A write was undone (its savepoint rolled back): every table's generation moves on.
  void note_undone();
  // Hands every row change to `fn` as well, until cleared with nullptr.
  void set_row_listener(void (*fn)(void* arg, const char* table), void* arg);

  // What a repository keeps in memory beside this connection (an index it would otherwise
  // build again on every call), made on first use and dropped with the connection, so a
  // restored database never sees what was kept for the one it replaced. The connection's
  // lock guards it like the connection itself.
  template <class T>
  T& kept() {
    auto& slot = watch_->kept[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  // Declared first so that it outlives the engine's connection, whose hooks point at it.
  std::unique_ptr<ChangeWatch> watch_;
  std::unique_ptr<sqlite3, Closer> db_;
  // Destroyed before the connection closes, which finalizes the idle statements.
  std::shared_ptr<StatementCache> cache_;
};

// One prepared statement. Must not outlive its Connection. Move-only.
// Bind indexes are 1-based (as "?1" in SQL); column indexes are 0-based.
// A failed bind is kept and answered by the next step()/run().
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  // A statement that goes back, reset, to `cache` under `sql` when it is done.
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::weak_ptr<StatementCache> cache, std::string sql)
      : stmt_(stmt, Finalizer{std::move(cache), std::move(sql)}), db_(db) {}

  template <std::integral T>
  Statement& bind(int index, T value) {
    if constexpr (std::is_same_v<T, bool>) return bind_int64(index, value ? 1 : 0);
    else return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <std::floating_point T>
  Statement& bind(int index, T value) { return bind_double(index, static_cast<double>(value)); }
  Statement& bind(int index, std::string_view text);
  // Binds the text without a copy: the caller keeps it alive and unchanged until the
  // statement is stepped for the last time with this binding (rebound, or done).
  Statement& bind_kept(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t) { return bind_null(index); }
  Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
  // nullopt binds NULL.
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  Statement& bind(int index, std::span<const std::uint8_t> blob) { return bind_blob(index, blob); }
  Statement& bind(int index, const Bytes& blob) { return bind_blob(index, blob); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> blob);
  Statement& bind_null(int index);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_double(int index, double value);

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // true when a row is ready to read, false when the statement is done.
  std::expected<bool, DbError> step();
  // Steps to completion.
  std::expected<void, DbError> run();
  // Resets for another run; the bindings stay.
  Statement& reset();

  int column_count() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  bool boolean(int col) const { return int64(col) != 0; }
  std::string text(int col) const;
  Bytes blob(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::optional<std::int64_t> optional_int64(int col) const;
  std::optional<double> optional_real(int col) const;
  std::optional<Bytes> optional_blob(int col) const;

  sqlite3_stmt* raw() const { return stmt_.get(); }

 private:
  struct Finalizer {
    std::weak_ptr<StatementCache> cache;
    std::string sql;
    void operator()(sqlite3_stmt* stmt) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  sqlite3* db_ = nullptr;
  std::optional<DbError> bind_error_;
  void keep_bind_error(int rc);
};

namespace detail {
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::expected<T, DbError>> {
  using type = T;
};
template <class F>
using MappedType = typename Unwrap<std::remove_cvref_t<std::invoke_result_t<F&, const Statement&>>>::type;

template <class F>
std::expected<MappedType<F>, DbError> map_row(F& map, const Statement& s) {
  return map(s);  // a plain T converts; an expected passes through
}
}  // namespace detail

// Runs a statement with the arguments bound to ?1..?N; answers the number of rows changed.
template <class... A>
std::expected<std::int64_t, DbError> execute(Connection& conn, std::string_view sql, const A&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  return conn.changes();
}

// The first row of a query mapped by `map` (a function of the Statement giving T or
// std::expected<T, DbError>); DbError::no_rows() when there is none.
template <class F, class... A>
std::expected<detail::MappedType<F>, DbError> query_row(Connection& conn, std::string_view sql, F&& map,
                                                        const A&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError::no_rows());
  return detail::map_row(map, *stmt);
}

// Like query_row, but an absent row answers nullopt.
template <class F, class... A>
std::expected<std::optional<detail::MappedType<F>>, DbError> query_optional(Connection& conn, std::string_view sql,
                                                                            F&& map, const A&... args) {
  auto value = query_row(conn, sql, std::forward<F>(map), args...);
  if (value) return std::optional<detail::MappedType<F>>(std::move(*value));
  if (value.error().is_no_rows()) return std::optional<detail::MappedType<F>>();
  return std::unexpected(value.error());
}

// Every row of a query, each mapped by `map`, in the order the engine gives them.
template <class F, class... A>
std::expected<std::vector<detail::MappedType<F>>, DbError> query_all(Connection& conn, std::string_view sql, F&& map,
                                                                     const A&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  std::vector<detail::MappedType<F>> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    auto value = detail::map_row(map, *stmt);
    if (!value) return std::unexpected(value.error());
    rows.push_back(std::move(*value));
  }
}

}  // namespace dumvel::db
