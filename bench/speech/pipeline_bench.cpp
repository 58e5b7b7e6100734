// The transcription pipeline over 60 minutes of audio in 20-minute windows, with the fake
// engine and a database kept in memory (its file on tmpfs), beside the fake engine's calls
// alone. The anchor is the time spent inside the engine during the same runs (manual time),
// so both measure exactly the calls the pipeline makes on exactly its samples; the time
// spent making the audio is measured the same way. What is left is the pipeline's own cost:
// buffering and cutting, text, voices, the writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/recordings.hpp"
#include "speech/pipeline.hpp"
#include "support/fake_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMinutes = 60;
constexpr std::uint64_t kWindowSeconds = 20 * 60;
constexpr std::size_t kRate = 16000;

// Three speakers taking turns of 7 s with 0.5 s of silence between them.
constexpr std::size_t kTurn = 7 * kRate;
constexpr std::size_t kGap = kRate / 2;
constexpr std::size_t kPeriod = kTurn + kGap;

float sample_at(std::size_t i) {
  const std::size_t in_turn = i % kPeriod;
  if (in_turn >= kTurn) return 0.0f;
  return 0.1f * static_cast<float>(1 + (i / kPeriod) % 3);
}

class Generated : public speech::pipeline::Samples {
 public:
  Generated(std::size_t at, std::size_t end, Clock::duration& spent) : at_(at), end_(end), spent_(spent) {}
  std::expected<std::vector<float>, std::string> read(std::size_t max) override {
    const auto from = Clock::now();
    const std::size_t n = std::min(max, end_ - at_);
    std::vector<float> out(n);
    std::size_t i = 0;
    while (i < n) {  // whole runs at a time, so making the audio costs next to nothing
      const std::size_t pos = at_ + i;
      const std::size_t run_end = pos - pos % kPeriod + (pos % kPeriod < kTurn ? kTurn : kPeriod);
      const std::size_t len = std::min(run_end - pos, n - i);
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), len, sample_at(pos));
      i += len;
    }
    at_ += n;
    spent_ += Clock::now() - from;
    return out;
  }

 private:
  std::size_t at_, end_;
  Clock::duration& spent_;
};

class GeneratedSource : public speech::pipeline::Source {
 public:
  mutable Clock::duration spent{};
  std::expected<std::unique_ptr<speech::pipeline::Samples>, std::string> open(const fs::path&,
                                                                               std::uint32_t start_ms) const override {
    return std::make_unique<Generated>(std::size_t{start_ms} * 16, kMinutes * 60 * kRate, spent);
  }
};

// The fake engine with a stopwatch around each of its four operations.
class TimedEngine : public speech::engine::Engine {
 public:
  using Range = test_support::FakeEngine::Range;
  using Token = test_support::FakeEngine::Token;
  using Turn = test_support::FakeEngine::Turn;
  Clock::duration spent{};

 private:
  template <class F>
  auto timed(F f) {
    const auto from = Clock::now();
    auto out = f();
    spent += Clock::now() - from;
    return out;
  }

 public:

  std::vector<Range> speech(std::span<const float> s) override {
    return timed([&] { return inner_.speech(s); });
  }
  std::expected<std::vector<Token>, std::string> recognize(std::span<const float> s) override {
    return timed([&] { return inner_.recognize(s); });
  }
  std::expected<std::vector<Turn>, std::string> diarize(std::span<const float> s,
                                                        std::optional<std::int32_t> count) override {
    return timed([&] { return inner_.diarize(s, count); });
  }
  std::optional<std::vector<float>> voice_print(std::span<const float> s) override {
    return timed([&] { return inner_.voice_print(s); });
  }

 private:
  test_support::FakeEngine inner_;
};

fs::path scratch() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "dumvel-pipeline-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct Fixture {
  fs::path dir = scratch();
  std::shared_ptr<db::Database> db = db::Database::open(dir, platform::memory_store()).value();
  std::int64_t case_id = 0;

  Fixture() {
    case_id = db->write([](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
                  auto done = db::execute(c, "INSERT INTO cases (number, client, type, title, created) "
                                             "VALUES ('1', '', 'civil', 'Дело', '2026-01-01')");
                  if (!done) return std::unexpected(done.error());
                  return c.last_insert_rowid();
                }).value();
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::int64_t fresh_recording() {
    return db->write([&](db::Connection& c) {
                 return repository::recordings::create(c, case_id, "Заседание", "/r.wav", kMinutes * 60'000, "", "");
               })
        .value()
        .id;
  }

  struct Spent {
    Clock::duration engine, source;
  };
  // One whole transcription; the time spent inside the engine and inside the source.
  Spent transcribe() {
    TimedEngine engine;
    GeneratedSource source;
    speech::pipeline::Job job;
    job.recording_id = fresh_recording();
    job.path = "/r.wav";
    job.window_seconds = kWindowSeconds;
    const std::atomic<bool> cancel{false};
    auto outcome = speech::pipeline::run(*db, engine, source, job, cancel, [](const auto&) {});
    if (!outcome || *outcome != speech::pipeline::Outcome::Done) std::abort();
    return {engine.spent, source.spent};
  }
};

void BM_Pipeline60MinIn20MinWindows(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.transcribe().engine);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMinutes));  // items = audio minutes
}
BENCHMARK(BM_Pipeline60MinIn20MinWindows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FakeEngineCallsAlone(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(f.transcribe().engine).count());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMinutes));
}
BENCHMARK(BM_FakeEngineCallsAlone)->Unit(benchmark::kMillisecond)->UseManualTime();

// Making the audio is the stand-in for decoding, not the pipeline's work: measured apart.
void BM_GeneratedAudioAlone(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) state.SetIterationTime(std::chrono::duration<double>(f.transcribe().source).count());
}
BENCHMARK(BM_GeneratedAudioAlone)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
