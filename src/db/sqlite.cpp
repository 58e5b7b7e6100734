/*
 * Wraps a SQLite connection and its prepared statements. Connection::prepare takes an idle
 * statement with the same SQL text from the connection's cache or compiles a new one, and the
 * Statement's Finalizer puts it back once it is done with. A failed bind is held in the Statement
 * until step() or run() answers it. Meanwhile the engine's update and rollback hooks feed a
 * ChangeWatch, from which generation() makes the number that tells whether a table changed.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace dumvel::db {

// The connection's own message is used only if `rc` equals its last plain or extended code;
// without a handle the code's generic text has to do.
DbError sqlite_error(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // errmsg can lag behind for codes set without a message (SQLITE_NOMEM before open, misuse).
  if (db != nullptr && sqlite3_errcode(db) != rc && sqlite3_extended_errcode(db) != rc) text = sqlite3_errstr(rc);
  return DbError::sqlite(text != nullptr ? text : "unknown error", rc);
}

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace {

void on_row_change(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* watch = static_cast<ChangeWatch*>(arg);
  auto it = std::find_if(watch->tables.begin(), watch->tables.end(),
                         [&](const auto& counted) { return counted.first == table; });
  if (it == watch->tables.end()) {
    watch->tables.emplace_back(table, 1);
  } else {
    ++it->second;
  }
  // Told after the count, so a listener that asks for the table's generation sees the new number.
  // It runs in the middle of a step and must not change anything through the connection.
  if (watch->listener) watch->listener(watch->listener_arg, table);
}

// A transaction the engine or a statement rolled back whole.
void on_rollback(void* arg) { ++static_cast<ChangeWatch*>(arg)->undone; }

}  // namespace

Connection::Connection(sqlite3* raw)
    : watch_(std::make_unique<ChangeWatch>()), db_(raw), cache_(std::make_shared<StatementCache>()) {
  if (raw == nullptr) return;
  // The hooks hold the ChangeWatch's heap address, which stays the same when the Connection is
  // moved.
  sqlite3_update_hook(raw, &on_row_change, watch_.get());
  sqlite3_rollback_hook(raw, &on_rollback, watch_.get());
}

// The table's own count plus the undone writes: 3 row changes and 1 rollback give 4, while an
// untouched table gives 1. A rollback does not say which tables it reverted, so it moves them all.
// Both parts only grow, so an undo cannot bring an earlier number back.
std::uint64_t Connection::generation(std::string_view table) const {
  if (!watch_) return 0;
  std::uint64_t rows = 0;
  for (const auto& [name, count] : watch_->tables)
    if (name == table) rows = count;
  return rows + watch_->undone;
}

// The rollback hook fires for whole transactions, not for a rollback to a savepoint, so the caller
// reports that here.
void Connection::note_undone() {
  if (watch_) ++watch_->undone;
}

void Connection::set_row_listener(void (*fn)(void* arg, const char* table), void* arg) {
  if (!watch_) return;
  watch_->listener = fn;
  watch_->listener_arg = arg;
}

std::expected<Connection, DbError> Connection::open_memory() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before `rc` is checked: a failed open usually still leaves a handle, which supplies
  // the message below and must then be closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

std::expected<void, DbError> Connection::exec(std::string_view sql) {
  // sqlite3_exec wants a terminated string; keep our own copy.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(raw(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError error = DbError::sqlite(message != nullptr ? message : sqlite3_errstr(rc), rc);
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

namespace {
// Enough for every statement the repositories use, with room for the same one nested.
constexpr std::size_t kMaxIdleStatements = 512;
constexpr std::size_t kMaxIdlePerSql = 4;
}  // namespace

// Only idle statements are here. One still in use holds a weak pointer to the cache, finds it gone
// and finalizes itself.
StatementCache::~StatementCache() {
  for (auto& [sql, stmts] : idle)
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (cache_) {
    auto it = cache_->idle.find(key);
    if (it != cache_->idle.end() && !it->second.empty()) {
      // Taken out of the cache, so one Statement alone owns it; a nested query with the same SQL
      // gets another.
      sqlite3_stmt* stmt = it->second.back();
      it->second.pop_back();
      --cache_->size;
      return Statement(stmt, raw(), cache_, std::move(key));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because the view need not be zero-terminated. Only the first statement in
  // `sql` is compiled, as the tail is not asked for.
  int rc = sqlite3_prepare_v2(raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(raw(), rc));
  }
  if (!cache_ || stmt == nullptr) return Statement(stmt, raw());
  return Statement(stmt, raw(), cache_, std::move(key));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }
std::int64_t Connection::changes() const { return sqlite3_changes64(raw()); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(raw()); }
DbError Connection::last_error() const { return sqlite_error(raw(), sqlite3_extended_errcode(raw())); }

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  auto owner = cache.lock();
  if (!owner || owner->size >= kMaxIdleStatements) {
    sqlite3_finalize(stmt);
    return;
  }
  auto& slot = owner->idle[sql];
  if (slot.size() >= kMaxIdlePerSql) {
    sqlite3_finalize(stmt);
    return;
  }
  // The reset ends a read left half way, so an idle statement holds no lock. Clearing the bindings
  // drops pointers from bind_kept, whose text may be freed after this.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  slot.push_back(stmt);
  ++owner->size;
}

// The first failure wins, and reset() does not clear it.
void Statement::keep_bind_error(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(db_, rc);
}

// SQLITE_TRANSIENT makes the engine copy the text at once, so a temporary may be passed.
Statement& Statement::bind(int index, std::string_view text) {
  keep_bind_error(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_kept(int index, std::string_view text) {
  // A view without data would bind NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  keep_bind_error(sqlite3_bind_text64(stmt_.get(), index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> blob) {
  // A zero-length blob still binds a blob, not NULL.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  keep_bind_error(sqlite3_bind_blob64(stmt_.get(), index, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::bind_null(int index) {
  keep_bind_error(sqlite3_bind_null(stmt_.get(), index));
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  keep_bind_error(sqlite3_bind_int64(stmt_.get(), index, value));
  return *this;
}

Statement& Statement::bind_double(int index, double value) {
  keep_bind_error(sqlite3_bind_double(stmt_.get(), index, value));
  return *this;
}

std::expected<bool, DbError> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  if (!stmt_) return false;  // an empty statement (blank SQL)
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

std::expected<void, DbError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// The result is ignored because sqlite3_reset only repeats the failure that step() has already
// answered.
Statement& Statement::reset() {
  sqlite3_reset(stmt_.get());
  return *this;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_.get()); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_.get(), col); }

std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
  // Asked after the text, since fetching it may convert the value and change its length. The count
  // also keeps zero bytes inside the text.
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Bytes Statement::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), col));
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return p != nullptr ? Bytes(p, p + n) : Bytes();
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::optional_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<double> Statement::optional_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

std::optional<Bytes> Statement::optional_blob(int col) const {
  if (is_null(col)) return std::nullopt;
  return blob(col);
}

}  // namespace dumvel::db
