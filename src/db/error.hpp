// The storage error every database operation and repository function returns.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace dumvel::db {

enum class DbErrorKind { Sqlite, Migration, Crypto, Keychain, Io, OutOfMemory, Message, Locked };

struct DbError {
  DbErrorKind kind = DbErrorKind::Message;
  // The inner text: SQLite's own message, the migration message, the store's or the system's
  // description. Empty for OutOfMemory.
  std::string inner;
  // SQLite's extended result code for Sqlite errors (0 otherwise).
  int sqlite_code = 0;

  static DbError sqlite(std::string text, int code = 1) { return {DbErrorKind::Sqlite, std::move(text), code}; }
  static DbError migration(std::string text) { return {DbErrorKind::Migration, std::move(text)}; }
  static DbError crypto(std::string text) { return {DbErrorKind::Crypto, std::move(text)}; }
  static DbError keychain(std::string text) { return {DbErrorKind::Keychain, std::move(text)}; }
  static DbError io(std::string text) { return {DbErrorKind::Io, std::move(text)}; }
  static DbError io(const std::error_code& ec) { return io(ec.message()); }
  static DbError out_of_memory() { return {DbErrorKind::OutOfMemory, {}}; }
  static DbError message(std::string text) { return {DbErrorKind::Message, std::move(text)}; }
  // Another process has the database open; the text is what start-up shows.
  static DbError locked(std::string text) { return {DbErrorKind::Locked, std::move(text)}; }
  // The error of a query that expected one row and found none.
  static DbError no_rows();

  bool is_no_rows() const;

  // The text a command answers with: "sqlite error: ...", "io error: ...", the message alone, ...
  std::string display() const;

  bool operator==(const DbError&) const = default;
};

inline constexpr const char* kNoRowsText = "Query returned no rows";

std::string to_string(const DbError& e);

}  // namespace dumvel::db
