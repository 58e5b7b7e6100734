// One send of the outbox holding a 50 MB recording to the loopback fake (sealing, the
// upload in 8 MiB parts, the check on the service) beside sealing the same file alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "phone_records/outbox.hpp"
#include "support/fake_service/fake_blobs.hpp"

namespace {

namespace fs = std::filesystem;
namespace outbox = dumvel::phone_records::outbox;
namespace seal = dumvel::phone_records::seal;
using vendrix_client::Client;

constexpr std::size_t kBytes = 50'000'000;

// The state both benchmarks share: a signed-in client, the fake service, one key and a scratch
// directory named after the process, so that parallel runs stay apart. Members initialise in
// declaration order, and later ones use earlier ones: `recorded` and `box` need `dir`, `blobs`
// needs `fake`.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("outbox-bench-" + std::to_string(::getpid()));
  fs::path recorded = dir / "recorded.m4a";
  test_support::FakeService fake;
  test_support::FakeBlobs blobs{fake};
  Client client{vendrix_client::Program{"dumvel", "Dumvel", "bench"}, std::make_shared<vendrix_client::MemoryStore>()};
  std::vector<seal::Secret> keys;
  outbox::Outbox box{dir / "phone-outbox"};

  Bench() {
    fake.add_user({"u-1", "a@example.test", "pw", "A", true, {}});
    if (!client.sign_in(fake.origin(), "a@example.test", "pw")) std::abort();
    // With parts of 8,388,608 bytes, 50,000,000 bytes take about six.
    blobs.set_part_size(8 * 1024 * 1024);
    keys.emplace_back(32);
    for (std::size_t i = 0; i < 32; ++i) keys[0].data()[i] = static_cast<std::uint8_t>(i);
    fs::create_directories(dir);
  }
  // Runs at normal exit, as the one instance is static; std::abort skips it and leaves the
  // directory behind.
  ~Bench() { fs::remove_all(dir); }

  // A fresh recording as the recorder leaves it.
  void record() {
    // Built once from a fixed seed, so each recording has the same bytes. The 8-byte steps fill it
    // exactly: 50,000,000 / 8 = 6,250,000.
    static const std::string bytes = [] {
      std::string b(kBytes, '\0');
      std::mt19937_64 gen(3);
      for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
        const auto v = gen();
        std::memcpy(b.data() + i, &v, 8);
      }
      return b;
    }();
    std::ofstream(recorded, std::ios::binary | std::ios::trunc) << bytes;
  }
};

// Built on first use, so set-up starts only when a benchmark runs.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_OutboxSend(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    state.PauseTiming();
    // A named queue: the range of a for over list().value() would dangle (the expected dies first).
    const auto queued = b.box.list().value();
    // Empties the queue left by the previous pass, so that the item at index 0 checked below is
    // the one added here.
    for (const auto& item : queued) (void)b.box.remove(b.client, item.id);
    b.record();
    if (!b.box.add({1, b.recorded.string(), "Запись", "2026-12-16", 1}, "2-1/2026", "Иск")) std::abort();
    state.ResumeTiming();
    auto pumped = b.box.pump(b.client, b.keys, {});
    state.PauseTiming();
    // A pump that returns without error is not enough: the item must have reached the service.
    if (!pumped || b.box.list().value().at(0).stage != outbox::Stage::on_server) state.SkipWithError("not sent");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_SealAlone(benchmark::State& state) {
  auto& b = bench();
  b.record();
  const seal::Header header{1, "2-1/2026", "Иск", "Запись", "2026-12-16", 1, "Запись.m4a"};
  for (auto _ : state) {
    // Timed with its file reading and writing; each pass writes to the same path.
    if (!seal::write(b.recorded, b.dir / "alone.sealed", header, b.keys[0].key())) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Wall time, because a send also waits on the loopback service, which the CPU time of this thread
// would miss.
BENCHMARK(BM_OutboxSend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SealAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
