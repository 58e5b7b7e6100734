/*
 * Calls the change counter and the cloud account functions directly on a plain connection, without
 * a Database around them. Each test takes its own connection from db::testing::current() and walks
 * it through one sequence of calls, where a later step relies on the values left by the earlier
 * ones. Whole structs are compared between steps, so an operation that touches a column it should
 * leave alone fails as well.
 */
#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "repository/cloud_account.hpp"
#include "repository/sync_state.hpp"

namespace dumvel::repository {
namespace {

using db::testing::ok;

TEST(SyncStateRepository, NoteChangeKeepsTheFirstTimeAndSettleTakesOff) {
  auto conn = db::testing::current();
  ok(sync_state::note_change(conn, "t1"));
  ok(sync_state::note_change(conn, "t2"));
  ok(sync_state::note_change(conn, "t3"));
  EXPECT_EQ(ok(sync_state::get(conn)), (SyncState{3, "t1", ""}));
  ok(sync_state::settle(conn, 2));
  EXPECT_EQ(ok(sync_state::get(conn)), (SyncState{1, "t1", ""}));
  // Settling more than is left stops at zero: 1 - 5 gives 0, not -4. Reaching zero also empties
  // the first-change time, so the next change can set a new one.
  ok(sync_state::settle(conn, 5));
  EXPECT_EQ(ok(sync_state::get(conn)), (SyncState{0, "", ""}));
  ok(sync_state::note_change(conn, "t4"));
  ok(sync_state::set_origin(conn, "PC-1"));
  ok(sync_state::clear_changes(conn));
  EXPECT_EQ(ok(sync_state::get(conn)), (SyncState{0, "", "PC-1"}));

  EXPECT_FALSE(ok(sync_state::has_user_data(conn)));
  db::testing::add_case(conn);
  EXPECT_TRUE(ok(sync_state::has_user_data(conn)));

  // With its row gone, get() must fail; a default state here would look like a database with
  // nothing to sync.
  ok(conn.exec("DELETE FROM sync_state"));
  auto missing = sync_state::get(conn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sqlite error: Query returned no rows");
}

TEST(CloudAccountRepository, EachOperationWritesItsColumns) {
  auto conn = db::testing::current();
  ok(cloud_account::put(conn, {"s", "e", "t", "r", 4, "at", "d4"}));
  ok(cloud_account::set_tokens(conn, "", ""));
  EXPECT_EQ(ok(cloud_account::get(conn)), (CloudAccount{"s", "e", "", "", 4, "at", "d4"}));
  ok(cloud_account::set_synced(conn, 9, "d9", "later"));
  EXPECT_EQ(ok(cloud_account::get(conn)), (CloudAccount{"s", "e", "", "", 9, "later", "d9"}));
  // A new session drops the sync progress of the old one: the 9, "later" and "d9" stored above all
  // return to their defaults.
  ok(cloud_account::set_session(conn, "s2", "e2", "t2", "r2"));
  EXPECT_EQ(ok(cloud_account::get(conn)), (CloudAccount{"s2", "e2", "t2", "r2", 0, ""}));
  ok(cloud_account::clear(conn));
  EXPECT_EQ(ok(cloud_account::get(conn)), CloudAccount{});
}

}  // namespace
}  // namespace dumvel::repository
