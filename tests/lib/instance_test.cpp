// The real program: one instance per user runtime directory, and the quit protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
