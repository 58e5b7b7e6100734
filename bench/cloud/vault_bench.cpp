// A vault push of a 50 MB database to the loopback fake (snapshot, seal, Base64, PUT,
// marks) beside backup::pack of the same image alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "cloud/vault.hpp"
#include "db/backup.hpp"
#include "signed_in.hpp"
#include "support/fake_service/fake_vault.hpp"

namespace {

constexpr const char* kPass = "длинный пароль синхронизации";

struct Setup : cloud_bench::SignedIn {
  Setup() : SignedIn("vault") {
    // 50 MB of incompressible bytes in 50 rows of 1 MB.
    std::mt19937_64 random(7);
    std::vector<std::uint8_t> chunk(1 << 20);
    (void)db->write([&](dumvel::db::Connection& c) -> std::expected<void, dumvel::db::DbError> {
      if (auto r = c.exec("CREATE TABLE filler (b BLOB)"); !r) return r;
      for (int i = 0; i < 50; ++i) {
        for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
        if (auto r = dumvel::db::execute(c, "INSERT INTO filler (b) VALUES (?1)", chunk); !r) return std::unexpected(r.error());
      }
      return {};
    });
  }

  test_support::FakeVault vault{fake};
  // The fake keeps its version across repetitions, so the next push builds on the last one.
  std::int64_t base = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_VaultPush50MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto version = dumvel::cloud::upload(*s.db, s.client, kPass, s.base);
    if (!version) return state.SkipWithError(version.error().c_str());
    s.base = *version;
  }
}
BENCHMARK(BM_VaultPush50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PackAlone50MB(benchmark::State& state) {
  auto& s = setup();
  auto image = s.db->snapshot_portable().value();
  for (auto _ : state) benchmark::DoNotOptimize(dumvel::db::backup::pack(image, kPass));
}
BENCHMARK(BM_PackAlone50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same push timed on the calling thread's CPU clock (the fake's server thread is not
// ours), beside its floor on the same clock: the portable snapshot and its seal, which every
// push must do once. Under a loaded machine wall times wander; the thread's CPU time does not.
void BM_VaultPush50MBCpu(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto version = dumvel::cloud::upload(*s.db, s.client, kPass, s.base);
    if (!version) return state.SkipWithError(version.error().c_str());
    s.base = *version;
  }
}
BENCHMARK(BM_VaultPush50MBCpu)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SnapshotAndPack50MB(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto image = s.db->snapshot_portable();
    if (!image) return state.SkipWithError(image.error().display().c_str());
    benchmark::DoNotOptimize(dumvel::db::backup::pack(*image, kPass));
  }
}
BENCHMARK(BM_SnapshotAndPack50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

template <class F>
double wall_ms(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The push's wall time, its fsync included (the write of its marks seals the database and
// forces it to the disk), in turns with what it must do at least: the portable snapshot and
// its pack, and one flush of the database (seal, write, fsync, rename). "ratio" is the median
// of the pushes' ratios to the sum of the two measured just before each.
void BM_VaultPushWall50MB(benchmark::State& state) {
  auto& s = setup();
  std::vector<double> pushes, packs, flushes, ratios;
  for (auto _ : state) {
    bool failed = false;
    const double pack = wall_ms([&] {
      auto image = s.db->snapshot_portable();
      failed = !image;
      if (image) benchmark::DoNotOptimize(dumvel::db::backup::pack(*image, kPass));
    });
    const double flush = wall_ms([&] { failed = failed || !s.db->flush(); });
    if (failed) return state.SkipWithError("snapshot, pack or flush failed");
    std::string error;
    const double push = wall_ms([&] {
      auto version = dumvel::cloud::upload(*s.db, s.client, kPass, s.base);
      if (version) s.base = *version;
      else error = version.error();
    });
    if (!error.empty()) return state.SkipWithError(error.c_str());
    state.SetIterationTime(push / 1e3);
    pushes.push_back(push);
    packs.push_back(pack);
    flushes.push_back(flush);
    ratios.push_back(push / (pack + flush));
  }
  state.counters["push_ms"] = median(pushes);
  state.counters["snapshot_pack_ms"] = median(packs);
  state.counters["flush_ms"] = median(flushes);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_VaultPushWall50MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
