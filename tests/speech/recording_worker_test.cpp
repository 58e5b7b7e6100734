// The recording commands against a busy speech worker: the engine blocks in its first
// recognition until the test lets it go, so a second recording waits in the queue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "handlers/speech.hpp"
#include "handlers/speech_models.hpp"
#include "speech/audio.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/fake_engine.hpp"

namespace dumvel::speech {
namespace {

namespace fs = std::filesystem;
namespace commands = handlers::speech;
using test_support::signal;

using speech_test::Gate;

struct BusyWorker : ::testing::Test, speech_test::SpeechDb {
  Gate gate;
  commands::SpeechPaths paths{fs::path(tmp.path()) / "models", fs::path(tmp.path()) / "playback",
                              speech_test::ffmpeg()};
  std::optional<worker::Worker> w;

  void SetUp() override {
    worker::Options o;
    o.db = db;
    o.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    o.opener = [this](engine::Mode, std::int32_t) -> std::expected<std::unique_ptr<engine::Engine>, std::string> {
      auto e = std::make_unique<test_support::FakeEngine>();
      e->before_recognize = [this] { gate.enter(); };
      return e;
    };
    o.source = std::make_shared<audio::Ffmpeg>(speech_test::ffmpeg());
    o.machine = [] { return system::Machine{8, 32000, 16000, false}; };
    o.priority = [](worker::Priority) {};
    w = worker::Worker::start(std::move(o)).value();
  }
  void TearDown() override { gate.release(); }

  std::string status_after(std::int64_t id, const std::string& wanted) {
    for (int i = 0; i < 400 && recording(id).status != wanted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return recording(id).status;
  }
  // The row says "canceled" a moment before the worker has put the recording down.
  bool idle_after() {
    for (int i = 0; i < 400 && w->busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !w->busy();
  }
};

TEST_F(BusyWorker, WaitingAndRunningRecordingsAreRefusedCanceledAndDeleted) {
  const auto a = add_recording(wav("a", signal({{2, 1}})), "new", 2000);
  const auto b = add_recording(wav("b", signal({{2, 2}})), "new", 2000, 0);
  ASSERT_TRUE(commands::transcribe_recording(*db, *w, a, "accurate", 0, "", false));
  gate.wait_entered();
  ASSERT_EQ(recording(a).status, "running");

  EXPECT_EQ(commands::transcribe_recording(*db, *w, a, "accurate", 0, "", true).error(), commands::kAlreadyRunning);
  EXPECT_EQ(commands::transcribe_recording(*db, *w, b, "fast", 0, "", false)->status, "queued");
  EXPECT_EQ(commands::transcribe_recording(*db, *w, b, "fast", 0, "", false).error(), commands::kAlreadyRunning);

  // While a recording waits, the models stay.
  fs::create_directories(paths.models);
  EXPECT_EQ(commands::delete_speech_models(paths, *w).error(), commands::kModelsBusy);
  EXPECT_TRUE(fs::exists(paths.models));

  // The waiting one leaves the queue and is written "canceled" here; progress and error kept.
  const auto canceled = commands::cancel_transcription(*db, *w, b).value();
  EXPECT_EQ(canceled.status, "canceled");
  EXPECT_EQ(canceled.error, "");
  // The running one is only told to stop: the answer is the row as it stands.
  EXPECT_EQ(commands::cancel_transcription(*db, *w, a)->status, "running");
  gate.release();
  EXPECT_EQ(status_after(a, "canceled"), "canceled");
  EXPECT_EQ(status_after(b, "canceled"), "canceled");  // never taken up again

  ASSERT_TRUE(idle_after());
  EXPECT_TRUE(commands::delete_speech_models(paths, *w));
  EXPECT_FALSE(fs::exists(paths.models));
}

TEST_F(BusyWorker, DeletingTheRecordingBeingTranscribedStopsItAndLeavesTheAudio) {
  const auto path = wav("a", signal({{2, 1}}));
  const auto a = add_recording(path, "new", 2000);
  fs::create_directories(paths.playback);
  std::ofstream(paths.playback / (std::to_string(a) + ".flac")) << "copy";
  ASSERT_TRUE(commands::transcribe_recording(*db, *w, a, "accurate", 0, "", false));
  gate.wait_entered();
  EXPECT_TRUE(commands::delete_recording(*db, *w, paths, a));
  gate.release();
  EXPECT_TRUE(idle_after());
  EXPECT_TRUE(segments(a).empty());
  EXPECT_FALSE(fs::exists(paths.playback / (std::to_string(a) + ".flac")));
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace dumvel::speech
