// Automatic copies in a folder the program does not have to itself: names from a clock set
// ahead, a second program copying at the same moment, and its temporary file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "framework/json.hpp"
#include "support/app_session.hpp"
#include "support/sample_case.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using test_support::AppSession;

void plant(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void add_case(AppSession& app, std::size_t description_size) {
  auto form = test_support::sample_case();
  form.description = std::string(description_size, 'x');
  auto created = app.call("create_case", {{"case", Json(form)}});
  ASSERT_TRUE(created.ok) << created.error();
}

// Fourteen names dated in 2099 (a second computer with a wrong clock on a shared folder) push
// out no real copy, not even the one just made, and do not stand for today's copy.
TEST(AutoCopyFolder, NamesDatedInTheFutureWipeNoCopy) {
  test_support::TempDir root;
  const fs::path dir = fs::path(root.path()) / "copies";
  std::set<std::string> kept;
  for (int d = 1; d <= 14; ++d) {
    const std::string day = (d < 10 ? "0" : "") + std::to_string(d);
    const std::string future = "dumvel-2099-01-" + day + "_120000.dumvel-auto";
    const std::string past = "dumvel-2020-01-" + day + "_120000.dumvel-auto";
    plant(dir / future, "future " + future);
    plant(dir / past, "past " + past);
    kept.insert(future);
    if (d > 1) kept.insert(past);  // the oldest real one makes room for today's
  }
  AppSession app(root.path());
  auto first = app.call("run_auto_backup", {{"dir", dir.string()}});
  ASSERT_TRUE(first.ok) << first.error();
  ASSERT_TRUE(first.value["made"].is_object()) << first.value.dump();
  EXPECT_EQ(first.value["previous"], "2020-01-14T12:00:00");
  kept.insert(first.value["made"]["name"].get<std::string>());
  for (int start = 0; start < 14; ++start) {  // fourteen start-ups in one day
    app.restart();
    auto again = app.call("run_auto_backup", {{"dir", dir.string()}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_TRUE(again.value["made"].is_null()) << again.value.dump();
  }
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  EXPECT_EQ(found, kept);
  for (const auto& name : kept)
    if (name.starts_with("dumvel-2099") || name.starts_with("dumvel-2020")) {
      EXPECT_TRUE(content(dir / name).ends_with(name)) << name << " is untouched";
    }
}

// Two programs, with databases of different sizes, making their copy into one folder at the
// same moment: a copy either answers is that program's own, which only it can restore, and
// nothing temporary is left.
TEST(AutoCopyFolder, TwoProgramsCopyingAtOnceEachGetTheirOwnCopy) {
  test_support::TempDir root_a, root_b, shared;
  const fs::path dir = fs::path(shared.path()) / "copies";
  AppSession a(root_a.path());
  AppSession b(root_b.path());
  add_case(a, 10);
  add_case(b, 300'000);
  int both = 0;
  for (int round = 0; round < 8; ++round) {
    fs::remove_all(dir);
    auto run = [&](AppSession& app) { return app.call("run_auto_backup", {{"dir", dir.string()}}); };
    auto in_a = std::async(std::launch::async, run, std::ref(a));
    auto answer_b = run(b);
    auto answer_a = in_a.get();
    ASSERT_TRUE(answer_a.ok && answer_b.ok) << answer_a.error() << " / " << answer_b.error();
    std::vector<std::pair<AppSession*, std::string>> made;
    for (auto& [app, answer] : {std::pair{&a, &answer_a}, std::pair{&b, &answer_b}})
      if (answer->value["made"].is_object()) made.emplace_back(app, answer->value["made"]["path"]);
    ASSERT_FALSE(made.empty());
    if (made.size() == 2) {
      ++both;
      EXPECT_NE(made[0].second, made[1].second);
    }
    for (const auto& [app, path] : made) {
      auto own = app->call("restore_auto_backup", {{"path", path}});
      EXPECT_TRUE(own.ok) << "round " << round << ": " << own.error();
      auto* other = app == &a ? &b : &a;
      auto foreign = other->call("restore_auto_backup", {{"path", path}});
      EXPECT_EQ(foreign.error(), "копия сделана на другом компьютере — её можно открыть только там");
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, made.size()) << "round " << round << ": no temporary file is left";
  }
  std::printf("both programs made a copy in %d of 8 rounds\n", both);
}

// A copy's temporary file that a live run still writes (locked, as the program locks its
// own) is that run's: the next run's sweep leaves it. Once abandoned it is a leftover.
TEST(AutoCopyFolder, TheSweepLeavesALiveRunsTemporaryFile) {
  test_support::TempDir root;
  const fs::path dir = fs::path(root.path()) / "copies";
  const fs::path live = dir / "dumvel-2025-03-14_093005.k3Xq9Z.tmp";
  plant(live, "half a copy");
  AppSession app(root.path());
  {
    int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto run = app.call("run_auto_backup", {{"dir", dir.string()}});
    ASSERT_TRUE(run.ok) << run.error();
    EXPECT_TRUE(fs::exists(live));
    ::close(fd);
  }
  app.restart();
  auto run = app.call("run_auto_backup", {{"dir", dir.string()}});
  ASSERT_TRUE(run.ok) << run.error();
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
