// Start-up of the real program (`dumvel --headless`, a child process, as the tests drive it)
// on a database of 200 MB: the wall time from the spawn to its first answer and the child's
// peak memory, beside the floor measured just before each start: spawning a process and
// reading and decrypting the same file. Pin the run to one core (taskset) so that both meet
// the same core.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "repository/bookkeeping.hpp"
#include "support/app_session.hpp"
#include "db/clock.hpp"
#include "support/sealed_floor.hpp"

extern char** environ;

namespace {

using db_bench::median;
using db_bench::ms_since;

using namespace dumvel;

// The peak resident memory of process `pid` so far, in bytes.
double peak_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  return 0;
}

bool spawn_and_wait(const char* program) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program), nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_StartThroughBinary(benchmark::State& state) {
  if (std::getenv("DUMVEL_BINARY_DIR") == nullptr) setenv("DUMVEL_BINARY_DIR", DUMVEL_BUILD_DIR, 1);
  test_support::TempDir home;
  std::string data_dir;
  {
    test_support::AppSession app(home.path());  // makes the key and the file
    data_dir = app.data_dir();
  }
  auto store = platform::store_from_setting("file:" + home.path() + "/credentials").value();
  {
    auto database = db::Database::open(data_dir, store, repository::bookkeeping::hooks()).value();
    // Templates are stored whole as BLOBs: the usual way a database grows.
    db::Bytes content(static_cast<std::size_t>(state.range(0)) << 20, 0x42);
    auto filled = database->write([&](db::Connection& c) {
      return db::execute(c,
                         "INSERT INTO templates (name, file_name, content, created_at) VALUES ('t', 't.docx', ?1, "
                         "'2024-01-01')",
                         content);
    });
    if (!filled) return state.SkipWithError(filled.error().display().c_str());
  }
  const auto key = bench_floor::database_key(store).value();
  const std::filesystem::path file = std::filesystem::path(data_dir) / db::kDbFileName;
  std::vector<double> starts, floors, ratios, peaks;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!spawn_and_wait("/bin/true")) return state.SkipWithError("the floor's spawn failed");
    auto image = bench_floor::read_and_open(key, file);
    if (!image) return state.SkipWithError("the floor's decrypt failed");
    const double floor = ms_since(start);
    image.reset();

    start = std::chrono::steady_clock::now();
    test_support::AppSession app(home.path());
    auto answer = app.call("list_cases");
    const double took = ms_since(start);
    if (!answer.ok) return state.SkipWithError(answer.error().c_str());
    peaks.push_back(peak_bytes(app.pid()));
    state.SetIterationTime(took / 1e3);
    starts.push_back(took);
    floors.push_back(floor);
    ratios.push_back(took / floor);
  }
  const double file_bytes = static_cast<double>(std::filesystem::file_size(file));
  state.counters["start_ms"] = median(starts);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(ratios);
  state.counters["file_MB"] = file_bytes / (1 << 20);
  state.counters["peak_MB"] = median(peaks) / (1 << 20);
  state.counters["peak_per_file"] = median(peaks) / file_bytes;
}
BENCHMARK(BM_StartThroughBinary)->Arg(200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
