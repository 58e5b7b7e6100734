// A client on a memory store against the loopback fake service, with a clock the test
// moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/fake_service/fake_service.hpp"
#include "vendrix_client/client.hpp"

namespace vendrix_client::testing {

using test_support::FakeService;
using test_support::Script;
using test_support::User;

// The password has outer spaces and Cyrillic letters, so trimming or re-encoding it anywhere makes
// signing in fail.
inline const User kAnna{"u-anna", "anna@example.test", " пароль 1 ", "Анна", true, {"dumvel", "other"}};
inline const User kBoris{"u-boris", "boris@example.test", "secret-b", "Борис", false, {}};

inline Program program() { return {"dumvel", "Dumvel", "1.4.3"}; }

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(FakeService::Options options = {}) : fake(options) {
    fake.add_user(kAnna);
    fake.add_user(kBoris);
  }

  Client make_client(std::shared_ptr<SecretStore> session, client::Settings settings = {}) {
    // The clock stands still until advance() moves it. It reads this fixture's start and seconds,
    // so a client made here must not outlive the fixture.
    return Client(program(), std::move(session))
        .with_clock([this] { return start + std::chrono::seconds(seconds.load()); })
        .with_settings(std::move(settings));
  }

  // ASSERT_TRUE leaves just this helper; the test body goes on after a failed sign-in.
  void sign_in(const User& user = kAnna) {
    auto r = client.sign_in(fake.origin(), user.email, user.password);
    ASSERT_TRUE(r) << r.error().message;
  }
  void advance(int s) { seconds += s; }
  std::string stored() { return store->load().value().value_or("<none>"); }

  FakeService fake;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<int> seconds{0};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Declared after store, which its initialiser uses.
  Client client = make_client(store);
};

}  // namespace vendrix_client::testing
