// What this computer last synchronised with the personal vault, and the session columns
// older versions kept here (table cloud_account, row id 1). Bookkeeping: writes here never
// count as local changes.
// The database's write protocol reaches them through repository/bookkeeping.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository {

struct CloudAccount {
  std::string server_url;
  std::string email;
  std::string token;
  std::string refresh_token;
  std::int64_t last_synced_version = 0;
  std::string last_synced_at;
  // SHA-256 (hex) of the vault text of the copy numbered last_synced_version; empty when
  // unknown (an older file), and then the number alone decides.
  std::string last_synced_digest;
  bool operator==(const CloudAccount&) const = default;
};

namespace cloud_account {

inline std::expected<CloudAccount, db::DbError> get(db::Connection& conn) {
  return db::query_row(conn,
                       "SELECT server_url, email, token, refresh_token, last_synced_version, last_synced_at, "
                       "last_synced_digest FROM cloud_account WHERE id = 1",
                       [](const db::Statement& s) {
                         return CloudAccount{s.text(0), s.text(1), s.text(2), s.text(3),
                                             s.int64(4), s.text(5), s.text(6)};
                       });
}

// Writes all seven values into row 1 (a database without the row gets nothing).
inline std::expected<void, db::DbError> put(db::Connection& conn, const CloudAccount& a) {
  auto done = db::execute(conn,
                          "UPDATE cloud_account SET server_url = ?1, email = ?2, token = ?3, refresh_token = ?4, "
                          "last_synced_version = ?5, last_synced_at = ?6, last_synced_digest = ?7 WHERE id = 1",
                          a.server_url, a.email, a.token, a.refresh_token, a.last_synced_version, a.last_synced_at,
                          a.last_synced_digest);
  if (!done) return std::unexpected(done.error());
  return {};
}

// A new session: the sync marks go back to "never".
std::expected<void, db::DbError> set_session(db::Connection& conn, std::string_view server_url,
                                             std::string_view email, std::string_view token,
                                             std::string_view refresh_token);
std::expected<void, db::DbError> set_tokens(db::Connection& conn, std::string_view token,
                                            std::string_view refresh_token);
// The copy numbered `version` whose vault text has the SHA-256 `digest`, synchronised at `time`.
std::expected<void, db::DbError> set_synced(db::Connection& conn, std::int64_t version, std::string_view digest,
                                            std::string_view time);
// The account whose vault the sync marks belong to.
std::expected<void, db::DbError> set_account(db::Connection& conn, std::string_view server_url,
                                             std::string_view email);
std::expected<void, db::DbError> clear(db::Connection& conn);

}  // namespace cloud_account
}  // namespace dumvel::repository
