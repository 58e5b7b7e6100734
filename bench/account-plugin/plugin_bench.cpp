// plugin:vendrix|status through the framework (the permission check, the task on the
// blocking pool, the JSON answer) beside a direct Client::status of the same client.
#include <benchmark/benchmark.h>

#include "running.hpp"

namespace {

using bench_support::Running;

void BM_StatusThroughTheFramework(benchmark::State& state) {
  Running app;
  for (auto _ : state) benchmark::DoNotOptimize(app.call("plugin:vendrix|status"));
}
BENCHMARK(BM_StatusThroughTheFramework)->UseRealTime();

void BM_StatusDirect(benchmark::State& state) {
  Running app;
  auto& client = app.client();
  for (auto _ : state) benchmark::DoNotOptimize(client.status().to_json());
}
BENCHMARK(BM_StatusDirect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
