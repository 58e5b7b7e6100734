/*
 * Runs the transcription worker against a real database and real ffmpeg, with a fake engine in
 * place of the models. A test adds rows, starts the worker and enqueues ids; the speech thread
 * then reports through callbacks into Events, where the test waits for a status before it looks at
 * the database. Where timing matters, a Gate holds the speech thread at a known point while the
 * test cancels, requeues or deletes. The policy tests at the top call plain functions and need no
 * thread.
 */
#include "speech/worker.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "speech/audio.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/fake_engine.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using test_support::signal;
using worker::Load;

// With 16 cores, normal load gets 8 threads and fast load gets no more. On battery, fast load
// falls to 4, the same as gentle. A core count of 0 still gives one thread.
TEST(WorkerPolicy, ThreadTable) {
  struct Case {
    std::size_t cores;
    Load load;
    bool battery;
    std::int32_t threads;
  };
  for (const auto& c : std::vector<Case>{{1, Load::Gentle, false, 1}, {1, Load::Normal, false, 1}, {1, Load::Fast, false, 1},
                                         {2, Load::Gentle, false, 1}, {2, Load::Normal, false, 1}, {2, Load::Fast, false, 1},
                                         {16, Load::Gentle, false, 4}, {16, Load::Normal, false, 8},
                                         {16, Load::Fast, false, 8}, {16, Load::Fast, true, 4}, {0, Load::Fast, false, 1}})
    EXPECT_EQ(worker::thread_count(c.cores, c.load, c.battery), c.threads) << c.cores << " " << int(c.load);
}

// Seconds of audio per window for a given amount of free memory. Zero is a case of its own and
// gives 600, more than the 300 that 500 or 1200 give. Above that the window grows, 1310 giving
// 360, until it stops at 1200 seconds.
TEST(WorkerPolicy, WindowTable) {
  for (auto [free, seconds] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 600}, {500, 300}, {1200, 300}, {1310, 360}, {1800, 1200}, {64000, 1200}})
    EXPECT_EQ(worker::window_seconds(free), seconds) << free;
}

// Events as they arrive, waited for by count.
struct Events {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, Json>> all;

  // Notified under the lock: the waiting test may end, and destroy this, once it sees the event.
  void add(const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex);
    all.emplace_back(name, payload);
    arrived.notify_all();
  }
  // The "speech-progress" payloads once one of them has `status` (besides "running").
  std::vector<Json> until(const std::string& status, int times = 1, milliseconds limit = milliseconds(20000)) {
    std::unique_lock lock(mutex);
    // When the limit passes the wait just ends, and the payloads gathered so far are returned. The
    // caller's own checks then show what is missing.
    arrived.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& [name, p] : all) n += name == "speech-progress" && p["status"] == status;
      return n >= times;
    });
    std::vector<Json> out;
    for (const auto& [name, p] : all)
      if (name == "speech-progress") out.push_back(p);
    return out;
  }
};

// `w` is declared last and so is destroyed first, while the events, the mutex and the other
// members that its callbacks reach through `this` still exist. The database base class goes after
// all of them.
struct Worker : ::testing::Test, speech_test::SpeechDb {
  Events events;
  // Guards `machine` and `machine_probes`, since a test may change the machine while the speech
  // thread is asking for it.
  std::mutex machine_mutex;
  system::Machine machine{16, 32000, 8000, false};
  int machine_probes = 0;
  int opens = 0;
  // Looked up anew at each opening, so a test can put in its own function before start().
  std::function<std::expected<std::unique_ptr<engine::Engine>, std::string>()> open_engine = [] {
    return std::make_unique<test_support::FakeEngine>();
  };
  std::vector<worker::Priority> priorities;
  std::optional<worker::Worker> w;

  // Called by each test rather than in a SetUp, so that rows can be added and `open_engine`
  // replaced before the thread exists.
  void start() {
    worker::Options o;
    o.db = db;
    o.emit = [this](const std::string& n, const Json& p) { events.add(n, p); };
    o.opener = [this](engine::Mode, std::int32_t) {
      // Counted before the call, so an opening that fails is counted too.
      ++opens;
      return open_engine();
    };
    o.source = std::make_shared<audio::Ffmpeg>(speech_test::ffmpeg());
    o.machine = [this] {
      std::lock_guard lock(machine_mutex);
      ++machine_probes;
      return machine;
    };
    // Only records what the worker asks for; the priority of the real thread stays as it is.
    o.priority = [this](worker::Priority p) { priorities.push_back(p); };
    w = worker::Worker::start(std::move(o)).value();
  }
  // Each engine opened waits at `gate` before it recognises.
  void open_gated(speech_test::Gate& gate) {
    // The gate is held by reference, so it must outlive any recognition that can still reach it.
    open_engine = [&gate]() -> std::expected<std::unique_ptr<engine::Engine>, std::string> {
      auto e = std::make_unique<test_support::FakeEngine>();
      e->before_recognize = [&gate] { gate.enter(); };
      return e;
    };
  }
  // Shortens each payload to "status/stage", with "-" for a null stage, so that a whole run
  // compares as a short list.
  static std::vector<std::string> statuses(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["status"].get<std::string>() + "/" + (e["stage"].is_null() ? "-" : e["stage"].get<std::string>()));
    return out;
  }
};

// A WAV file without samples goes from listening to finishing with no "recognizing" in between,
// and ends "done" rather than "failed".
TEST_F(Worker, EmptyAudioIsDoneWithTheExactEvents) {
  start();
  const auto id = add_recording(wav("empty", {}), "queued", 0);
  w->enqueue(id);
  const auto got = events.until("done");
  EXPECT_EQ(statuses(got), (std::vector<std::string>{"running/listening", "running/listening", "running/finishing",
                                                     "done/-"}));
  EXPECT_EQ(got.back().dump(), R"({"recordingId":)" + std::to_string(id) +
                                   R"(,"name":"Запись","status":"done","doneMs":0,"durationMs":0,"stage":null,"error":""})");
  EXPECT_EQ(recording(id).status, "done");
  EXPECT_EQ(priorities, std::vector<worker::Priority>{worker::Priority::BelowNormal});
}

// Two causes of failure in turn: the engine cannot be opened, then there is too little memory. The
// 250 ms of progress stored in the first row must come back in both of its events.
TEST_F(Worker, ModelsMissingAndMemoryFailTheRecordingWithTheirText) {
  open_engine = [] { return std::unexpected(std::string(worker::kModelsMissing)); };
  start();
  const auto id = add_recording(wav("a", signal({{1, 1}})), "queued", 1000, 250);
  w->enqueue(id);
  auto got = events.until("failed");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["doneMs"], 250);
  EXPECT_EQ(got[1]["error"], worker::kModelsMissing);
  EXPECT_EQ(got[1]["doneMs"], 250);
  EXPECT_EQ(recording(id).status, "failed");
  EXPECT_EQ(recording(id).error, worker::kModelsMissing);

  {
    std::lock_guard lock(machine_mutex);
    // Changed between the two runs and under the lock, because the speech thread reads it at its
    // next probe.
    machine.available_mb = 1199;
  }
  const auto low = add_recording(wav("b", signal({{1, 1}})), "queued", 1000);
  w->enqueue(low);
  got = events.until("failed", 2);
  EXPECT_EQ(got.back()["error"], "Мало свободной памяти (1199 МБ) — закройте лишние программы и нажмите «Продолжить»");
  // The one opening is the failed one of the first recording. The second was refused for memory
  // before any engine was asked for.
  EXPECT_EQ(opens, 1);
}

// The engine opened for the first recording is kept for the second, as both have the same mode and
// the load does not change.
TEST_F(Worker, TwoRecordingsOfOneModeOpenOnceAndCheckMemoryOnce) {
  start();
  const auto a = add_recording(wav("a", signal({{2, 1}})), "queued", 2000);
  const auto b = add_recording(wav("b", signal({{2, 2}})), "queued", 2000);
  w->enqueue(a);
  w->enqueue(b);
  w->enqueue(a);  // already queued: nothing more
  events.until("done", 2);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(machine_probes, 3 + 2);  // the second run neither releases nor checks memory
  EXPECT_EQ(recording(a).status, "done");
  EXPECT_EQ(recording(b).status, "done");
}

TEST_F(Worker, GentleLoadOnBatteryRunsIdleAndAChangeOpensAgain) {
  start();
  w->set_load(Load::Gentle);
  const auto a = add_recording(wav("a", signal({{1, 1}})), "queued", 1000);
  const auto b = add_recording(wav("b", signal({{1, 1}})), "queued", 1000);
  w->enqueue(a);
  events.until("done", 1);
  // Waiting for the first "done" puts this change between the two runs. The second run then opens
  // a new engine and sets its own priority.
  w->set_load(Load::Fast);
  w->enqueue(b);
  events.until("done", 2);
  EXPECT_EQ(opens, 2);
  ASSERT_EQ(priorities.size(), 2u);
  EXPECT_EQ(priorities[0], worker::Priority::Idle);
  EXPECT_EQ(priorities[1], worker::Priority::BelowNormal);
}

using speech_test::Gate;

// cancel() answers true for the recording being run and false for one that only waits. The waiting
// one leaves the worker's queue, but its row stays "queued" in the database.
TEST_F(Worker, CancelDuringTheRunEndsCanceledWithTheStoredProgress) {
  Gate gate;
  open_gated(gate);
  start();
  const auto id = add_recording(wav("a", signal({{3, 1}})), "queued", 3000, 0);
  const auto queued = add_recording(wav("b", signal({{1, 1}})), "queued", 1000);
  w->enqueue(id);
  w->enqueue(queued);
  gate.wait_entered();
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->cancel(queued));  // a waiting one leaves the queue
  EXPECT_TRUE(w->cancel(id));
  // Released only after the cancel, so the request is already there when the engine comes back
  // from the gate.
  gate.release();
  const auto got = events.until("canceled");
  // The engine was held in its first recognition, so no progress had been stored beyond the 0 the
  // row began with.
  EXPECT_EQ(got.back()["doneMs"], 0);
  EXPECT_EQ(recording(id).status, "canceled");
  EXPECT_EQ(recording(queued).status, "queued");
}

// Here the gate stands in the opener, earlier than recognition. cancel() must already see the
// recording as the running one, and the run must still notice the request later.
TEST_F(Worker, ACancelRightAfterThePopIsNotLost) {
  Gate gate;
  open_engine = [&]() -> std::expected<std::unique_ptr<engine::Engine>, std::string> {
    gate.enter();  // the run has its id, and has not read anything yet
    return std::make_unique<test_support::FakeEngine>();
  };
  start();
  const auto id = add_recording(wav("a", signal({{2, 1}})), "queued", 2000);
  w->enqueue(id);
  gate.wait_entered();
  EXPECT_TRUE(w->cancel(id));
  gate.release();
  EXPECT_EQ(events.until("canceled").back()["status"], "canceled");
}

TEST_F(Worker, ContinuePressedWhileTheRunEndsIsRunAfterIt) {
  Gate gate;
  int runs = 0;
  open_engine = [&]() -> std::expected<std::unique_ptr<engine::Engine>, std::string> {
    auto e = std::make_unique<test_support::FakeEngine>();
    e->before_recognize = [&] {
      // Only the first recognition stops at the gate; the run that follows the cancel goes
      // through.
      if (++runs == 1) gate.enter();
    };
    return e;
  };
  start();
  const auto id = add_recording(wav("a", signal({{2, 1}})), "queued", 2000);
  w->enqueue(id);
  gate.wait_entered();
  EXPECT_TRUE(w->cancel(id));
  // What the transcribe command does: the row is queued again, then the worker is asked.
  ASSERT_TRUE(db->write([&](dumvel::db::Connection& c) {
    return dumvel::repository::recordings::set_status(c, id, "queued", "");
  }));
  // The id still belongs to the run that is ending. Unlike a second enqueue of a waiting id, this
  // one must be remembered, or the row would stay "queued" with nobody to run it.
  w->enqueue(id);
  gate.release();
  events.until("done");
  EXPECT_EQ(recording(id).status, "done");
}

// The first recording is deleted while the engine holds it at the gate, the second while it waits
// in the queue. Neither may send a final event.
TEST_F(Worker, DeletedWhileQueuedOrRunningSendsNothingMore) {
  Gate gate;
  open_gated(gate);
  start();
  const auto id = add_recording(wav("a", signal({{2, 1}})), "queued", 2000);
  const auto later = add_recording(wav("b", signal({{2, 1}})), "queued", 2000);
  w->enqueue(id);
  w->enqueue(later);
  gate.wait_entered();
  remove(id);
  remove(later);
  gate.release();
  // The test expects silence, so there is no event to wait for, only a fixed time for the worker
  // to finish.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(w->busy());
  // Progress of the run up to the deletion, then nothing: no final event, no second run.
  const auto got = events.until("never", 1, milliseconds(10));
  ASSERT_GE(got.size(), 2u);
  for (const auto& e : got) {
    EXPECT_EQ(e["status"], "running");
    EXPECT_EQ(e["recordingId"], id);
  }
}

// resume() finds its work by the status in the database, so nothing is enqueued by hand. The third
// row is "done" already, and only two "done" events are awaited.
TEST_F(Worker, ResumeTakesUpQueuedAndRunningRows) {
  const auto a = add_recording(wav("a", signal({{1, 1}})), "running", 1000);
  const auto b = add_recording(wav("b", signal({{1, 1}})), "queued", 1000);
  add_recording(wav("c", signal({{1, 1}})), "done", 1000);
  start();
  w->resume(*db);
  events.until("done", 2);
  EXPECT_EQ(recording(a).status, "done");
  EXPECT_EQ(recording(b).status, "done");
}

TEST_F(Worker, RecognizingProgressIsThrottledAndTheFirstAlwaysPasses) {
  start();
  // Speech in many short pieces: one chunk each, each reported "recognizing".
  std::vector<float> s;
  // Twelve pieces of 0.5 s of speech and 1.5 s of silence make 24 s, the duration given to the row
  // below.
  for (int i = 0; i < 12; ++i) {
    auto part = signal({{0.5, 1}, {1.5, 0}});
    s.insert(s.end(), part.begin(), part.end());
  }
  const auto id = add_recording(wav("many", s), "queued", 24000);
  w->enqueue(id);
  const auto got = events.until("done");
  int recognizing = 0;
  for (const auto& e : got) recognizing += e["stage"] == "recognizing";
  EXPECT_GE(recognizing, 1);
  // Twelve chunks with fewer than twelve events show that some reports were held back.
  EXPECT_LT(recognizing, 12);
  EXPECT_EQ(got[1]["stage"], "listening");
}

// Downloads go through the same event callback but under the name "speech-download", and only one
// can run at a time.
TEST_F(Worker, DownloadSendsItsEventsAndRefusesASecond) {
  start();
  test_support::HttpServer server;
  const std::string body(3000, 'x');
  test_support::HttpResponse slow{200, "application/octet-stream", body, {}};
  // The delay keeps the first download busy long enough for the second request to be refused.
  slow.delay = milliseconds(400);
  server.on("/f.bin", slow);
  const fs::path dir = fs::path(tmp.path()) / "pack";
  std::vector<models::ModelFile> files{{"f.bin", body.size(), "", server.origin() + "/f.bin", ""}};
  EXPECT_FALSE(w->downloading());
  EXPECT_TRUE(w->download(dir, files, std::nullopt));
  EXPECT_TRUE(w->downloading());
  EXPECT_FALSE(w->download(dir, files, std::nullopt));
  // Waits at most 200 times 20 ms, or 4 seconds.
  for (int i = 0; i < 200 && w->downloading(); ++i) std::this_thread::sleep_for(milliseconds(20));
  // The cleared flag does not prove that the final event has been recorded, so it gets a little
  // more time.
  std::this_thread::sleep_for(milliseconds(100));
  std::vector<Json> got;
  {
    std::lock_guard lock(events.mutex);
    for (const auto& [name, p] : events.all)
      if (name == "speech-download") got.push_back(p);
  }
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().dump(), R"({"done":0,"total":3000,"finished":false,"error":""})");
  // The final event carries zeros rather than the totals; `finished` and `error` hold the result.
  EXPECT_EQ(got.back().dump(), R"({"done":0,"total":0,"finished":true,"error":""})");

  // Everything present: one event of nothing to do, then the final one.
  events.all.clear();
  EXPECT_TRUE(w->download(dir, files, std::nullopt));
  for (int i = 0; i < 200 && w->downloading(); ++i) std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(100));
  std::lock_guard lock(events.mutex);
  ASSERT_EQ(events.all.size(), 2u);
  // The file is on disk now, so nothing is left to fetch and the total is 0 instead of 3000.
  EXPECT_EQ(events.all[0].second.dump(), R"({"done":0,"total":0,"finished":false,"error":""})");
  EXPECT_EQ(events.all[1].second.dump(), R"({"done":0,"total":0,"finished":true,"error":""})");
}

}  // namespace
