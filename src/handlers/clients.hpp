// The client card commands and the two commands of the client review queue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"

namespace dumvel::handlers::clients {

using db::models::Client;
using db::models::ClientReviewItem;

std::expected<std::vector<Client>, std::string> list_clients(db::Database& db);
std::expected<Client, std::string> create_client(db::Database& db, const Client& client);
// The card to change is told by the record itself, as no separate id is passed.
std::expected<Client, std::string> update_client(db::Database& db, const Client& client);
std::expected<void, std::string> delete_client(db::Database& db, std::int64_t id);
// The order matters: from comes first and into second, and the compiler cannot catch a swap of two
// integers.
std::expected<Client, std::string> merge_clients(db::Database& db, std::int64_t from, std::int64_t into);
std::expected<std::vector<ClientReviewItem>, std::string> list_client_review(db::Database& db);
// The queue entry is named by its text rather than by an id. The client_id may be left out, and
// the answer is a client card either way.
std::expected<Client, std::string> resolve_client_review(db::Database& db, const std::string& name,
                                                         const std::optional<std::int64_t>& client_id);

}  // namespace dumvel::handlers::clients
