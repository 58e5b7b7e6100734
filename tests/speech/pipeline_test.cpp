/*
 * Checks the transcription pipeline on two levels: the sample arithmetic of cut_of, chunks_of and
 * split_long, and whole runs over generated WAV files. The Pipeline fixture joins a test database
 * with a fake engine; run() builds a job from a stored row, passes it to pipeline::run and
 * collects the progress reports. The tests then read back the segments, speakers and row that the
 * run stored. Engine, cancel flag and reports live as long as the fixture, so a test that runs
 * twice must reset what the first run changed.
 */
#include "speech/pipeline.hpp"

#include <gtest/gtest.h>

#include "speech/audio.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/fake_engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;
using dumvel::speech::engine::Range;
using pipeline::Stage;
using test_support::signal;

struct Pipeline : ::testing::Test, speech_test::SpeechDb {
  test_support::FakeEngine engine;
  audio::Ffmpeg source{speech_test::ffmpeg()};
  // Handed to each run and not lowered by run(), so a test that cancels has to set it back to
  // false before the next run.
  std::atomic<bool> cancel{false};
  std::vector<pipeline::Progress> reports;
  pipeline::Window* kept = nullptr;  // the run's window when set, as the worker keeps one

  // Stores nothing itself: the id must belong to a recording added beforehand, because the path
  // comes from its row. The hint is the number of speakers, and resume is the position in ms from
  // which the job goes on.
  std::expected<pipeline::Outcome, std::string> run(std::int64_t id, std::uint64_t window_seconds = 60,
                                                    std::optional<std::int64_t> hint = std::nullopt,
                                                    std::uint32_t resume = 0) {
    pipeline::Job job;
    job.recording_id = id;
    job.path = recording(id).path;
    job.speakers_hint = hint;
    job.window_seconds = window_seconds;
    job.resume_ms = resume;
    // Appends without clearing, so reports of successive runs pile up in one list unless the test
    // empties it between them.
    const pipeline::ProgressFn report = [&](const pipeline::Progress& p) { reports.push_back(p); };
    if (kept) return pipeline::run(*db, engine, source, job, cancel, report, *kept);
    return pipeline::run(*db, engine, source, job, cancel, report);
  }
  // Keeps the order in which reports arrived and their duplicates, so a comparison with a literal
  // list also checks the sequence.
  std::vector<std::pair<std::uint32_t, Stage>> stages() const {
    std::vector<std::pair<std::uint32_t, Stage>> out;
    for (const auto& p : reports) out.emplace_back(p.done_ms, p.stage);
    return out;
  }
};

// Positions are samples, 16 to a millisecond. With 4800000 samples the latest cut is 30 s before
// the end: 4800000 - 480000 = 4320000. In the first case silence starts at 4200000 and runs past
// that limit, so the cut is the middle of 4200000 and 4320000, 4260000. In the second, speech
// resumes at 4300000, before the limit, and the middle is 4250000. With the end flag set the whole
// buffer is taken.
TEST(PipelineCut, TheWindowExamples) {
  struct Case {
    std::vector<Range> ranges;
    std::size_t len;
    bool end;
    std::size_t cut;
  };
  const std::vector<Case> cases = {
      {{{4100000, 4200000}, {4400000, 4500000}}, 4800000, false, 4260000},
      {{{4100000, 4200000}, {4300000, 4350000}}, 4800000, false, 4250000},
      {{{4300000, 4350000}}, 4800000, false, 4320000},
      {{{100000, 4000000}}, 4800000, false, 4320000},
      {{{4100000, 4200000}}, 4800000, true, 4800000},
      {{{0, 400000}}, 400000, false, 16},   // a window of 30 s or less advances by 1 ms
      {{}, 10, false, 10},                  // never past the buffer
      {{{4100007, 4200005}, {4400000, 4500000}}, 4800000, false, 4260000 / 16 * 16},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::cut_of(c.ranges, c.len, c.end), c.cut) << c.len;
}

// Each range is widened by 4000 samples per side, so 20000..30000 becomes 16000..34000.
TEST(PipelineCut, ChunksJoinWithin800MsAndStayWithin25s) {
  using V = std::vector<Range>;
  // The gap is 42800 - 30000 = 12800 samples, exactly 800 ms, and still joins; one sample more in
  // the next check leaves two chunks.
  EXPECT_EQ(pipeline::chunks_of(V{{20000, 30000}, {42800, 50000}}, 1000000), (V{{16000, 54000}}));
  EXPECT_EQ(pipeline::chunks_of(V{{20000, 30000}, {42801, 50000}}, 1000000), (V{{16000, 34000}, {38801, 54000}}));
  // Joining would pass 400,000 samples: the next chunk starts at the previous one's end.
  EXPECT_EQ(pipeline::chunks_of(V{{10000, 300000}, {302000, 500000}}, 1000000), (V{{6000, 304000}, {304000, 504000}}));
  // Ranges after the cut are dropped, the one across it is lowered to it.
  EXPECT_EQ(pipeline::chunks_of(V{{1000, 20000}, {40000, 90000}, {60000, 70000}}, 50000),
            (V{{0, 24000}, {36000, 50000}}));
  // The detector's fallback (everything one range) is split so no chunk passes the bound.
  for (const auto& [from, to] : pipeline::chunks_of(pipeline::split_long(V{{0, 2000000}}), 2000000))
    EXPECT_LE(to - from, pipeline::kMaxChunk);
}

// Zero samples still take the normal path: both stages are reported at 0 ms and the row ends as
// done, without a call to the speech detector.
TEST_F(Pipeline, EmptyAudioListensFinishesAndIsDone) {
  const auto id = add_recording(wav("empty", {}), "running", 0, 0);
  EXPECT_EQ(run(id).value(), pipeline::Outcome::Done);
  EXPECT_EQ(stages(), (std::vector<std::pair<std::uint32_t, Stage>>{{0, Stage::Listening}, {0, Stage::Finishing}}));
  EXPECT_TRUE(segments(id).empty());
  EXPECT_EQ(recording(id).status, "done");
  EXPECT_EQ(engine.speech_calls, 0);
}

TEST_F(Pipeline, OneWindowFromTheStartWithAHintIsDiarizedAgain) {
  const auto samples = signal({{1, 0}, {4, 1}, {1, 0}, {4, 2}, {1, 0}});
  const auto file = wav("two", samples);
  const auto id = add_recording(file, "running", 11000);
  EXPECT_EQ(run(id, 60, 3).value(), pipeline::Outcome::Done);
  // The first pass has no count, and the hint of 3 goes only into a second pass over the same
  // window.
  EXPECT_EQ(engine.diarize_counts, (std::vector<std::optional<std::int32_t>>{std::nullopt, 3}));
  const auto segs = segments(id);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_NE(segs[0].speaker_id, segs[1].speaker_id);
  // The hint of 3 does not invent a speaker: two voices were heard and two are stored.
  EXPECT_EQ(speakers(id).size(), 2u);

  engine.diarize_counts.clear();
  const auto without = add_recording(file, "running", 11000);
  ASSERT_TRUE(run(without, 60).has_value());
  EXPECT_EQ(engine.diarize_counts, (std::vector<std::optional<std::int32_t>>{std::nullopt}));
}

// Without speech neither recognition nor diarization is called, yet progress reaches the full 3000
// ms, so silence counts as processed.
TEST_F(Pipeline, SilenceOnlyStoresNothingButProgress) {
  const auto id = add_recording(wav("quiet", signal({{3, 0}})), "running", 3000);
  EXPECT_EQ(run(id).value(), pipeline::Outcome::Done);
  EXPECT_EQ(engine.recognize_calls, 0);
  EXPECT_EQ(engine.diarize_calls, 0);
  EXPECT_TRUE(speakers(id).empty());
  EXPECT_EQ(recording(id).progress_ms, 3000);
}

// 100 s: speaker 1, silence, speaker 2, silence, speaker 1 again; windows of 60 s.
std::vector<float> three_parts() { return signal({{20, 1}, {10, 0}, {30, 2}, {10, 0}, {25, 1}, {5, 0}}); }

TEST_F(Pipeline, CancelMidWindowKeepsThePreviousWindowOnly) {
  const auto id = add_recording(wav("three", three_parts()), "running", 100000);
  int calls = 0;
  engine.before_recognize = [&] {
    // Counting recognitions is how the test reaches the second window. It relies on the first
    // window being stored within the first two calls, which the check for progress above zero
    // confirms.
    if (++calls == 3) cancel = true;  // inside the second window
  };
  EXPECT_EQ(run(id).value(), pipeline::Outcome::Canceled);
  const auto rec = recording(id);
  ASSERT_GT(rec.progress_ms, 0);
  // Segments and progress must agree: text beyond progress_ms would be transcribed a second time
  // when the recording is resumed.
  for (const auto& s : segments(id)) EXPECT_LE(s.end_ms, rec.progress_ms);
  EXPECT_LT(rec.progress_ms, 60000);
}

TEST_F(Pipeline, DeletionMidWindowIsGoneWithoutRows) {
  const auto id = add_recording(wav("gone", three_parts()), "running", 100000);
  // The row disappears while the run is inside the engine, so the run has to notice at its next
  // contact with the database and return Gone, not an error.
  engine.before_recognize = [&] { remove(id); };
  EXPECT_EQ(run(id).value(), pipeline::Outcome::Gone);
  EXPECT_EQ(db->read([&](dumvel::db::Connection& c) { return dumvel::repository::recordings::find(c, id); })->has_value(),
            false);
}

TEST_F(Pipeline, ResumeLinksToStoredVoicesAndFinishLabelsWithoutVoices) {
  const auto id = add_recording(wav("resume", three_parts()), "running", 100000);
  int calls = 0;
  engine.before_recognize = [&] {
    if (++calls == 3) cancel = true;
  };
  ASSERT_EQ(run(id).value(), pipeline::Outcome::Canceled);
  const auto first = recording(id);
  const auto stored = speakers(id).size();
  ASSERT_GE(stored, 1u);

  cancel = false;
  engine.before_recognize = nullptr;
  // Without this, reports.front() below would belong to the canceled run and say nothing about
  // where the second one started.
  reports.clear();
  ASSERT_EQ(run(id, 60, std::nullopt, static_cast<std::uint32_t>(first.progress_ms)).value(),
            pipeline::Outcome::Done);
  EXPECT_EQ(reports.front().done_ms, first.progress_ms);
  // Speaker 1 came back in the last part: still two speakers, labelled 1 and 2.
  const auto final_speakers = speakers(id);
  ASSERT_EQ(final_speakers.size(), 2u);
  EXPECT_EQ(final_speakers[0].label, 1);
  EXPECT_EQ(final_speakers[1].label, 2);
  const auto segs = segments(id);
  ASSERT_GE(segs.size(), 3u);
  // Speaker 1 talks at 0..20 s and again at 70..95 s, on either side of the interruption. Equal
  // ids show that the resumed run matched the voice to the stored speaker.
  EXPECT_EQ(segs.front().speaker_id, segs.back().speaker_id);
  // Voices are needed only to link speakers between windows and runs; once the recording is
  // finished none remain stored.
  EXPECT_TRUE(db->read([&](dumvel::db::Connection& c) { return dumvel::repository::recordings::voices(c, id); })
                  ->empty());
}

TEST_F(Pipeline, AKeptWindowStartsEmptyAndTakesEachRunsSize) {
  const auto file = wav("kept", three_parts());
  // Leaves out segment and speaker ids, which differ between two recordings even when the
  // transcripts are equal.
  const auto texts = [&](std::int64_t id) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> out;
    for (const auto& s : segments(id)) out.emplace_back(s.start_ms, s.end_ms, s.text);
    return out;
  };
  pipeline::Window window;
  kept = &window;
  // A canceled run leaves its samples behind in the window.
  int calls = 0;
  engine.before_recognize = [&] {
    if (++calls == 3) cancel = true;
  };
  ASSERT_EQ(run(add_recording(file, "running", 100000)).value(), pipeline::Outcome::Canceled);
  engine.before_recognize = nullptr;
  cancel = false;

  // The kept window is tried after a canceled run, then after a finished run of the same size,
  // then with a smaller size. Each result is compared with a run that was given no window, so
  // leftover samples or an old size would show as a difference.
  for (std::uint64_t seconds : {60, 60, 40}) {
    kept = &window;
    const auto in_kept = add_recording(file, "running", 100000);
    ASSERT_EQ(run(in_kept, seconds).value(), pipeline::Outcome::Done);
    kept = nullptr;
    const auto in_new = add_recording(file, "running", 100000);
    ASSERT_EQ(run(in_new, seconds).value(), pipeline::Outcome::Done);
    EXPECT_EQ(texts(in_kept), texts(in_new)) << seconds;
    EXPECT_EQ(speakers(in_kept).size(), speakers(in_new).size()) << seconds;
  }
}

TEST_F(Pipeline, HintMergesDownAndErrorsPassThrough) {
  const auto id = add_recording(wav("merge", three_parts()), "running", 100000);
  // The recording has two voices; a hint of 1 merges them into one speaker.
  EXPECT_EQ(run(id, 60, 1).value(), pipeline::Outcome::Done);
  EXPECT_EQ(speakers(id).size(), 1u);

  const auto failing = add_recording(wav("fail", three_parts()), "running", 100000);
  engine.fail_recognize = "не удалось начать распознавание";
  EXPECT_EQ(run(failing).error(), "не удалось начать распознавание");
  const auto moved = add_recording(fs::path(tmp.path()) / "moved.wav", "running");
  // The file was never created. fail_recognize is still set, so getting kFileGone also shows that
  // the missing file is reported before any recognition.
  EXPECT_EQ(run(moved).error(), audio::kFileGone);
}

}  // namespace
