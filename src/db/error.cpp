/*
 * Builds and recognises the no-rows error, and turns an error into display text by prefixing its
 * inner text according to its kind.
 */
#include "db/error.hpp"

namespace dumvel::db {

DbError DbError::no_rows() { return sqlite(kNoRowsText, 0); }

// Compares the text, not sqlite_code, so an Sqlite error whose inner text differs from kNoRowsText
// by one character is not recognised.
bool DbError::is_no_rows() const { return kind == DbErrorKind::Sqlite && inner == kNoRowsText; }

std::string DbError::display() const {
  switch (kind) {
    case DbErrorKind::Sqlite: return "sqlite error: " + inner;
    case DbErrorKind::Migration: return "migration failed: " + inner;
    case DbErrorKind::Crypto: return "crypto error: " + inner;
    case DbErrorKind::Keychain: return "keychain error: " + inner;
    case DbErrorKind::Io: return "io error: " + inner;
    case DbErrorKind::OutOfMemory: return "out of memory while loading database";
    case DbErrorKind::Message:
    case DbErrorKind::Locked: return inner;
  }
  return inner;
}

std::string to_string(const DbError& e) { return e.display(); }

}  // namespace dumvel::db
