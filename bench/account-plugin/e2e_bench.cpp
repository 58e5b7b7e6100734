// e2e_open_many over 1,000 sealed items through the framework (the permission check, the
// task, the argument reading, the JSON answer) beside 1,000 direct Client::e2e_open calls
// on the same client, against the fake service (the key is held, so nothing syncs).
#include <benchmark/benchmark.h>

#include "running.hpp"
#include "support/fake_service/fake_e2e.hpp"
#include "support/fake_service/fake_service.hpp"

namespace {

using bench_support::Json;

constexpr int kItems = 1000;
const test_support::User kUser{"u-1", "bench@example.test", "pw", "Bench", true, {"dumvel"}};

// The body runs after all members are built, so the user is added and signed in before the sealing
// call, and the items are sealed by the same client that later opens them.
struct World {
  World() {
    fake.add_user(kUser);
    app.call("plugin:vendrix|sign_in", {{"server", fake.origin()}, {"email", kUser.email}, {"password", kUser.password}});
    Json plain = Json::array();
    for (int i = 0; i < kItems; ++i) plain.push_back("Дело А40-" + std::to_string(i) + "/2024: заметка адвоката");
    items = app.call("plugin:vendrix|e2e_seal_many", {{"scope", "me"}, {"context", "notes"}, {"items", plain}});
  }
  // Declared before app, so it is destroyed after it: the application's loop has been joined by
  // the time the service goes.
  test_support::FakeService fake;
  test_support::FakeE2e e2e{fake};
  bench_support::Running app;
  Json items;
};

// Built on the first call, outside either timed loop, then shared by both benchmarks.
World& world() {
  static World w;
  return w;
}

void BM_OpenManyCommand(benchmark::State& state) {
  World& w = world();
  const Json args{{"scope", "me"}, {"context", "notes"}, {"items", w.items}};
  for (auto _ : state) {
    Json opened = w.app.call("plugin:vendrix|e2e_open_many", args);
    // Running::call drops the reply's success flag, so a failed command shows only in the shape of
    // its answer.
    if (opened.size() != kItems || !opened[0].is_string()) state.SkipWithError("the items did not open");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
// The command runs on other threads while this one waits in call, so CPU time here would miss the
// work.
BENCHMARK(BM_OpenManyCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenDirect(benchmark::State& state) {
  World& w = world();
  auto& client = w.app.client();
  // Copied out of the JSON first, so the loop times only the opening.
  std::vector<std::string> items(w.items.begin(), w.items.end());
  for (auto _ : state) {
    for (const auto& item : items) {
      auto opened = client.e2e_open("me", "notes", item);
      if (!opened) state.SkipWithError(opened.error().message.c_str());
      benchmark::DoNotOptimize(opened);
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_OpenDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
