// The real program: one instance per user runtime directory, and the quit protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/models/models.hpp"
#include "lib/headless_run.hpp"
#include "framework/json.hpp"
#include "support/child.hpp"

namespace {

using framework::Json;
using test_support::Child;

TEST(Instance, SecondLaunchHandsOverAndExits) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  Child first(test_support::dumvel_binary(), {"--headless"}, env);
  first.write_line(R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})");
  ASSERT_TRUE(first.read_line().has_value());  // the first instance is up

  Child second(test_support::dumvel_binary(), {"--headless"}, env);
  second.write_line(R"({"id":1,"cmd":"set_close_to_tray","args":{"enabled":true}})");
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(second.read_line(std::chrono::milliseconds(100)).has_value());  // it answered nothing

  // A run with its own runtime directory does not meet the first.
  test_support::TempDir other;
  Child third(test_support::dumvel_binary(), {"--headless"}, test_support::isolated_env(other.path()));
  third.write_line(R"({"id":7,"cmd":"set_close_to_tray","args":{"enabled":false}})");
  auto line = third.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(Json::parse(*line), Json({{"id", 7}, {"ok", false}}));
  third.close_stdin();
  EXPECT_EQ(third.wait(), 0);

  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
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
  auto data = env["XDG_DATA_HOME"] + "/com.morvanek.dumvel";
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
