// The database's change bookkeeping, as the repositories know it: sync_state, cloud_account
// and the case number counter never count as local changes, a counted write bumps
// sync_state's counter, and a restore keeps this computer's cloud_account row.
//
//   auto db = db::Database::open(dir, store, repository::bookkeeping::hooks());
#pragma once

#include "db/database.hpp"

namespace dumvel::repository::bookkeeping {

db::ChangeHooks hooks();

}  // namespace dumvel::repository::bookkeeping
