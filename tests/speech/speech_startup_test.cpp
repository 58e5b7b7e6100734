// The speech services as the real program starts them, through the headless bridge: the
// thread "speech" runs, and recordings left "queued" or "running" by an earlier run are taken
// up at start. The home has no model pack, so each ends "failed" with the models text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"
#include "speech/worker.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/app_session.hpp"

namespace dumvel::speech {
namespace {

namespace fs = std::filesystem;
namespace recordings = repository::recordings;
using framework::Json;

using speech_test::ok;

// Reads the thread names from /proc/<pid>/task/<tid>/comm. A thread that ends between the listing
// and the read adds an empty name.
std::vector<std::string> thread_names(int pid) {
  std::vector<std::string> out;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    out.push_back(name);
  }
  return out;
}

// Prepares a database as an earlier run could have left it, starts the program on it, and checks
// both the events sent and the rows that remain. The third recording is not queued and serves as
// the control.
TEST(SpeechStartup, LeftOverRowsAreTakenUpAtStartWithTheTwoEvents) {
  test_support::TempDir root;
  std::int64_t queued = 0, running = 0, done = 0;
  {
    // Must be the folder that AppSession::data_dir() gives for the same root, and the file store
    // below must be the one AppSession names in the environment. Otherwise the program would open
    // another database.
    const auto data = fs::path(root.path()) / "credentials" / "data" / "com.morvanek.dumvel";
    fs::create_directories(data);
    // The handle lives only inside this block, so it is given up before the program opens the same
    // database.
    auto db = db::Database::open(data, platform::file_store(root.path() + "/credentials"), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      ok(db::execute(c, "INSERT INTO cases (number, client, type, title, created) VALUES ('1', '', 'civil', 'Дело', '2026-01-01')"));
      const auto case_id = c.last_insert_rowid();
      queued = ok(recordings::create(c, case_id, "Первая", "/tmp/a.m4a", 60000, "", "")).id;
      ok(recordings::queue(c, queued, "accurate", 0, "", true));
      running = ok(recordings::create(c, case_id, "Вторая", "/tmp/b.m4a", 90000, "", "")).id;
      ok(recordings::queue(c, running, "fast", 2, "", true));
      // Appending no segments still stores the progress, 30000 of 90000 ms. With the status set
      // next, the row looks like a run that was cut off partway.
      ok(recordings::append(c, running, {}, 30000));
      ok(recordings::set_status(c, running, "running", ""));
      done = ok(recordings::create(c, case_id, "Готовая", "/tmp/c.m4a", 1000, "", "")).id;
      return {};
    }));
  }

  test_support::AppSession app(root.path());
  ASSERT_TRUE(app.call("list_recordings", {{"caseId", 1}}).ok);  // start-up has run
  // The thread names itself once it runs, which on a loaded machine can be a moment after
  // the first answer.
  auto names = thread_names(app.pid());
  // Polls for up to 20 seconds, with the step of the loop reading the names afresh after each
  // pause.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::find(names.begin(), names.end(), "speech") == names.end() && std::chrono::steady_clock::now() < until;
       names = thread_names(app.pid()))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(std::find(names.begin(), names.end(), "speech"), names.end()) << testing::PrintToString(names);

  // Wait for both final events, reading the recordings meanwhile.
  auto finals = [&] {
    // Each comparison adds 0 or 1, so this counts the "failed" progress events. One is expected
    // for each of the two left-over recordings.
    int n = 0;
    for (const auto& e : app.events()) n += e["event"] == "speech-progress" && e["payload"]["status"] == "failed";
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // AppSession gathers events only while call() reads lines, so the loop has to keep sending
  // commands; sleeping alone would leave finals() unchanged.
  while (finals() < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(app.call("list_recordings", {{"caseId", 1}}).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Payloads are compared as dumped text, so a missing, extra or changed field fails the check as
  // well as a wrong status.
  auto events_of = [&](std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e["event"] == "speech-progress" && e["payload"]["recordingId"] == id) out.push_back(e["payload"].dump());
    return out;
  };
  // A null `stage` is turned into a JSON null here, because a JSON string cannot be built from a
  // null character pointer.
  auto event = [](std::int64_t id, const char* name, const char* status, int done_ms, int duration, const char* stage,
                  const char* error) {
    return Json{{"recordingId", id}, {"name", name},   {"status", status},
                {"doneMs", done_ms}, {"durationMs", duration},
                {"stage", stage ? Json(stage) : Json(nullptr)}, {"error", error}}
        .dump();
  };
  EXPECT_EQ(events_of(queued), (std::vector<std::string>{
                                   event(queued, "Первая", "running", 0, 60000, "listening", ""),
                                   event(queued, "Первая", "failed", 0, 60000, nullptr, worker::kModelsMissing)}));
  // Both events carry the stored 30000 ms: taking the row up again does not start its progress
  // from zero, and neither does the failure.
  EXPECT_EQ(events_of(running), (std::vector<std::string>{
                                    event(running, "Вторая", "running", 30000, 90000, "listening", ""),
                                    event(running, "Вторая", "failed", 30000, 90000, nullptr, worker::kModelsMissing)}));
  EXPECT_TRUE(events_of(done).empty());

  const Json listed = app.call("list_recordings", {{"caseId", 1}}).value;
  ASSERT_EQ(listed.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(listed[i]["status"], "failed");
    EXPECT_EQ(listed[i]["error"], worker::kModelsMissing);
  }
  // The progress is also still in the database after the failure.
  EXPECT_EQ(listed[1]["progressMs"], 30000);
  EXPECT_EQ(listed[2]["status"], "new");
}

}  // namespace
}  // namespace dumvel::speech
