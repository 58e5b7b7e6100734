// The door through which every transcription enters the speech engine: one long-lived
// thread, "speech", takes recording ids from a queue and transcribes them one at a time,
// deciding how hard the machine may be worked, keeping the opened engine while the
// settings that shaped it stay the same, and reporting "speech-progress". The same state
// holds the slot of a running model download ("speech-download").
//
// The engine and each run live on a host thread of their own whose scheduling class is
// set once at its start: inference threads take their class from the thread that makes
// them, and an idle class can never be left again, so a change of class means a new host
// and a new engine. The rest of the process keeps its normal class.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.hpp"
#include "speech/engine.hpp"
#include "speech/models.hpp"
#include "speech/pipeline.hpp"
#include "speech/samples.hpp"
#include "speech/system.hpp"

namespace dumvel::speech::worker {

enum class Load : std::uint8_t { Gentle = 0, Normal = 1, Fast = 2 };
enum class Priority { Normal, BelowNormal, Idle };

inline constexpr const char* kModelsMissing = "Модели распознавания не скачаны";

using Emitter = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
using Opener =
    std::function<std::expected<std::unique_ptr<engine::Engine>, std::string>(engine::Mode mode, std::int32_t threads)>;
using MachineProbe = std::function<system::Machine()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// Applied on each new engine host thread, before anything runs there.
using PriorityControl = std::function<void(Priority)>;

struct Options {
  std::shared_ptr<db::Database> db;
  Emitter emit;
  Opener opener;
  std::shared_ptr<const pipeline::Source> source;
  MachineProbe machine = system::machine;
  Clock clock = std::chrono::steady_clock::now;
  PriorityControl priority;  // empty: the scheduling class of this thread is set (see apply_priority)
};

// The recogniser threads for a machine and load.
std::int32_t thread_count(std::size_t cores, Load load, bool on_battery);
// The window length from the free memory (MiB; 0 = unknown).
std::uint64_t window_seconds(std::uint64_t available_mb);
// SCHED_OTHER, SCHED_BATCH or SCHED_IDLE on the calling thread; failures are ignored.
void apply_priority(Priority priority);

inline constexpr const char* kDownloadAgain = " — скачайте модели заново";

// The opener of the application: models missing or failing verification give
// "Модели распознавания не скачаны", otherwise the engine over the pack's files. A pack the
// engine cannot load is forgotten (models::forget), so the next download fetches it again,
// and the engine's text is followed by kDownloadAgain. `files` is the catalog's but in tests.
Opener pack_opener(std::filesystem::path pack_dir,
                   std::vector<models::ModelFile> files = models::catalog().files);

class Worker {
 public:
  // Starts the thread "speech"; "start the speech thread" when it cannot be made.
  static std::expected<Worker, std::string> start(Options options);

  void resume(db::Database& db) const;
  void enqueue(std::int64_t id) const;
  bool cancel(std::int64_t id) const;
  bool busy() const;
  bool downloading() const;
  // Sets the cancel flag of a running download; nothing when none runs.
  void cancel_download() const;
  Load load() const;
  void set_load(Load load) const;

  // Downloads the catalog's missing files into `pack_dir` on a thread of its own; false
  // when a download already runs.
  bool download(const std::filesystem::path& pack_dir) const;
  bool download(const std::filesystem::path& pack_dir, std::vector<models::ModelFile> files,
                std::optional<std::string> mirror, models::Limits limits = {}) const;

  struct Shared;

 private:
  explicit Worker(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace dumvel::speech::worker
