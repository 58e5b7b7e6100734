// The code step of migration 18 (client_cards): link the cases that existed before client
// cards to cards, leaving doubtful ones unlinked for the review queue.
//
// The linking lives with the case records (repository::client_review::link_existing), which
// build on this library, so it is registered here at start-up, before Database::open:
//
//   db::migrations::set_client_link_step(&repository::client_review::link_existing);
//
// Until something is registered the step does nothing.
#pragma once

#include "db/migrations/migrations.hpp"

namespace dumvel::db::migrations {

void set_client_link_step(CodeStep step);
// Runs the registered step, or does nothing when none is registered.
std::expected<void, DbError> client_link_step(Connection& conn);

}  // namespace dumvel::db::migrations
