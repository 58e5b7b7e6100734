// Runs the whole application headless on a list of calls and collects the answers by id.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/models/models.hpp"
#include "lib/run.hpp"
#include "support/child.hpp"
#include "support/sample_case.hpp"

namespace app_test {

using framework::Json;

using test_support::sample_case;

// One isolated home per fixture; every run of the application shares it.
class HeadlessApp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : test_support::isolated_env(dir_.path())) setenv(k.c_str(), v.c_str(), 1);
    // Kept on disk, so a second run opens the database the first one made.
    setenv("DUMVEL_CREDENTIALS", ("file:" + dir_.path() + "/keys").c_str(), 1);
  }

  // Calls `calls[i]` (command, args) with id i; answers[i] is {"ok": ...} or {"err": ...}.
  // The events emitted meanwhile go to `events` when given, in order.
  std::vector<Json> call(const std::vector<std::pair<std::string, Json>>& calls, std::vector<Json>* events = nullptr) {
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i)
      input += Json{{"id", i}, {"cmd", calls[i].first}, {"args", calls[i].second}}.dump() + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(dumvel::run(dumvel::RunOptions{.headless = true, .in = &in, .out = &out}), 0);
    std::vector<Json> answers(calls.size());
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      if (j.contains("event") && events != nullptr) events->push_back(j);
      if (j.contains("event") || !j.contains("id")) continue;
      auto id = j["id"].get<std::size_t>();
      if (id < answers.size()) answers[id] = j;
    }
    return answers;
  }

  Json call1(const std::string& command, Json args) { return call({{command, std::move(args)}})[0]; }

  std::string root() const { return dir_.path(); }
  // A run on the file store keeps its data folders beside the keys.
  std::string data_dir() const { return dir_.path() + "/keys/data/com.morvanek.dumvel"; }
  std::string config_dir() const { return dir_.path() + "/config/com.morvanek.dumvel"; }

  test_support::TempDir dir_;
};

}  // namespace app_test
