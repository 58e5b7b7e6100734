/*
 * Changes the single cloud_account row, each function by one UPDATE of just the columns it is
 * responsible for, with done turning the result into success or error.
 */
#include "repository/cloud_account.hpp"

namespace dumvel::repository::cloud_account {
namespace {

// Drops the count of changed rows, so an UPDATE that finds no row with id 1 still reports success.
std::expected<void, db::DbError> done(std::expected<std::int64_t, db::DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

// The sync marks are reset in the same statement, so the new session is never stored beside marks
// of the previous one.
std::expected<void, db::DbError> set_session(db::Connection& conn, std::string_view server_url,
                                             std::string_view email, std::string_view token,
                                             std::string_view refresh_token) {
  return done(db::execute(conn,
                          "UPDATE cloud_account SET server_url = ?1, email = ?2, token = ?3, refresh_token = ?4, "
                          "last_synced_version = 0, last_synced_at = '', last_synced_digest = '' WHERE id = 1",
                          server_url, email, token, refresh_token));
}

// Replaces both tokens together and leaves the account and the sync marks as they are.
std::expected<void, db::DbError> set_tokens(db::Connection& conn, std::string_view token,
                                            std::string_view refresh_token) {
  return done(
      db::execute(conn, "UPDATE cloud_account SET token = ?1, refresh_token = ?2 WHERE id = 1", token, refresh_token));
}

// Version and digest describe the same copy and are written together; digest and time are both
// string views, so swapped arguments would still compile.
std::expected<void, db::DbError> set_synced(db::Connection& conn, std::int64_t version, std::string_view digest,
                                            std::string_view time) {
  return done(db::execute(conn,
                          "UPDATE cloud_account SET last_synced_version = ?1, last_synced_digest = ?2, "
                          "last_synced_at = ?3 WHERE id = 1",
                          version, digest, time));
}

// Leaves tokens and sync marks alone, unlike set_session.
std::expected<void, db::DbError> set_account(db::Connection& conn, std::string_view server_url,
                                             std::string_view email) {
  return done(db::execute(conn, "UPDATE cloud_account SET server_url = ?1, email = ?2 WHERE id = 1", server_url, email));
}

// Empties the row instead of deleting it, because the other writes are UPDATEs and would store
// nothing without it.
std::expected<void, db::DbError> clear(db::Connection& conn) {
  return done(db::execute(conn,
                          "UPDATE cloud_account SET server_url = '', email = '', token = '', refresh_token = '', "
                          "last_synced_version = 0, last_synced_at = '', last_synced_digest = '' WHERE id = 1"));
}

}  // namespace dumvel::repository::cloud_account
