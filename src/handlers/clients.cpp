/*
 * Answers the client card and review queue commands by running one repository call each inside the
 * database's read or write access. Card commands go to the clients repository and queue commands
 * to the client review one. Both end in shown, which turns a storage error into display text.
 */
#include "handlers/clients.hpp"

#include "handlers/db_text.hpp"
#include "repository/client_review.hpp"
#include "repository/clients.hpp"

namespace dumvel::handlers::clients {
namespace repo = repository::clients;
namespace review = repository::client_review;

std::expected<std::vector<Client>, std::string> list_clients(db::Database& db) {
  return shown(db.read([](db::Connection& c) { return repo::list(c); }));
}

std::expected<Client, std::string> create_client(db::Database& db, const Client& client) {
  return shown(db.write([&](db::Connection& c) { return repo::create(c, client); }));
}

std::expected<Client, std::string> update_client(db::Database& db, const Client& client) {
  return shown(db.write([&](db::Connection& c) { return repo::update(c, client); }));
}

std::expected<void, std::string> delete_client(db::Database& db, std::int64_t id) {
  return shown(db.write([&](db::Connection& c) { return repo::remove(c, id); }));
}

std::expected<Client, std::string> merge_clients(db::Database& db, std::int64_t from, std::int64_t into) {
  // Both ids have the same type, so a swapped pair would still compile; the order is from, then
  // into, all the way down.
  return shown(db.write([&](db::Connection& c) { return repo::merge(c, from, into); }));
}

std::expected<std::vector<ClientReviewItem>, std::string> list_client_review(db::Database& db) {
  return shown(db.read([](db::Connection& c) { return review::list(c); }));
}

std::expected<Client, std::string> resolve_client_review(db::Database& db, const std::string& name,
                                                         const std::optional<std::int64_t>& client_id) {
  // An absent client_id is passed on as absent, so the repository can tell it from an id of zero.
  return shown(db.write([&](db::Connection& c) { return review::resolve(c, name, client_id); }));
}

}  // namespace dumvel::handlers::clients
