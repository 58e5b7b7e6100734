// The transcription pipeline over 60 minutes of audio in 20-minute windows, with the fake
// engine and a database kept in memory (its file on tmpfs), beside the fake engine's calls
// alone. The anchor replays the calls one pipeline run made, recorded once at the start:
// the same operations, in the same order, on the same samples, each timed on its own. What
// the pipeline adds beyond them is its own cost: reading and cutting, text, voices, writes.
// Runs follow each other in one window, as the worker's do for queued recordings.
// Beside these, what the stand-ins leave out, per audio hour: the same run on a 50 MB
// database on disk (each write seals the whole database and writes it out), and the real
// decode of an hour of AAC through ffmpeg in the pipeline's read size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <linux/magic.h>
#include <sys/vfs.h>

#include "db/database.hpp"
#include "platform/child_process.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"
#include "speech/audio.hpp"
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
  Generated(std::size_t at, std::size_t end) : at_(at), end_(end) {}
  std::expected<std::size_t, std::string> read_into(std::span<float> into) override {
    const std::size_t n = std::min(into.size(), end_ - at_);
    std::size_t i = 0;
    while (i < n) {  // whole runs at a time, so making the audio costs next to nothing
      const std::size_t pos = at_ + i;
      const std::size_t run_end = pos - pos % kPeriod + (pos % kPeriod < kTurn ? kTurn : kPeriod);
      const std::size_t len = std::min(run_end - pos, n - i);
      std::fill_n(into.begin() + static_cast<std::ptrdiff_t>(i), len, sample_at(pos));
      i += len;
    }
    at_ += n;
    return n;
  }

 private:
  std::size_t at_, end_;
};

class GeneratedSource : public speech::pipeline::Source {
 public:
  std::expected<std::unique_ptr<speech::pipeline::Samples>, std::string> open(const fs::path&,
                                                                               std::uint32_t start_ms) const override {
    return std::make_unique<Generated>(std::size_t{start_ms} * 16, kMinutes * 60 * kRate);
  }
};

// One engine call as the pipeline made it. The samples are kept as runs of one value (the
// generated audio is made of such runs) and expanded again before the call is replayed;
// a call on part of the window keeps that part's place in it.
struct Call {
  enum Kind { Speech, Recognize, Diarize, VoicePrint } kind;
  std::vector<std::pair<float, std::uint32_t>> runs;
  std::size_t size = 0;
  std::optional<std::int32_t> count;
  std::optional<std::size_t> offset;  // in the window of the last Speech call

  Call(Kind k, std::span<const float> s, std::optional<std::int32_t> c = std::nullopt) : kind(k), size(s.size()), count(c) {
    for (float v : s) {
      if (runs.empty() || runs.back().first != v) runs.emplace_back(v, 0);
      ++runs.back().second;
    }
  }
  std::span<const float> expand(std::span<float> into) const {
    auto at = into.begin();
    for (auto [v, n] : runs) at = std::fill_n(at, n, v);
    return into.first(size);
  }
};

using Range = test_support::FakeEngine::Range;
using Token = test_support::FakeEngine::Token;
using Turn = test_support::FakeEngine::Turn;

// What one pipeline run asked of the engine, in order, and what the engine answered.
struct Tape {
  std::vector<Call> calls;
  std::vector<std::vector<Range>> ranges;
  std::vector<std::vector<Token>> tokens;
  std::vector<std::vector<Turn>> turns;
  std::vector<std::optional<std::vector<float>>> prints;
};

// The fake engine, writing every call and answer down.
class RecordingEngine : public speech::engine::Engine {
 public:
  Tape tape;

  std::vector<Range> speech(std::span<const float> s) override {
    window_ = s;  // the pipeline looks for speech in its whole window
    tape.calls.emplace_back(Call::Speech, s);
    return tape.ranges.emplace_back(inner_.speech(s));
  }
  std::expected<std::vector<Token>, std::string> recognize(std::span<const float> s) override {
    placed(tape.calls.emplace_back(Call::Recognize, s), s);
    return tape.tokens.emplace_back(inner_.recognize(s).value());
  }
  std::expected<std::vector<Turn>, std::string> diarize(std::span<const float> s,
                                                        std::optional<std::int32_t> count) override {
    placed(tape.calls.emplace_back(Call::Diarize, s, count), s);
    return tape.turns.emplace_back(inner_.diarize(s, count).value());
  }
  std::optional<std::vector<float>> voice_print(std::span<const float> s) override {
    tape.calls.emplace_back(Call::VoicePrint, s);
    return tape.prints.emplace_back(inner_.voice_print(s));
  }

 private:
  void placed(Call& call, std::span<const float> s) const {
    if (s.data() >= window_.data() && s.data() + s.size() <= window_.data() + window_.size())
      call.offset = static_cast<std::size_t>(s.data() - window_.data());
  }
  std::span<const float> window_;
  test_support::FakeEngine inner_;
};

// An engine that gives the recorded answers back at once: the pipeline alone.
class AnsweringEngine : public speech::engine::Engine {
 public:
  explicit AnsweringEngine(const Tape& tape) : tape_(tape) {}
  std::vector<Range> speech(std::span<const float>) override { return tape_.ranges.at(ranges_++); }
  std::expected<std::vector<Token>, std::string> recognize(std::span<const float>) override {
    return tape_.tokens.at(tokens_++);
  }
  std::expected<std::vector<Turn>, std::string> diarize(std::span<const float>, std::optional<std::int32_t>) override {
    return tape_.turns.at(turns_++);
  }
  std::optional<std::vector<float>> voice_print(std::span<const float>) override { return tape_.prints.at(prints_++); }

 private:
  const Tape& tape_;
  std::size_t ranges_ = 0, tokens_ = 0, turns_ = 0, prints_ = 0;
};

// One call on `engine`, its answer kept from the optimiser.
void replay(speech::engine::Engine& engine, const Call& call, std::span<const float> s) {
  switch (call.kind) {
    case Call::Speech:
      benchmark::DoNotOptimize(engine.speech(s));
      break;
    case Call::Recognize:
      benchmark::DoNotOptimize(engine.recognize(s));
      break;
    case Call::Diarize:
      benchmark::DoNotOptimize(engine.diarize(s, call.count));
      break;
    case Call::VoicePrint:
      benchmark::DoNotOptimize(engine.voice_print(s));
      break;
  }
}

// Where the database file lives: tmpfs, or the temporary directory, which must then be on a
// disk (TMPDIR chooses it).
enum class Store { Tmpfs, Disk };

bool on_tmpfs(const fs::path& dir) {
  struct statfs fs_info {};
  return ::statfs(dir.c_str(), &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC;
}

fs::path scratch(Store store) {
  const fs::path base = store == Store::Tmpfs && fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "dumvel-pipeline-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

constexpr int kPaddingMb = 50;

struct Fixture {
  fs::path dir;
  std::shared_ptr<db::Database> db;
  std::int64_t case_id = 0;
  // Kept between runs as the worker keeps it for recordings queued back to back.
  speech::pipeline::Window window;

  // `padded`: 50 MB of other data in the database first, random so that nothing shrinks it.
  explicit Fixture(Store store = Store::Tmpfs, bool padded = false)
      : dir(scratch(store)), db(db::Database::open(dir, platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value()) {
    case_id = db->write([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
                  auto done = db::execute(c, "INSERT INTO cases (number, client, type, title, created) "
                                             "VALUES ('1', '', 'civil', 'Дело', '2026-01-01')");
                  if (!done) return std::unexpected(done.error());
                  const auto id = c.last_insert_rowid();
                  if (padded) {
                    auto padding = c.exec("CREATE TABLE bench_padding (b BLOB)");
                    for (int i = 0; padding && i < kPaddingMb; ++i)
                      padding = c.exec("INSERT INTO bench_padding VALUES (randomblob(1048576))");
                    if (!padding) return std::unexpected(padding.error());
                  }
                  return id;
                }).value();
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One whole transcription into a recording made for it, removed again afterwards so that
  // every run meets the same database (it is re-encrypted after each write, so its size
  // counts). The time of `run` alone; `fresh` gives it a new window, as for the first
  // recording of a queue.
  Clock::duration transcribe(speech::engine::Engine& engine, bool fresh = false) {
    speech::pipeline::Job job;
    job.recording_id = db->write([&](db::Connection& c) {
                           return repository::recordings::create(c, case_id, "Заседание", "/r.wav",
                                                                 kMinutes * 60'000, "", "");
                         })
                           .value()
                           .id;
    job.path = "/r.wav";
    job.window_seconds = kWindowSeconds;
    const std::atomic<bool> cancel{false};
    if (fresh) window = {};
    const auto from = Clock::now();
    auto outcome = speech::pipeline::run(*db, engine, GeneratedSource{}, job, cancel, [](const auto&) {}, window);
    const auto spent = Clock::now() - from;
    if (!outcome || *outcome != speech::pipeline::Outcome::Done) std::abort();
    if (!db->write([&](db::Connection& c) { return repository::recordings::remove(c, job.recording_id); })) std::abort();
    return spent;
  }

  Tape recorded() {
    RecordingEngine engine;
    transcribe(engine);
    return std::move(engine.tape);
  }
};

// The fake engine reached only through its interface, as the pipeline reaches it: the timed
// engine and the replay run the same compiled calls, never a copy inlined into one of them
// (whose code, placed apart, can run a few per cent faster or slower).
std::unique_ptr<speech::engine::Engine> opaque_fake_engine() {
  std::unique_ptr<speech::engine::Engine> engine = std::make_unique<test_support::FakeEngine>();
  benchmark::DoNotOptimize(engine);
  return engine;
}

// The fake engine with its own time inside the run summed: the pipeline's overhead read in
// the same runs, whatever this shared machine's speed does between benchmarks.
class TimedEngine : public speech::engine::Engine {
 public:
  Clock::duration spent{};

  std::vector<Range> speech(std::span<const float> s) override {
    return timed([&] { return inner_->speech(s); });
  }
  std::expected<std::vector<Token>, std::string> recognize(std::span<const float> s) override {
    return timed([&] { return inner_->recognize(s); });
  }
  std::expected<std::vector<Turn>, std::string> diarize(std::span<const float> s,
                                                        std::optional<std::int32_t> count) override {
    return timed([&] { return inner_->diarize(s, count); });
  }
  std::optional<std::vector<float>> voice_print(std::span<const float> s) override {
    return timed([&] { return inner_->voice_print(s); });
  }

 private:
  template <class F>
  std::invoke_result_t<F> timed(F&& call) {
    const auto from = Clock::now();
    auto answer = call();
    spent += Clock::now() - from;
    return answer;
  }
  std::unique_ptr<speech::engine::Engine> inner_ = opaque_fake_engine();
};

// Counters: the engine's time inside the runs, and what the rest of each run adds to it.
void BM_Pipeline60MinIn20MinWindows(benchmark::State& state) {
  Fixture f;
  Clock::duration total{}, engine_total{};
  for (auto _ : state) {
    TimedEngine engine;
    const auto spent = f.transcribe(engine);
    total += spent;
    engine_total += engine.spent;
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["engine_ms"] = ms(engine_total) / static_cast<double>(state.iterations());
  state.counters["rest_pct"] = 100.0 * ms(total - engine_total) / ms(engine_total);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMinutes));  // items = audio minutes
}
BENCHMARK(BM_Pipeline60MinIn20MinWindows)->Unit(benchmark::kMillisecond)->UseManualTime();

// The calls of one pipeline run replayed on a fresh fake engine; only the calls are timed.
// Each window's samples are expanded into a window like the pipeline's before its Speech
// call, and the window's later calls are given their places in it: the engine meets the
// same memory as in the pipeline, in the same state.
void BM_FakeEngineCallsAlone(benchmark::State& state) {
  Fixture f;
  const auto tape = f.recorded();
  std::size_t largest = 0;
  for (const auto& c : tape.calls) largest = std::max(largest, c.size);
  speech::pipeline::Window window;
  std::vector<float> apart(largest);  // calls on samples of their own: voice prints
  for (auto _ : state) {
    const auto engine = opaque_fake_engine();
    Clock::duration spent{};
    for (const auto& call : tape.calls) {
      std::span<const float> s;
      if (call.kind == Call::Speech) {
        window.reset(largest);
        window.grow(call.expand(window.room(call.size)).size());
        s = window.samples();
      } else if (call.offset) {
        s = window.samples().subspan(*call.offset, call.size);
      } else {
        s = call.expand(apart);
      }
      const auto from = Clock::now();
      replay(*engine, call, s);
      spent += Clock::now() - from;
    }
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  state.counters["calls"] = static_cast<double>(tape.calls.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMinutes));
}
BENCHMARK(BM_FakeEngineCallsAlone)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same run with the engine's answers given back at once: what the pipeline itself costs
// (reading the audio into its window, cutting, text, voices, the writes), measured directly
// rather than as the small difference of two larger, noisy times. Argument 1: a new window
// for every run, the first recording of a queue.
// Second argument 1: the database holds 50 MB besides and its file is on disk, so every
// write seals and writes out the whole database; one run is one audio hour.
void BM_PipelineWithAnswersAtOnce(benchmark::State& state) {
  const bool fresh = state.range(0) == 1;
  const bool disk = state.range(1) == 1;
  Fixture f(disk ? Store::Disk : Store::Tmpfs, disk);
  if (disk && on_tmpfs(f.dir)) return state.SkipWithError("the temporary directory is on tmpfs: set TMPDIR to a disk");
  const auto tape = f.recorded();
  for (auto _ : state) {
    AnsweringEngine engine(tape);
    state.SetIterationTime(std::chrono::duration<double>(f.transcribe(engine, fresh)).count());
  }
  state.SetLabel(std::string(fresh ? "new window" : "kept window") + (disk ? ", 50 MB database on disk" : ""));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMinutes));
}
BENCHMARK(BM_PipelineWithAnswersAtOnce)
    ->ArgNames({"fresh", "disk50MB"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Making the audio, the stand-in for decoding, is part of the pipeline's run: shown apart,
// read in the pipeline's read size into one buffer.
void BM_GeneratedAudioAlone(benchmark::State& state) {
  std::vector<float> samples(speech::pipeline::kMaxRead);
  for (auto _ : state) {
    auto reader = GeneratedSource{}.open("/r.wav", 0).value();
    while (reader->read_into(samples).value() > 0) benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GeneratedAudioAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// An hour of 44.1 kHz mono AAC (a tone), made once on disk, removed at exit.
struct HourOfAudio {
  fs::path dir = scratch(Store::Disk);
  fs::path file = dir / "hour.m4a";
  bool made = false;
  HourOfAudio() {
    auto child = platform::ChildProcess::spawn(
        kFfmpeg,
        {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=300:sample_rate=44100:duration=" + std::to_string(kMinutes * 60), "-ac", "1", "-c:a", "aac",
         "-b:a", "64k", file.string()},
        platform::Output::Discard, platform::Output::Discard);
    made = child && child->wait().value_or(-1) == 0;
  }
  ~HourOfAudio() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The decode the generated audio stands in for: the pipeline's own source over ffmpeg, read
// in the pipeline's read size, one audio hour per run.
void BM_RealDecodePerAudioHour(benchmark::State& state) {
  static const HourOfAudio hour;
  if (!hour.made) return state.SkipWithError("ffmpeg could not make the audio");
  const speech::audio::Ffmpeg source(kFfmpeg);
  std::vector<float> samples(speech::pipeline::kMaxRead);
  std::size_t total = 0;
  for (auto _ : state) {
    auto reader = source.open(hour.file, 0);
    if (!reader) return state.SkipWithError(reader.error().c_str());
    total = 0;
    for (auto got = (*reader)->read_into(samples); got && *got > 0; got = (*reader)->read_into(samples)) total += *got;
  }
  if (total < kMinutes * 60 * kRate * 99 / 100) state.SkipWithError("the decode ended early");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMinutes));
}
BENCHMARK(BM_RealDecodePerAudioHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
