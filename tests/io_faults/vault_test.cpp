// The vault push on a failing disk: each call on the program's files fails in turn, with EIO
// and with ENOSPC, while cloud_sync_now uploads the database to the tests' fake service. For
// every point: the push is answered pushed exactly when the service holds the copy; one more
// case and the next sync push on top of it; a restart shows the four cases and is up to date.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "db/backup.hpp"
#include "db/image.hpp"
#include "faults.hpp"
#include "framework/json.hpp"
#include "home.hpp"
#include "support/app_session.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/fake_service/fake_vault.hpp"
#include "support/sample_case.hpp"
#include "vendrix_e2e/base64.hpp"

namespace io_faults {
namespace {

using framework::Json;
using test_support::AppSession;

const test_support::User kAnna{"u-anna", "anna@example.test", "пароль-анны", "Анна", true, {"dumvel"}};
constexpr const char* kPass = "длинный пароль синхронизации";

std::int64_t cases_in(const test_support::FakeVault::Copy& copy) {
  auto sealed = vendrix_e2e::from_base64(copy.blob).value();
  auto image = dumvel::db::backup::unpack(sealed, kPass).value();
  return dumvel::db::inspect_raw(image, [](dumvel::db::Connection& c) {
           return dumvel::db::query_row(c, "SELECT COUNT(*) FROM cases",
                                        [](const dumvel::db::Statement& s) { return s.int64(0); });
         }).value();
}

// One run with the `n`th call failing with `error` during the push; false when the fault
// never fired (n has passed the last call).
bool push_point(long n, int error) {
  test_support::TempDir dir;
  const Home home = copy_of_prepared(dir.path());
  FaultDisk disk(home.root / "faults", {home.data()});
  test_support::FakeService fake;
  test_support::FakeVault vault{fake};
  fake.add_user(kAnna);
  const std::string where = std::string("push ") + error_name(error) + " at call " + std::to_string(n);
  const auto sync = [](AppSession& app) { return app.call("cloud_sync_now", {{"passphrase", kPass}}); };

  AppSession app(home.root.string(), disk.env());
  auto signed_in = app.call("plugin:vendrix|sign_in",
                            {{"server", fake.origin()}, {"email", kAnna.email}, {"password", kAnna.password}});
  EXPECT_TRUE(signed_in.ok) << where << ": " << signed_in.error();
  disk.arm(n, error);
  auto first = sync(app);
  disk.disarm();
  const std::string failed = disk.failed();
  if (failed == "- -") return false;
  const std::string context = where + " (" + failed + ")";

  const bool stored = vault.copy(kAnna.id).has_value();
  EXPECT_EQ(first.ok, stored) << context << ": " << first.error();
  if (first.ok) {
    EXPECT_EQ(first.value, Json({{"kind", "pushed"}, {"version", 1}})) << context;
  }
  auto form = test_support::sample_case();
  form.number = "2-9/2026";
  auto created = app.call("create_case", {{"case", Json(form)}});
  EXPECT_TRUE(created.ok) << context << ": " << created.error();
  auto second = sync(app);
  EXPECT_EQ(second.value, Json({{"kind", "pushed"}, {"version", stored ? 2 : 1}})) << context;
  EXPECT_EQ(cases_in(vault.copy(kAnna.id).value()), 4) << context;

  app.restart();
  auto listed = app.call("list_cases");
  EXPECT_EQ(listed.value.size(), 4u) << context;
  auto settled = sync(app);
  EXPECT_EQ(settled.value.value("kind", ""), "upToDate") << context << ": " << settled.value;
  return true;
}

TEST(IoFaultVault, APushWithAChangeAfterItEveryCallFailsInTurn) {
  (void)prepared();
  const long batch = std::max(2u, std::thread::hardware_concurrency());
  for (int error : {EIO, ENOSPC}) {
    long points = 0;
    for (long first = 1;; first += batch) {
      std::vector<std::future<bool>> runs;
      for (long n = first; n < first + batch; ++n) runs.push_back(std::async(std::launch::async, push_point, n, error));
      long fired = 0;
      for (auto& r : runs) fired += r.get() ? 1 : 0;
      points += fired;
      if (fired < batch) break;
    }
    EXPECT_GT(points, 0) << "the shim saw no call";
    std::printf("vault push %s: %ld points\n", error_name(error), points);
  }
}

}  // namespace
}  // namespace io_faults
