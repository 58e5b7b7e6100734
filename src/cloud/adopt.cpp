#include "cloud/adopt.hpp"

#include "repository/cloud_account.hpp"

namespace dumvel::cloud {

std::expected<void, std::string> adopt_old_session(db::Database& db, const vendrix_client::Client& client) {
  auto row = db.read([](db::Connection& c) { return repository::cloud_account::get(c); });
  if (!row) return std::unexpected(row.error().display());
  if (row->token.empty() && row->refresh_token.empty()) return {};
  // Handed over only while the client holds no session of its own; either way the
  // tokens leave the database.
  if (!row->refresh_token.empty() && !client.status().signed_in) {
    auto adopted = client.adopt(row->server_url, row->email, row->refresh_token);
    if (!adopted) return std::unexpected(adopted.error().message);
  }
  auto emptied = db.write([](db::Connection& c) { return repository::cloud_account::set_tokens(c, "", ""); });
  if (!emptied) return std::unexpected(emptied.error().display());
  return {};
}

}  // namespace dumvel::cloud
