// Start-up: the older version's session moves from the database to the service client.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/adopt.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cloud_account.hpp"
#include "support/child.hpp"
#include "support/fake_service/fake_service.hpp"

namespace dumvel::cloud {
namespace {

using repository::CloudAccount;

// Gives each test its own database, memory-backed key store and fake service. The tests write the
// old account row, run adopt_old_session, then look at three places: the row, the client's status
// and the client's store.
class AdoptTest : public ::testing::Test {
 protected:
  AdoptTest() {
    auto opened = db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks());
    EXPECT_TRUE(opened);
    db = *opened;
  }
  // ASSERT_TRUE leaves just this helper when the write fails; the calling test goes on with the
  // failure recorded.
  void put(const CloudAccount& row) {
    ASSERT_TRUE(db->write([&](db::Connection& c) { return repository::cloud_account::put(c, row); }));
  }
  CloudAccount row() { return db->read([](db::Connection& c) { return repository::cloud_account::get(c); }).value(); }
  // The store is shared, so a test that keeps its own pointer can fill it before the client is
  // built or read what the client saved.
  vendrix_client::Client client(std::shared_ptr<vendrix_client::MemoryStore> store) {
    return vendrix_client::Client(vendrix_client::Program{"dumvel", "Dumvel", "1.4.3"}, std::move(store));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the database before the
  // directory that holds its files.
  test_support::TempDir dir;
  std::shared_ptr<db::Database> db;
  test_support::FakeService fake;
};

TEST_F(AdoptTest, AnOldSessionMovesToAClientWithoutOne) {
  put({fake.origin(), " anna@example.test", "old-access", "old-refresh", 3, "at"});
  auto store = std::make_shared<vendrix_client::MemoryStore>();
  auto c = client(store);
  ASSERT_TRUE(adopt_old_session(*db, c));
  // Just the two token columns are emptied. The address, the email with its leading blank, the
  // number 3 and "at" stay as they were, while the client reports the email trimmed.
  EXPECT_EQ(row(), (CloudAccount{fake.origin(), " anna@example.test", "", "", 3, "at"}));
  auto status = c.status();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.email, "anna@example.test");
  EXPECT_EQ(vendrix_client::Saved::read(*store).refresh, "old-refresh");
  // The next start finds nothing to do.
  ASSERT_TRUE(adopt_old_session(*db, c));
  // Neither start sent a request: the session is handed over locally, and the old refresh token
  // isn't used up by it.
  EXPECT_TRUE(fake.log().empty());
}

TEST_F(AdoptTest, TokensAreDroppedWhenNothingCanBeHandedOver) {
  struct Case {
    const char* name;
    CloudAccount stored;
    bool client_signed_in;
  };
  // The first row has no refresh token, so there is no session to pass on. In the second the
  // client's own session wins over the old one. Both times the old tokens must still leave the
  // database.
  const Case cases[] = {
      {"an access token alone", {fake.origin(), "a@example.test", "old-access", "", 0, ""}, false},
      {"the client holds a session", {fake.origin(), "a@example.test", "", "old-refresh", 0, ""}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    put(k.stored);
    auto store = std::make_shared<vendrix_client::MemoryStore>();
    // The session is saved before the client is constructed, so the client already holds it when
    // adoption runs.
    if (k.client_signed_in)
      store->save(vendrix_client::Saved{fake.origin(), "b@example.test", "Б", "u-b", "own-refresh"}.to_text());
    auto c = client(store);
    ASSERT_TRUE(adopt_old_session(*db, c));
    EXPECT_EQ(row().token, "");
    EXPECT_EQ(row().refresh_token, "");
    EXPECT_EQ(c.status().email, k.client_signed_in ? "b@example.test" : "");
  }
}

// When the client won't take the service address, adoption reports an error and leaves the whole
// row alone. Clearing the tokens before the handover succeeds would lose the one copy of the
// refresh token.
TEST_F(AdoptTest, ARefusedAddressKeepsTheColumnsForTheNextStart) {
  const CloudAccount stored{"http://example.com", "a@example.test", "", "old-refresh", 0, ""};
  put(stored);
  auto c = client(std::make_shared<vendrix_client::MemoryStore>());
  auto adopted = adopt_old_session(*db, c);
  ASSERT_FALSE(adopted);
  EXPECT_FALSE(adopted.error().empty());
  EXPECT_EQ(row(), stored);
  EXPECT_FALSE(c.status().signed_in);
}

}  // namespace
}  // namespace dumvel::cloud
