// The recording and speech-model commands through the headless bridge, with audio made at
// test time by ffmpeg and rows stored through the recordings repository before the start.
// The home has no model pack, so every transcription the worker takes fails at once: these
// tests read the answers of the commands; the races with a busy worker are in
// recording_worker_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/database.hpp"
#include "framework/app.hpp"
#include "framework/headless.hpp"
#include "handlers/speech.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"
#include "speech/audio.hpp"
#include "speech/audio_fixture.hpp"
#include "speech/models.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/app_session.hpp"

namespace dumvel::speech {
namespace {

namespace fs = std::filesystem;
namespace recordings = repository::recordings;
using framework::Json;

// The answer for an id without a row; the transcribe, cancel and transcript commands all give it
// unchanged.
const std::string kNoRows = "sqlite error: Query returned no rows";

using speech_test::ok;

// Ids of the seeded case and its four recordings, named after the state each one is in when the
// session starts.
struct Rows {
  std::int64_t case_id = 0, fresh = 0, done = 0, failed_at_zero = 0, canceled = 0;
};

// Seeds one case with four recordings in different states, then starts the session over that
// database. The tests talk to it through value() when a command should succeed and refusal() when
// it should fail.
struct RecordingCommands : ::testing::Test {
  test_support::TempDir root;
  fs::path audio = fs::path(root.path()) / "audio";
  Rows rows;
  std::optional<test_support::AppSession> app;

  fs::path data() const { return fs::path(root.path()) / "credentials" / "data" / "com.morvanek.dumvel"; }

  void SetUp() override {
    fs::create_directories(audio);
    fs::create_directories(data());
    auto db = db::Database::open(data(), platform::file_store(root.path() + "/credentials"), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      ok(db::execute(c, "INSERT INTO cases (number, client, type, title, created) "
                        "VALUES ('1', '', 'civil', 'Дело', '2026-01-01')"));
      rows.case_id = c.last_insert_rowid();
      // Stores a recording of 900000 ms. With progress above zero it also gets one speaker and one
      // single-word reply, so that a test can tell a kept transcript from a dropped one.
      auto add = [&](const char* name, const char* status, std::int64_t progress) {
        const auto id = ok(recordings::create(c, rows.case_id, name, "/tmp/x.m4a", 900000, "", "")).id;
        if (progress > 0) {
          const auto speaker = ok(recordings::add_speaker(c, id, std::nullopt));
          const std::vector<recordings::Reply> replies{{speaker, {{1000, 1400, "Слово", 90}}}};
          ok(recordings::append(c, id, replies, static_cast<std::uint32_t>(progress)));
        }
        // A created row already has the status "new", so only the other states are written.
        if (std::string(status) != "new") ok(recordings::set_status(c, id, status, ""));
        return id;
      };
      rows.fresh = add("Новая", "new", 0);
      rows.done = add("Готовая", "done", 900000);
      rows.failed_at_zero = add("Сбой", "failed", 0);
      rows.canceled = add("Остановленная", "canceled", 600000);
      return {};
    }));
    // The seeding handle is released before the session opens the same database.
    db.reset();
    // POSIX counts offsets westwards, so MSK-3 means three hours east of UTC. A fixed zone makes
    // the expected recordedAt independent of the machine.
    app.emplace(root.path(), std::map<std::string, std::string>{{"TZ", "MSK-3"}});
  }

  // A failure is recorded but does not stop the test; the caller then goes on with whatever value
  // the answer holds.
  Json value(const std::string& cmd, const Json& args = Json::object()) {
    auto r = app->call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
    return r.value;
  }
  // The opposite of value(): success is the failure here, and the unexpected value is printed with
  // it.
  std::string refusal(const std::string& cmd, const Json& args) {
    auto r = app->call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.error();
  }
  // The dictionary is sent with spaces and a line break around it on purpose, so that the stored
  // value shows the trimming.
  Json transcribe(std::int64_t id, bool restart, const char* mode = "accurate", int speakers = 0) {
    return value("transcribe_recording",
                 {{"id", id}, {"mode", mode}, {"speakers", speakers}, {"dictionary", " Истец \n"}, {"restart", restart}});
  }
  Json transcript(std::int64_t id) { return value("get_transcript", {{"id", id}}); }
};

// Only what follows the last dot goes: "12.03.mp3" keeps "12.03". A leading dot does not start an
// extension, and a path without a usable file name, such as "/" or "/a/b/", is returned whole.
TEST(RecordingName, DropsOnlyTheLastExtension) {
  struct Row {
    const char* path;
    const char* name;
  };
  for (auto [path, name] : {Row{"/a/Заседание 12.03.mp3", "Заседание 12.03"}, Row{"/a/Опрос.свидетеля.m4a", "Опрос.свидетеля"},
                            Row{"/a/.hidden", ".hidden"}, Row{"/a/plain", "plain"}, Row{"/", "/"},
                            Row{"/a/..", "/a/.."}, Row{"/a/b/", "/a/b/"}})
    EXPECT_EQ(handlers::speech::recording_name(path), name) << path;
}

TEST_F(RecordingCommands, AddRecordingsProbesEachFileAndKeepsTheOrder) {
  const auto tone = speech_test::sine(audio / "Заседание 12.03.m4a", 1.5);
  // The spaces around the stem are there to be trimmed from the recording's name.
  const auto padded = speech_test::sine(audio / "  Опрос.свидетеля  .wav", 0.5, 16000, 1);
  const auto video = audio / "video.mp4";
  // A valid video without an audio track: it has to be refused for having no audio, not for being
  // unreadable.
  speech_test::make({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-an", video.string()});
  // 22:30 UTC on 1 May 2024 is already 2 May three hours east of UTC.
  const timespec times[2] = {{1714602600, 0}, {1714602600, 0}};
  // Sets both access and modification time, from which the expected recordedAt of 2024-05-02
  // follows in the session's time zone.
  ASSERT_EQ(::utimensat(AT_FDCWD, tone.c_str(), times, 0), 0);

  EXPECT_EQ(value("add_recordings", {{"caseId", rows.case_id}, {"files", Json::array()}, {"today", "2026-05-02"}}).dump(),
            R"({"added":[],"failed":[]})");
  // Good and bad files are mixed, so one failure must not stop the rest. Three are added and three
  // fail, each list in the order the files were sent.
  const Json got = value("add_recordings", {{"caseId", rows.case_id},
                                            {"files", {tone.string(), video.string(), "relative.wav",
                                                       (audio / "gone.wav").string(), padded.string(), tone.string()}},
                                            {"today", "2026-05-02"}});
  ASSERT_EQ(got["added"].size(), 3u) << got.dump();
  EXPECT_EQ(got["added"][0]["name"], "Заседание 12.03");
  EXPECT_EQ(got["added"][0]["path"], tone.string());
  EXPECT_EQ(got["added"][0]["durationMs"], 1500);
  EXPECT_EQ(got["added"][0]["recordedAt"], "2024-05-02");
  EXPECT_EQ(got["added"][0]["addedAt"], "2026-05-02");
  EXPECT_EQ(got["added"][0]["status"], "new");
  EXPECT_EQ(got["added"][1]["name"], "Опрос.свидетеля");
  EXPECT_EQ(got["added"][1]["durationMs"], 500);
  // What the window's own recorder writes: a WebM that states no length.
  const auto live = speech_test::live_webm(audio / "Запись из браузера.webm", 2.0);
  const Json browser = value("add_recordings", {{"caseId", rows.case_id}, {"files", {live.string()}}, {"today", ""}});
  ASSERT_EQ(browser["added"].size(), 1u) << browser.dump();
  // The length has to be worked out from the stream, so a tolerance of 30 ms is allowed around the
  // 2 s.
  EXPECT_NEAR(browser["added"][0]["durationMs"].get<double>(), 2000.0, 30.0);
  EXPECT_EQ(got["added"][2]["path"], tone.string());  // the same file twice: two recordings
  EXPECT_NE(got["added"][2]["id"], got["added"][0]["id"]);
  const std::string no_audio = dumvel::speech::audio::kNoAudio;
  EXPECT_EQ(got["failed"].dump(), Json::array({{{"path", video.string()}, {"error", no_audio}},
                                               {{"path", "relative.wav"}, {"error", no_audio}},
                                               {{"path", (audio / "gone.wav").string()}, {"error", no_audio}}})
                                      .dump());
  // Four seeded rows, three from the mixed call and one WebM; the failed files left no rows.
  EXPECT_EQ(value("list_recordings", {{"caseId", rows.case_id}}).size(), 8u);

  // A case that does not exist: the insert's foreign key refuses, nothing is stored.
  EXPECT_EQ(refusal("add_recordings", {{"caseId", 999}, {"files", {tone.string()}}, {"today", ""}}),
            "sqlite error: FOREIGN KEY constraint failed");
  // A string in place of the list is refused while the arguments are read, before any file is
  // looked at.
  EXPECT_EQ(refusal("add_recordings", {{"caseId", rows.case_id}, {"files", "a.wav"}, {"today", ""}}),
            "invalid args `files` for command `add_recordings`: invalid type: string \"a.wav\", expected a sequence");
}

// A backup restored while files are being added frees the case id for a new case: no file may
// land on it, and the answer may not claim the files were added.
TEST(AddRecordingsAcrossARestore, NoFileLandsOnTheCaseThatTookTheId) {
  test_support::TempDir dir;
  const fs::path root(dir.path());
  auto db = db::Database::open(root / "data", platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
  framework::App app{framework::Context{}, std::make_unique<framework::HeadlessBackend>()};
  // Called before and after the restore with the same values, so the two cases can differ only in
  // the id they receive.
  const auto add_case = [&] {
    return db->write([](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
               ok(db::execute(c, "INSERT INTO cases (number, client, type, title, created) "
                                 "VALUES ('1', '', 'civil', 'Дело', '2026-01-01')"));
               return c.last_insert_rowid();
             }).value();
  };
  const auto recordings_stored = [&] {
    return db->read([](db::Connection& c) {
               return db::query_row(c, "SELECT COUNT(*) FROM recordings", [](const db::Statement& s) { return s.int64(0); });
             }).value();
  };
  // Taken while the database has no case yet. Restoring it removes the first case and makes its id
  // free for the next one.
  const auto before = db->snapshot_raw().value();
  const auto old_case = add_case();

  // The prober beside ffmpeg lets the first probe through and holds the second until the test
  // opens the gate: the first file is stored by then.
  const fs::path gate = root / "gate";
  // Opening a FIFO blocks until the other side opens it too; this is what brings the two threads
  // to a known point without sleeping.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path ffmpeg = root / "ffmpeg";
  const fs::path gated = root / "ffprobe";
  const fs::path passed = root / "passed";
  // The link puts ffmpeg into the test's folder, so the program beside it is the gated ffprobe
  // written below and not the real one.
  fs::create_symlink(speech_test::ffmpeg(), ffmpeg);
  {
    std::ofstream script(gated);
    // The first call finds no "passed" file, creates it and goes straight to the real ffprobe. The
    // second finds it and waits to read a line from the gate before probing.
    script << "#!/bin/sh\nif [ -e '" << passed.string() << "' ]; then read line < '" << gate.string()
           << "'; else : > '" << passed.string() << "'; fi\nexec '"
           << (speech_test::ffmpeg().parent_path() / "ffprobe").string() << "' \"$@\"\n";
  }
  fs::permissions(gated, fs::perms::owner_all);
  std::int64_t new_case = 0;
  // Starts at -1 so that a restorer that never ran cannot be confused with a count of zero.
  std::int64_t stored_before_restore = -1;
  std::thread restorer([&] {
    const int fd = ::open(gate.c_str(), O_WRONLY);  // returns once the second probe waits at the gate
    stored_before_restore = recordings_stored();
    // The restore and the new case both happen while the second probe is held, that is, between
    // storing the first file and storing the second.
    EXPECT_TRUE(db->restore_from_raw(before));
    new_case = add_case();
    if (fd >= 0) {
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  });
  // The ffmpeg path is the link, which leads the command to the gated prober in the same folder.
  const handlers::speech::SpeechPaths paths{root / "models", root / "playback", ffmpeg};
  const std::vector<std::string> files{speech_test::sine(root / "first.wav", 0.5).string(),
                                       speech_test::sine(root / "second.wav", 0.5).string()};
  auto got = handlers::speech::add_recordings(app, *db, paths, old_case, files, "2026-05-02");
  // Should a probe not have come to the gate, the restorer must not wait for it forever.
  const int unblock = ::open(gate.c_str(), O_RDONLY | O_NONBLOCK);
  // Joining comes before the checks because the other thread writes new_case and
  // stored_before_restore.
  restorer.join();
  if (unblock >= 0) ::close(unblock);

  // Confirms the timing: the first file was already stored when the restore began.
  EXPECT_EQ(stored_before_restore, 1);
  // Without the same id being handed out again the test would prove nothing, since the foreign key
  // alone would refuse the second file.
  EXPECT_EQ(new_case, old_case);
  ASSERT_FALSE(got.has_value()) << framework::Json(*got).dump();
  EXPECT_EQ(got.error(), handlers::speech::kReplacedWhileAdding);
  // The first file went away with the restore and the second was not stored, so the new case has
  // no recordings.
  EXPECT_EQ(recordings_stored(), 0);
}

// The session is started again with a PATH that holds only an empty folder. The command itself
// succeeds and reports the missing program as the error of the file.
TEST_F(RecordingCommands, AddRecordingsWithoutFfmpegStoresNothing) {
  const auto tone = speech_test::sine(audio / "a.wav", 0.5);
  app.reset();
  const fs::path empty = fs::path(root.path()) / "no-programs";
  fs::create_directories(empty);
  app.emplace(root.path(), std::map<std::string, std::string>{{"PATH", empty.string()}});
  const Json got = value("add_recordings", {{"caseId", rows.case_id}, {"files", {tone.string()}}, {"today", ""}});
  EXPECT_TRUE(got["added"].empty());
  ASSERT_EQ(got["failed"].size(), 1u);
  // Only the beginning is compared, because the rest of the message carries details of the failed
  // start.
  EXPECT_TRUE(got["failed"][0]["error"].get<std::string>().starts_with("не удалось запустить ffmpeg: "))
      << got.dump();
  // Just the four seeded rows: a file that could not be probed leaves none.
  EXPECT_EQ(value("list_recordings", {{"caseId", rows.case_id}}).size(), 4u);
}

TEST_F(RecordingCommands, TranscribeStartsAfreshOrResumes) {
  // Stopped with progress: resumes where it stopped, segments and speakers kept.
  Json r = transcribe(rows.canceled, false, "FAST", 50);
  EXPECT_EQ(r["status"], "queued");
  EXPECT_EQ(r["progressMs"], 600000);
  // "FAST" is not a known mode, as the comparison is case-sensitive, and falls back to "accurate".
  // The count of 50 is lowered to 20, and below -3 is raised to 0.
  EXPECT_EQ(r["mode"], "accurate");
  EXPECT_EQ(r["speakersHint"], 20);
  EXPECT_EQ(r["dictionary"], "Истец");
  // The seeded reply is still there, so resuming did not clear the transcript.
  EXPECT_EQ(transcript(rows.canceled)["segments"].size(), 1u);

  // Done, and failed before any progress: afresh.
  r = transcribe(rows.done, false, "fast", -3);
  // A finished recording is not resumed even without the restart flag: progress goes from 900000
  // back to 0 and its old segments are dropped.
  EXPECT_EQ(r["progressMs"], 0);
  EXPECT_EQ(r["mode"], "fast");
  EXPECT_EQ(r["speakersHint"], 0);
  EXPECT_TRUE(transcript(rows.done)["segments"].empty());
  EXPECT_EQ(transcribe(rows.failed_at_zero, false)["status"], "queued");
  EXPECT_EQ(transcribe(rows.fresh, true)["status"], "queued");

  EXPECT_EQ(refusal("transcribe_recording",
                    {{"id", 999}, {"mode", ""}, {"speakers", 0}, {"dictionary", ""}, {"restart", false}}),
            kNoRows);
}

// The same stopped recording that resumes at 600000 without the flag; with restart set, progress,
// segments and speakers are all cleared.
TEST_F(RecordingCommands, RestartDropsTheStoppedTranscript) {
  const Json r = transcribe(rows.canceled, true);
  EXPECT_EQ(r["progressMs"], 0);
  EXPECT_TRUE(transcript(rows.canceled)["segments"].empty());
  EXPECT_TRUE(transcript(rows.canceled)["speakers"].empty());
}

TEST_F(RecordingCommands, CancelLeavesFinishedRowsAndDeleteKeepsTheUsersFile) {
  const Json before = transcript(rows.done)["recording"];
  // The whole row is compared, so canceling a finished recording may not change any of its fields.
  EXPECT_EQ(value("cancel_transcription", {{"id", rows.done}}), before);
  EXPECT_EQ(refusal("cancel_transcription", {{"id", 999}}), kNoRows);

  const auto tone = speech_test::sine(audio / "keep.wav", 0.5);
  const Json added = value("add_recordings", {{"caseId", rows.case_id}, {"files", {tone.string()}}, {"today", ""}});
  const auto id = added["added"][0]["id"].get<std::int64_t>();
  const fs::path copy = data() / "playback" / (std::to_string(id) + ".flac");
  fs::create_directories(copy.parent_path());
  // Written by hand, since a WAV plays directly and would not get a copy by itself.
  std::ofstream(copy) << "copy";
  // A copy under another id in the same folder shows that deletion removes one file and not the
  // folder.
  const fs::path other = data() / "playback" / (std::to_string(rows.done) + ".flac");
  std::ofstream(other) << "another recording's copy";

  EXPECT_EQ(value("delete_recording", {{"id", id}}), nullptr);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(other));
  // The user's own audio file is only referred to by the recording and must outlive it.
  EXPECT_TRUE(fs::exists(tone));
  EXPECT_EQ(refusal("get_transcript", {{"id", id}}), kNoRows);
  EXPECT_EQ(value("delete_recording", {{"id", id}}), nullptr);  // again: nothing to delete, no error
}

TEST_F(RecordingCommands, SpeechStatusLoadAndModelDeletion) {
  // Names, licenses and sizes are taken from the catalog, so these checks follow it; the total in
  // bytes below is a fixed number and has to change with it.
  const auto& files = models::catalog().files;
  Json status = value("speech_status");
  EXPECT_EQ(status["ready"], false);
  // With no model folder the missing bytes equal the total.
  EXPECT_EQ(status["missingBytes"], 339939462u);
  EXPECT_EQ(status["totalBytes"], 339939462u);
  EXPECT_EQ(status["downloading"], false);
  ASSERT_EQ(status["models"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(status["models"][i].dump(), Json({{"name", files[i].name}, {"license", files[i].license}}).dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // The order matters too: the keys are collected as they stand in the answer and compared as a
  // list.
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "missingBytes", "totalBytes", "downloading", "busy", "models",
                                            "machine", "load"}));
  EXPECT_EQ(status["machine"].size(), 4u);
  EXPECT_EQ(status["load"], "normal");

  // Sparse files of the catalog's sizes, one a byte short.
  const fs::path pack = models::pack_dir(data());
  fs::create_directories(pack);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ofstream(pack / files[i].name).close();
    // Resizing an empty file sets its length without writing the content. The file at index 1 ends
    // one byte short of its catalog size.
    fs::resize_file(pack / files[i].name, files[i].size - (i == 1 ? 1 : 0));
  }
  status = value("speech_status");
  EXPECT_EQ(status["ready"], false);
  // One missing byte makes the whole file count as missing, so the answer is the full size and not
  // 1.
  EXPECT_EQ(status["missingBytes"], files[1].size);

  struct Row {
    const char* sent;
    const char* read;
  };
  // Each value is set and read back in turn. Names are case-sensitive, and an unknown or empty one
  // is stored as "normal" without an error.
  for (auto [sent, read] : {Row{"fast", "fast"}, Row{"gentle", "gentle"}, Row{"FAST", "normal"}, Row{"", "normal"},
                            Row{"normal", "normal"}}) {
    EXPECT_EQ(value("set_speech_load", {{"load", sent}}), nullptr);
    EXPECT_EQ(value("speech_status")["load"], read) << sent;
  }
  // An unknown name is accepted, but a value of the wrong type is refused.
  EXPECT_FALSE(app->call("set_speech_load", {{"load", 2}}).ok);

  // No download is running here; canceling is still answered without an error.
  EXPECT_EQ(value("cancel_speech_download"), nullptr);
  EXPECT_EQ(value("delete_speech_models"), nullptr);
  // The folder goes as a whole, including the file that was too short to count as present.
  EXPECT_FALSE(fs::exists(pack));
  EXPECT_EQ(value("delete_speech_models"), nullptr);  // nothing there: still fine
}

}  // namespace
}  // namespace dumvel::speech
