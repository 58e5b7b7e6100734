// One desktop of the shared-case tests: its own database, session and key store, signed
// in to the fake service as one user, with its own "restored" flag (a process of its own).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cloud/team_keys.hpp"
#include "db/database.hpp"
#include "db/db_test_util.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/sync_state.hpp"
#include "repository/team_keys.hpp"
#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_e2e/base64.hpp"

namespace dumvel::cloud::testing {

inline vendrix_client::Program program() { return {"dumvel", "Dumvel", "1.4.3"}; }

inline const test_support::User kAnna{"u-anna", "anna@example.test", "пароль", "Анна", true, {"dumvel"}};
inline const test_support::User kBoris{"u-boris", "boris@example.test", "пароль", "Борис", true, {"dumvel"}};

// A key of 32 equal bytes in Base64.
inline std::string key_b64(std::uint8_t fill) {
  return vendrix_e2e::to_base64(std::vector<std::uint8_t>(32, fill));
}

struct Desktop {
  // Signed in as `user` on `fake`; a default user leaves it signed out.
  Desktop(test_support::FakeService& fake, const test_support::User& user) {
    auto issued = fake.issue(user.id);
    session->save(vendrix_client::Saved{fake.origin(), user.email, user.display_name, user.id, issued.refresh}.to_text());
  }
  Desktop() = default;

  // Runs `f` as this desktop's process: the process's "restored" flag is this desktop's.
  template <class F>
  auto as_process(F&& f) {
    std::atomic<bool>& process = team_keys::restored();
    process.store(restored.load());
    auto result = f();
    restored.store(process.load());
    return result;
  }

  std::int64_t changes() {
    return db->read([](db::Connection& c) { return repository::sync_state::get(c); }).value().local_changes;
  }
  std::string blob() { return db->read([](db::Connection& c) { return repository::team_keys::get(c); }).value(); }
  void set_blob(const std::string& text) {
    ASSERT_TRUE(db->write([&](db::Connection& c) { return repository::team_keys::set(c, text); }));
  }

  db::testing::TempDir dir;
  std::shared_ptr<db::Database> db = db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
  std::shared_ptr<vendrix_client::MemoryStore> session = std::make_shared<vendrix_client::MemoryStore>();
  vendrix_client::Client client{program(), session};
  std::atomic<bool> restored{false};
};

}  // namespace dumvel::cloud::testing
