// The sweep: each call on the program's files fails in turn, with EIO and with ENOSPC, and the
// disk stays failed from each call on (pulled: every call fails; read-only: every write), while
// the program makes a change, deletes a case, makes a password backup, an automatic copy, both
// restores, and while it starts. For every point: an answer of ok took effect and an error did
// not, also once the disk is back and one more change is made; a restart shows what the run
// last showed; every archive, backup and copy that was there is as it was unless a restore
// answered ok; nothing temporary is left after the restart. A disk that stays failed refuses
// to remove too: there the temporary file of a backup or copy may stay in the user's folder
// (only the data folder is swept at start), a failed restore may leave its archive, a copy of
// the file it did not replace (the next restore removes it first), and a restore that
// happened may not have tidied up after it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "faults.hpp"
#include "framework/json.hpp"
#include "home.hpp"
#include "support/app_session.hpp"
#include "support/sample_case.hpp"

namespace io_faults {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using test_support::Answer;
using test_support::AppSession;

constexpr int kCasesBefore = 3;
constexpr int kCasesRestored = 2;

enum class Effect { none, one_more_case, one_case_less, new_backup, new_copy, restore };

struct Scenario {
  const char* name;
  Effect effect;
  // The command under test; nullopt for a start-up, which runs armed from the start.
  std::function<std::optional<Answer>(AppSession&, const Home&)> run;
  // Whether one more case is made once the disk is back, before the run's last look.
  bool change_after = false;
};

// How the disk fails at the chosen call.
struct Fault {
  int error;
  FaultDisk::Mode mode;
  const char* calls;
  const char* name;
};
const Fault kFaults[] = {{EIO, FaultDisk::Mode::once, "*", "EIO"},
                         {ENOSPC, FaultDisk::Mode::once, "*", "ENOSPC"},
                         {EIO, FaultDisk::Mode::stays, FaultDisk::kEveryCall, "pulled"},
                         {EROFS, FaultDisk::Mode::writes, FaultDisk::kEveryCall, "read-only"}};

std::optional<Answer> add_one_case(AppSession& app, const char* number) {
  auto form = test_support::sample_case();
  form.number = number;
  return app.call("create_case", {{"case", Json(form)}});
}

std::vector<Scenario> scenarios() {
  return {
      {"create_case", Effect::one_more_case, [](AppSession& app, const Home&) { return add_one_case(app, "2-9/2026"); }},
      {"delete_case", Effect::one_case_less,
       [](AppSession& app, const Home&) {
         auto listed = app.call("list_cases");
         return app.call("delete_case", {{"id", listed.value.at(0)["id"]}});
       },
       true},
      {"create_backup", Effect::new_backup,
       [](AppSession& app, const Home& h) {
         return app.call("create_backup", {{"password", kPassword}, {"destPath", h.backup().string()}});
       }},
      {"run_auto_backup", Effect::new_copy,
       [](AppSession& app, const Home& h) { return app.call("run_auto_backup", {{"dir", h.copies().string()}}); }},
      {"restore_backup", Effect::restore,
       [](AppSession& app, const Home& h) {
         return app.call("restore_backup", {{"password", kPassword}, {"srcPath", h.cheap_backup().string()}});
       }},
      {"restore_auto_backup", Effect::restore,
       [](AppSession& app, const Home& h) {
         return app.call("restore_auto_backup", {{"path", h.old_copy().string()}});
       }},
      {"start-up", Effect::none, nullptr},
  };
}

// The cases the program shows, or nullopt when it did not start (what it said then in `said`).
std::optional<Json> shown(AppSession& app, std::string* said = nullptr) {
  try {
    auto listed = app.call("list_cases");
    if (!listed.ok) return std::nullopt;
    return listed.value;
  } catch (const std::runtime_error& e) {
    if (said != nullptr) *said = e.what();
    return std::nullopt;
  }
}

bool is_temporary(const fs::path& p) { return p.filename().string().find(".tmp") != std::string::npos; }

// What one run with the `n`th call failing with `error` left; false when the fault never
// fired (n has passed the last call).
bool run_point(const Scenario& s, long n, const Fault& fault) {
  test_support::TempDir dir;
  const Home home = copy_of_prepared(dir.path());
  FaultDisk disk(home.root / "faults", {home.data(), home.copies(), home.backups()});
  const Files before = files_of(home);
  const std::string where = std::string(s.name) + " " + fault.name + " at call " + std::to_string(n);
  auto arm = [&] { disk.arm(n, fault.error, fault.calls, fault.mode); };

  std::optional<Answer> answer;
  std::optional<Json> in_run;
  std::string stderr_text;
  {
    if (!s.run) arm();
    AppSession app(home.root.string(), disk.env());
    if (s.run) {
      EXPECT_EQ(shown(app).value_or(Json()).size(), static_cast<std::size_t>(kCasesBefore)) << where;
      arm();
      answer = s.run(app, home);
      disk.disarm();
      if (s.change_after) {
        auto more = add_one_case(app, "2-10/2026");
        EXPECT_TRUE(more && more->ok) << where << ": no change once the disk is back";
      }
      in_run = shown(app);
    } else {
      in_run = shown(app, &stderr_text);  // the start-up's first answer, or none
      disk.disarm();
    }
  }
  const std::string failed = disk.failed();
  if (failed == "- -") return false;
  const std::string context = where + " (" + failed + ")";

  AppSession again(home.root.string());
  auto after_restart = shown(again);
  again.stop();
  if (!after_restart) {
    ADD_FAILURE() << context << ": no start after the fault";
    return true;
  }

  // What the run last showed is what a restart shows.
  if (in_run) {
    EXPECT_EQ(*in_run, *after_restart) << context;
  } else {
    // A start-up that failed on the disk says so, once, and leaves the file as it was (below).
    const std::string left = "Файл базы данных оставлен как есть";
    if (failed.find("dumvel.db.enc") != std::string::npos) {
      EXPECT_NE(stderr_text.find("failed to open database: io error: "), std::string::npos) << context << stderr_text;
      const auto at = stderr_text.find(left);
      EXPECT_NE(at, std::string::npos) << context << stderr_text;
      if (at != std::string::npos) {
        EXPECT_EQ(stderr_text.find(left, at + 1), std::string::npos) << context << ": said twice";
      }
    }
    EXPECT_EQ(stderr_text.find("уберите файл"), std::string::npos) << context << stderr_text;
  }

  const bool ok = answer && answer->ok;
  const bool restored = ok && s.effect == Effect::restore;
  std::size_t expected_cases = kCasesBefore;
  if (ok && s.effect == Effect::one_more_case) expected_cases = kCasesBefore + 1;
  if (ok && s.effect == Effect::one_case_less) expected_cases = kCasesBefore - 1;
  if (restored) expected_cases = kCasesRestored;
  if (s.change_after) ++expected_cases;
  EXPECT_EQ(after_restart->size(), expected_cases) << context << (answer ? ": " + answer->error() : "");

  const bool stays = fault.mode != FaultDisk::Mode::once;
  const Files after = files_of(home);
  for (const auto& [path, bytes] : after) {
    if (stays && path.parent_path() != home.data()) continue;
    EXPECT_FALSE(is_temporary(path)) << context << ": left " << path;
  }
  std::size_t new_files = 0;
  for (const auto& [path, bytes] : after) {
    if (before.contains(path) || is_temporary(path)) continue;
    if (stays && !ok && path.parent_path() == home.data() && bytes == before.at(home.db_file())) continue;
    ++new_files;
    if (path.parent_path() == home.copies()) {
      EXPECT_TRUE(ok && s.effect == Effect::new_copy) << context << ": " << path;
      if (ok) {
        EXPECT_EQ(answer->value["made"]["path"], path.string()) << context;
      }
    } else {
      // A restore's archive of the file it replaced, and only when it answered ok.
      EXPECT_TRUE(restored) << context << ": " << path;
      EXPECT_EQ(bytes, before.at(home.db_file())) << context << ": " << path;
    }
  }
  EXPECT_EQ(new_files, ok && (s.effect == Effect::new_copy || s.effect == Effect::restore) ? 1u : 0u) << context;
  for (const auto& [path, bytes] : before) {
    const bool writes_db = s.effect == Effect::one_more_case || s.effect == Effect::one_case_less || restored;
    const bool changes = (path == home.db_file() && ((ok && writes_db) || s.change_after)) ||
                         (path == home.backup() && ok && s.effect == Effect::new_backup);
    // A restore that happened prunes the oldest archive and clears the playback copies, unless
    // the fault hit that tidying up after it (its failures are ignored).
    const bool tidy_failed = stays || (failed.find(" " + home.data().string()) != std::string::npos &&
                                       (failed.ends_with(home.data().string()) ||
                                        failed.find("/playback") != std::string::npos));
    const bool goes = restored && !tidy_failed &&
                      (path.filename() == "dumvel.db.enc.bak-1000000001" || path == home.playback_copy());
    auto now = after.find(path);
    if (goes) {
      EXPECT_EQ(now, after.end()) << context << ": " << path << " stays";
    } else if (now == after.end()) {
      if (restored && tidy_failed) continue;
      ADD_FAILURE() << context << ": " << path << " is gone";
    } else if (changes) {
      EXPECT_NE(now->second, bytes) << context << ": " << path << " is unchanged";
    } else {
      EXPECT_EQ(now->second, bytes) << context << ": " << path << " changed";
    }
  }
  if (ok && s.effect == Effect::new_backup) {
    EXPECT_TRUE(after.at(home.backup()).starts_with("ZEFABKP")) << context;
  }
  // The restore's own bookkeeping went with it: one local change more than the copy held.
  if (restored) {
    EXPECT_EQ(local_changes(home), prepared().changes_in_backup + 1) << context;
  }
  return true;
}

// The points of one scenario, a few at a time (each run has a home of its own), until the
// fault passes the last call of what the scenario runs.
long sweep(const Scenario& s, const Fault& fault) {
  return sweep_points([&](long n) { return run_point(s, n, fault); });
}

class IoFaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(IoFaultSweep, EveryCallFailsInTurn) {
  (void)prepared();
  const auto start = std::chrono::steady_clock::now();
  long points = 0;
  for (const Fault& fault : kFaults) {
    const long n = sweep(GetParam(), fault);
    EXPECT_GT(n, 0) << "the shim saw no call";
    std::printf("%s %s: %ld points\n", GetParam().name, fault.name, n);
    points += n;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s: %ld injection points, %ld runs of the program, %lld ms\n", GetParam().name, points, 2 * points,
              static_cast<long long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Commands, IoFaultSweep, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace io_faults
