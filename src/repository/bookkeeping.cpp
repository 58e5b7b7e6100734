#include "repository/bookkeeping.hpp"

#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"

namespace dumvel::repository::bookkeeping {

db::ChangeHooks hooks() {
  return db::ChangeHooks{
      // A case number asked for and not used is no change of the user's data: the counter
      // is sealed into the file, and travels with the next counted change.
      .uncounted_tables = {"sync_state", "cloud_account", "case_number_seq"},
      .note_change = [](db::Connection& conn, std::string_view time) { return sync_state::note_change(conn, time); },
      .keep_local = [](db::Connection& live, db::Connection& image) -> std::expected<void, db::DbError> {
        auto account = cloud_account::get(live);
        if (!account) return std::unexpected(account.error());
        return cloud_account::put(image, *account);
      },
  };
}

}  // namespace dumvel::repository::bookkeeping
