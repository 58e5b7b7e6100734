// The real program: one instance per user runtime directory, and the quit protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <signal.h>
#include <thread>

#include "db/models/models.hpp"
#include "lib/headless_run.hpp"
#include "framework/json.hpp"
#include "support/child.hpp"

namespace {

using framework::Json;
using test_support::Child;

// A headless run takes no single-instance guard: the database lock decides, so a second
// run on the same data says why it ends instead of handing over in silence.
TEST(Instance, ASecondHeadlessRunOnTheSameDataEndsWithTheLockMessage) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "file:" + dir.path() + "/credentials";
  Child first(test_support::dumvel_binary(), {"--headless"}, env);
  first.write_line(R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})");
  ASSERT_TRUE(first.read_line().has_value());  // the first run is up

  Child second(test_support::dumvel_binary(), {"--headless"}, env);
  second.write_line(R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_FALSE(second.read_line(std::chrono::milliseconds(100)).has_value());  // it answered nothing
  EXPECT_NE(second.read_stderr().find("уже открыта другим"), std::string::npos);

  // A run in another home does not meet the first.
  test_support::TempDir other;
  auto other_env = test_support::isolated_env(other.path());
  other_env["DUMVEL_CREDENTIALS"] = "file:" + other.path() + "/credentials";
  Child third(test_support::dumvel_binary(), {"--headless"}, other_env);
  third.write_line(R"({"id":7,"cmd":"set_close_to_tray","args":{"enabled":false}})");
  auto line = third.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(Json::parse(*line), Json({{"id", 7}, {"ok", false}}));
  third.close_stdin();
  EXPECT_EQ(third.wait(), 0);

  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
}

// Nothing is left to wait for once the input has ended and its answers are out. The bound
// catches a forgotten wait of a quarter second or more at exit and leaves room for a loaded
// machine: an exit with nothing to wait for took 121 ms beside 20 busy threads on 8 cores.
TEST(Instance, TheRunEndsPromptlyAfterItsInput) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "file:" + dir.path() + "/credentials";
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 3; ++round) {
    Child run(test_support::dumvel_binary(), {"--headless"}, env);
    run.write_line(R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})");
    ASSERT_TRUE(run.read_line().has_value());
    const auto start = std::chrono::steady_clock::now();
    run.close_stdin();
    ASSERT_EQ(run.wait(std::chrono::seconds(5)), 0);
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
#ifdef __SANITIZE_ADDRESS__
  EXPECT_LT(fastest, std::chrono::milliseconds(500));  // the sanitizers' own start and exit
#else
  EXPECT_LT(fastest, std::chrono::milliseconds(250));
#endif
}

// The default store forgets its keys at exit: such runs work on a database of their own
// that goes with them, and the user's data directory is never touched.
TEST(Instance, RunsWithTheDefaultStoreEachAnswerAndLeaveNoDatabase) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "";  // unset: the default
  const std::string create =
      Json{{"id", 1}, {"cmd", "create_case"}, {"args", {{"case", Json(app_test::sample_case())}}}}.dump();
  for (int round = 0; round < 2; ++round) {
    Child run(test_support::dumvel_binary(), {"--headless"}, env);
    run.write_line(create);
    run.write_line(R"({"id":2,"cmd":"list_cases"})");
    auto created = run.read_line();
    auto listed = run.read_line();
    ASSERT_TRUE(created && listed) << "round " << round << ": " << run.read_stderr();
    EXPECT_TRUE(Json::parse(*created).contains("ok")) << *created;
    EXPECT_EQ(Json::parse(*listed)["ok"].size(), 1u) << "each run starts empty and keeps its own write";
    run.close_stdin();
    EXPECT_EQ(run.wait(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(env["XDG_DATA_HOME"] + "/com.morvanek.dumvel"));
  // The run's own folder went with it.
  for (const auto& e : std::filesystem::directory_iterator(env["XDG_RUNTIME_DIR"]))
    EXPECT_FALSE(e.path().filename().string().starts_with("dumvel-run-")) << e.path();
}

std::set<std::string> run_folders(const std::string& runtime) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(runtime))
    if (e.path().filename().string().starts_with("dumvel-run-")) out.insert(e.path().filename().string());
  return out;
}

// A killed run leaves its folder (a whole database of its own); the next run with the default
// store removes it, and never the folder of a run that is still going.
TEST(Instance, TheFolderOfAKilledRunIsRemovedByTheNextAndALiveOneIsKept) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "";
  const std::string runtime = env["XDG_RUNTIME_DIR"];
  auto started = [&](Child& run) {
    run.write_line(R"({"id":1,"cmd":"list_cases"})");
    auto line = run.read_line();
    ASSERT_TRUE(line) << run.read_stderr();
  };
  std::set<std::string> killed;
  {
    Child run(test_support::dumvel_binary(), {"--headless"}, env);
    started(run);
    killed = run_folders(runtime);
    ::kill(run.pid(), SIGKILL);
    run.wait();
  }
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(run_folders(runtime), killed) << "a killed run cannot remove its folder";

  Child live(test_support::dumvel_binary(), {"--headless"}, env);
  started(live);
  auto after_live = run_folders(runtime);
  ASSERT_EQ(after_live.size(), 1u);
  EXPECT_NE(after_live, killed) << "the dead run's folder is gone, the live run's is there";
  Child next(test_support::dumvel_binary(), {"--headless"}, env);
  started(next);
  EXPECT_EQ(run_folders(runtime).size(), 2u) << "the live run's folder is kept";
  for (Child* run : {&next, &live}) {
    run->close_stdin();
    EXPECT_EQ(run->wait(), 0);
  }
  EXPECT_TRUE(run_folders(runtime).empty());
}

TEST(Instance, AppQuitEndsTheRunWithZero) {
  test_support::TempDir dir;
  Child run(test_support::dumvel_binary(), {"--headless"}, test_support::isolated_env(dir.path()));
  run.write_line(R"({"id":1,"cmd":"app_quit"})");
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace

namespace {

TEST(Startup, UnreadableDatabaseEndsStartupBeforeAnyCommand) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "file:" + dir.path() + "/credentials";
  // A run on a file store keeps its data beside the keys.
  auto data = dir.path() + "/credentials/data/com.morvanek.dumvel";
  std::filesystem::create_directories(data);
  { std::ofstream(data + "/dumvel.db.enc") << "12345"; }
  Child run(test_support::dumvel_binary(), {"--headless"}, env);
  run.write_line(R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})");
  auto code = run.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_FALSE(run.read_line(std::chrono::milliseconds(100)).has_value());
  auto err = run.read_stderr();
  EXPECT_NE(err.find("failed to open database: "), std::string::npos) << err;
  // Which store was asked, and that no key was made for a file that is already there.
  EXPECT_NE(err.find("файловое хранилище " + dir.path() + "/credentials"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/credentials/com.morvanek.dumvel"));
  // Where the data is, for the user to go on from.
  EXPECT_NE(err.find("\nПапка данных: " + data + "."), std::string::npos) << err;
  // The file is left as it was.
  std::ifstream in(data + "/dumvel.db.enc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "12345");
}

TEST(Startup, UnknownCredentialSettingEndsStartup) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DUMVEL_CREDENTIALS"] = "floppy";
  Child run(test_support::dumvel_binary(), {"--headless"}, env);
  auto code = run.wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
}

}  // namespace

namespace {

// Two launches at once on one data directory, whatever their runtime directories: one
// serves, the other ends with 1 and its message, and nothing the first answered is lost.
TEST(Instance, OneProcessPerDatabaseWhateverTheRuntimeDirectory) {
  const std::string create =
      Json{{"id", 1}, {"cmd", "create_case"}, {"args", {{"case", Json(app_test::sample_case())}}}}.dump();
  for (int round = 0; round < 4; ++round) {
    const bool no_runtime_dir = round % 2 == 0;
    test_support::TempDir dir;
    auto env = test_support::isolated_env(dir.path());
    env["DUMVEL_CREDENTIALS"] = "file:" + dir.path() + "/credentials";
    auto other_env = env;
    if (no_runtime_dir) {
      env["XDG_RUNTIME_DIR"] = other_env["XDG_RUNTIME_DIR"] = "";
    } else {
      std::filesystem::create_directories(dir.path() + "/run-b");
      other_env["XDG_RUNTIME_DIR"] = dir.path() + "/run-b";
    }
    {
      // The key and the file exist already: the race is about the database, not the first key.
      Child first(test_support::dumvel_binary(), {"--headless"}, env);
      first.close_stdin();
      ASSERT_EQ(first.wait(), 0);
    }
    std::vector<std::unique_ptr<Child>> runs;
    runs.push_back(std::make_unique<Child>(test_support::dumvel_binary(), std::vector<std::string>{"--headless"}, env));
    runs.push_back(
        std::make_unique<Child>(test_support::dumvel_binary(), std::vector<std::string>{"--headless"}, other_env));
    int answered = 0;
    int refused = 0;
    // Both stay up until each has answered or ended: the two overlap.
    for (auto& run : runs)
      for (int i = 0; i < 3; ++i) run->write_line(create);
    std::vector<int> mine(runs.size(), 0);
    for (std::size_t r = 0; r < runs.size(); ++r)
      while (mine[r] < 3) {
        auto line = runs[r]->read_line();
        if (!line) break;
        mine[r] += Json::parse(*line).contains("ok") ? 1 : 0;
      }
    for (std::size_t r = 0; r < runs.size(); ++r) {
      auto& run = runs[r];
      run->close_stdin();
      auto code = run->wait();
      ASSERT_TRUE(code.has_value());
      if (*code == 1) {
        ++refused;
        EXPECT_EQ(mine[r], 0) << "the refused launch answers nothing";
        auto err = run->read_stderr();
        EXPECT_NE(err.find("уже открыта другим"), std::string::npos) << err;
      } else {
        EXPECT_EQ(*code, 0);
        answered += mine[r];
      }
    }
    ASSERT_EQ(refused, 1) << "round " << round;
    ASSERT_EQ(answered, 3) << "round " << round;

    Child check(test_support::dumvel_binary(), {"--headless"}, env);
    check.write_line(R"({"id":9,"cmd":"list_cases"})");
    auto listed = check.read_line();
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(Json::parse(*listed)["ok"].size(), 3u) << "every answered write is on disk";
    check.close_stdin();
    EXPECT_EQ(check.wait(), 0);
  }
}

}  // namespace
