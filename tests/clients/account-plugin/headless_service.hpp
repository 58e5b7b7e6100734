// The real program run headless against the fake service: plugin commands by name, the
// requests they made, and the events the program sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/app_session.hpp"
#include "support/child.hpp"
#include "support/fake_service/fake_service.hpp"

namespace account_plugin::testing {

using framework::Json;
using test_support::Answer;
using test_support::User;

inline const User kAnna{"u-anna", "anna@example.test", "пароль-1", "Анна", true, {"dumvel"}};
inline const User kBoris{"u-boris", "boris@example.test", "пароль-2", "Борис", true, {"dumvel"}};

class HeadlessService : public ::testing::Test {
 protected:
  HeadlessService() {
    fake.add_user(kAnna);
    fake.add_user(kBoris);
  }

  Answer call(const std::string& command, const Json& args = Json::object()) {
    return app.call("plugin:vendrix|" + command, args);
  }
  void sign_in(const User& user = kAnna) {
    auto r = call("sign_in", {{"server", fake.origin()}, {"email", user.email}, {"password", user.password}});
    ASSERT_TRUE(r.ok) << r.error();
    fake.clear_log();
  }
  // The service error record's code, or "" for a success or a plain-text refusal.
  static std::string code_of(const Answer& a) {
    return !a.ok && a.value.is_object() ? a.value.value("code", "") : "";
  }
  // The payloads of "vendrix://live" seen so far; a quick call first collects what the
  // program has written meanwhile.
  std::vector<Json> live_events() {
    call("status");
    std::vector<Json> out;
    for (const auto& e : app.events())
      if (e.value("event", "") == "vendrix://live") out.push_back(e["payload"]);
    return out;
  }
  // Waits until at least `count` live payloads have come.
  std::vector<Json> wait_live(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = live_events();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = live_events();
    }
    return seen;
  }

  test_support::TempDir dir;
  test_support::FakeService fake;
  test_support::AppSession app{dir.path()};
};

}  // namespace account_plugin::testing
