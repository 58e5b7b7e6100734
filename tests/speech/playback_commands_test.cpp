// recording_playback through the headless bridge: direct formats play their own file, the
// rest get one FLAC copy per version of the file, made by the ffmpeg on PATH (a wrapper that
// counts its runs), and a restore empties the playback folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"
#include "speech/audio.hpp"
#include "speech/audio_fixture.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/app_session.hpp"

namespace dumvel::speech {
namespace {

namespace fs = std::filesystem;
namespace recordings = repository::recordings;
using framework::Json;

using speech_test::ok;

// Counts the ffmpeg runs, as the wrapper writes one line for each. A file that does not exist yet
// cannot be opened and gives 0.
std::size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Builds a folder with three audio files and a counting ffmpeg, stores a recording for each, and
// only then starts the application session on the same data folder.
struct Playback : ::testing::Test {
  test_support::TempDir root;
  fs::path audio = fs::path(root.path()) / "audio";
  fs::path bin = fs::path(root.path()) / "bin";
  fs::path runs = fs::path(root.path()) / "ffmpeg-runs";
  // The upper-case extension is deliberate test data: it must still be taken as a format that
  // plays directly.
  fs::path wav = audio / "Допрос.WAV";
  fs::path wma = audio / "Заседание.wma";
  fs::path damaged = audio / "битая.amr";
  std::int64_t wav_id = 0, wma_id = 0, damaged_id = 0;
  // Optional because the session may start only after SetUp has written the rows and the wrapper.
  std::optional<test_support::AppSession> app;

  fs::path data() const { return fs::path(root.path()) / "credentials" / "data" / "com.morvanek.dumvel"; }
  fs::path copy_of(std::int64_t id) const { return data() / "playback" / (std::to_string(id) + ".flac"); }

  void SetUp() override {
    fs::create_directories(audio);
    fs::create_directories(bin);
    speech_test::sine(wav, 0.5);
    speech_test::sine(wma, 1.0, 44100, 2, {"-c:a", "wmav2"});
    std::ofstream(damaged, std::ios::binary) << "#!AMR\n not really audio";
    // The line is written before ffmpeg starts, so failed conversions count too. The absolute path
    // in exec keeps the wrapper from finding itself again through PATH.
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho run >> '" << runs.string() << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);

    fs::create_directories(data());
    auto db = db::Database::open(data(), platform::file_store(root.path() + "/credentials"), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      ok(db::execute(c, "INSERT INTO cases (number, client, type, title, created) "
                        "VALUES ('1', '', 'civil', 'Дело', '2026-01-01')"));
      const auto case_id = c.last_insert_rowid();
      wav_id = ok(recordings::create(c, case_id, "a", wav.string(), 500, "", "")).id;
      wma_id = ok(recordings::create(c, case_id, "b", wma.string(), 1000, "", "")).id;
      damaged_id = ok(recordings::create(c, case_id, "c", damaged.string(), 1000, "", "")).id;
      return {};
    }));
    // Lets go of the test's own database handle before the session opens the same folder.
    db.reset();
    // The wrapper's folder comes first in PATH, so the application finds it before the system's
    // ffmpeg; the remaining folders serve the shell script.
    app.emplace(root.path(), std::map<std::string, std::string>{{"PATH", bin.string() + ":/usr/bin:/bin"}});
  }

  test_support::Answer play(std::int64_t id) { return app->call("recording_playback", {{"id", id}}); }
};

TEST_F(Playback, DirectFormatsPlayThemselvesAndOthersAreCopiedOncePerVersion) {
  auto direct = play(wav_id);
  ASSERT_TRUE(direct.ok) << direct.error();
  EXPECT_EQ(direct.value, wav.string());
  // A direct format does not even create the playback folder.
  EXPECT_FALSE(fs::exists(data() / "playback"));

  auto copied = play(wma_id);
  ASSERT_TRUE(copied.ok) << copied.error();
  EXPECT_EQ(copied.value, copy_of(wma_id).string());
  EXPECT_TRUE(fs::is_regular_file(copy_of(wma_id)));
  EXPECT_EQ(lines_in(runs), 1u);
  EXPECT_EQ(play(wma_id).value, copy_of(wma_id).string());
  EXPECT_EQ(lines_in(runs), 1u);  // the copy is found: no ffmpeg

  // The file changed under the same name: the copy is made again.
  speech_test::sine(wma, 2.0, 44100, 2, {"-c:a", "wmav2"});
  ASSERT_TRUE(play(wma_id).ok);
  // One run for the first version and one for the changed file. The request after this finds the
  // new copy, and the count stays at 2.
  EXPECT_EQ(lines_in(runs), 2u);
  EXPECT_EQ(play(wma_id).value, copy_of(wma_id).string());
  EXPECT_EQ(lines_in(runs), 2u);

  // Moved away: its text, although the copy is still there.
  fs::rename(wma, audio / "elsewhere.wma");
  EXPECT_EQ(play(wma_id).error(), audio::kFileGone);
  EXPECT_TRUE(fs::exists(copy_of(wma_id)));

  // A failed conversion must leave neither the finished name nor the .part.flac name behind; a
  // leftover under the finished name could be taken for a usable copy later.
  EXPECT_EQ(play(damaged_id).error(), audio::kCopyFailed);
  EXPECT_FALSE(fs::exists(copy_of(damaged_id)));
  EXPECT_FALSE(fs::exists(data() / "playback" / (std::to_string(damaged_id) + ".part.flac")));
  EXPECT_EQ(play(999).error(), "sqlite error: Query returned no rows");
}

TEST_F(Playback, ARestoreEmptiesThePlaybackFolder) {
  const fs::path copies = fs::path(root.path()) / "copies";
  // The backup is taken after SetUp stored the rows, so the recording still exists under the same
  // id after the restore.
  auto made = app->call("run_auto_backup", {{"dir", copies.string()}});
  ASSERT_TRUE(made.ok) << made.error();
  ASSERT_TRUE(play(wma_id).ok);
  ASSERT_TRUE(fs::exists(copy_of(wma_id)));

  auto restored = app->call("restore_auto_backup", {{"path", made.value["made"]["path"]}});
  ASSERT_TRUE(restored.ok) << restored.error();
  // is_empty throws when the folder is missing, so this also checks that the folder itself stays.
  EXPECT_TRUE(fs::is_empty(data() / "playback"));
  ASSERT_TRUE(play(wma_id).ok);  // made again on request
  // One run before the restore and one after it, which shows that the second answer did not come
  // from an old copy.
  EXPECT_EQ(lines_in(runs), 2u);
}

}  // namespace
}  // namespace dumvel::speech
