// The real program killed with SIGKILL at random moments of a stream of writes, and started
// again each time: every write it answered is there after the restart, and the restart
// leaves no temporary file of the database behind. DUMVEL_KILL_TRIALS sets the number of
// trials (a few by default, so that the suite stays fast; run more by hand).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "db/models/models.hpp"
#include "framework/json.hpp"
#include "lib/headless_run.hpp"
#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using test_support::Child;

int trials() {
  const char* set = std::getenv("DUMVEL_KILL_TRIALS");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 4;
}

// Temporary files of the database and its archives ("<name>.tmp-XXXXXX").
int temporaries(const fs::path& data) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  return n;
}

std::string create_line(long id, const std::string& number) {
  auto form = app_test::sample_case();
  form.number = number;
  return Json{{"id", id}, {"cmd", "create_case"}, {"args", {{"case", Json(form)}}}}.dump();
}

TEST(KillRestart, EveryAnsweredWriteSurvivesAKillAndTheRestartLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "file:" + dir.path() + "/keys";
  const fs::path data = fs::path(dir.path()) / "keys" / "data" / "com.morvanek.dumvel";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kBatch = 24;

  std::set<std::string> answered;
  int cut_writes = 0;  // kills that left a temporary file: the kill hit a write
  const int count = trials();
  for (int trial = 0; trial <= count; ++trial) {
    Child run(test_support::dumvel_binary(), {"--headless"}, env);
    // The restart: every answered write is there, and nothing half-written is left.
    run.write_line(R"({"id":0,"cmd":"list_cases"})");
    auto listed = run.read_line();
    ASSERT_TRUE(listed) << "trial " << trial << ": " << run.read_stderr();
    const Json cases = Json::parse(*listed)["ok"];
    std::set<std::string> present;
    for (const auto& c : cases) present.insert(c["number"].get<std::string>());
    for (const auto& number : answered) ASSERT_TRUE(present.count(number)) << "trial " << trial << " lost " << number;
    EXPECT_EQ(temporaries(data), 0) << "trial " << trial;
    if (trial == count) break;

    // A stream of writes, killed after a random number of answers and a random pause.
    for (int i = 0; i < kBatch; ++i) run.write_line(create_line(i + 1, "К-" + std::to_string(trial) + "-" + std::to_string(i)));
    const int wait_for = std::uniform_int_distribution<int>(0, kBatch - 2)(random);
    for (int got = 0; got < wait_for; ++got) {
      auto line = run.read_line();
      ASSERT_TRUE(line) << run.read_stderr();
      Json answer = Json::parse(*line);
      ASSERT_TRUE(answer.contains("ok")) << *line;
      answered.insert(answer["ok"]["number"].get<std::string>());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(run.pid(), SIGKILL);
    run.wait();
    if (temporaries(data) > 0) ++cut_writes;
  }
  std::printf("%d kill trials, %d of them cut a write, %zu answered writes kept\n", count, cut_writes, answered.size());
}

}  // namespace
