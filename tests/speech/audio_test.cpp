/*
 * Checks decoding, probing and playback copies of audio against the real ffmpeg where results
 * matter, and against small shell scripts where what is started, or what bytes come back, matters.
 * Tests work in their own temporary folder, and the input audio comes mostly from the fixture's
 * generators, so expected lengths follow from the requested seconds. Decoded sound is counted in
 * samples at 16000 a second, while probe results are in milliseconds. The parsers of ffmpeg's
 * output are also fed literal text, without a process. Two tests change process-wide state, the
 * locale and PATH, and set it back at their end.
 */
#include "speech/audio.hpp"

#include <clocale>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "speech/audio_fixture.hpp"
#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;
using speech_test::ffmpeg;

// A stand-in "ffmpeg" that notes it was started and writes `bytes` zero bytes to stdout.
fs::path recording_ffmpeg(const fs::path& dir, int bytes) {
  const fs::path script = dir / "fake-ffmpeg";
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\ntouch '" << (dir / "started").string() << "'\nhead -c " << bytes
                        << " /dev/zero\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The counts are exact: 2000 ms at 16 samples a millisecond is 32000. Starting at 1 ms drops 16 of
// them, and starting at 1234 ms leaves 766 ms, which is 12256.
TEST(AudioDecode, StereoAt44kDecodesToExactMonoCountsUnderACommaLocale) {
  test_support::TempDir dir;
  const auto file = speech_test::sine(fs::path(dir.path()) / "a.wav", 2.0);
  // This locale writes decimals with a comma. A start time formatted through it would come out as
  // "61,234", which ffmpeg does not read as seconds.
  ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr) << "scripts/setup makes this locale";
  EXPECT_EQ(audio::start_seconds(61234), "61.234");
  for (auto [start, expected] : {std::pair<std::uint32_t, std::size_t>{0, 32000}, {1, 31984}, {1234, 12256}}) {
    auto d = audio::Decoder::open(ffmpeg(), file, start);
    ASSERT_TRUE(d.has_value()) << d.error();
    // A step of 7001 does not divide the totals, so the last read with data is a short one: 32000
    // is four full reads and 3996 samples.
    EXPECT_EQ(speech_test::drain(*d, 7001), expected) << start;
  }
  // The locale belongs to the whole process, so later tests would otherwise inherit it.
  std::setlocale(LC_ALL, "C");
}

TEST(AudioDecode, StartSecondsHaveThreeDecimals) {
  EXPECT_EQ(audio::start_seconds(0), "0.000");
  EXPECT_EQ(audio::start_seconds(1), "0.001");
  // The largest 32-bit millisecond count must keep all its digits; a float or a default stream
  // precision would round it.
  EXPECT_EQ(audio::start_seconds(4294967295u), "4294967.295");
}

TEST(AudioDecode, CompressedFormatsDecodeAndSeekingPastTheEndReadsNothing) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  // Lossy codecs pad the sound to whole frames, so the count is only near 3 s × 16000 = 48000. The
  // tolerance of 1600 samples is a tenth of a second.
  for (const auto& file : {speech_test::sine(base / "a.m4a", 3.0, 44100, 2, {"-c:a", "aac"}),
                           speech_test::sine(base / "a.opus", 3.0, 48000, 1, {"-c:a", "libopus"})}) {
    auto whole = audio::Decoder::open(ffmpeg(), file, 0);
    ASSERT_TRUE(whole.has_value());
    const auto n = speech_test::drain(*whole);
    EXPECT_NEAR(static_cast<double>(n), 48000.0, 1600.0) << file;
    // 10000 ms lies beyond the 3 s of sound. That is no error: opening succeeds and the first read
    // is already the end.
    auto past = audio::Decoder::open(ffmpeg(), file, 10000);
    ASSERT_TRUE(past.has_value());
    EXPECT_TRUE(past->read(1000).value().empty());
    // The end is repeatable: reading again after an empty result gives another empty result, not a
    // failure.
    EXPECT_TRUE(past->read(1000).value().empty());
  }
}

TEST(AudioDecode, ReadHandsOutWholeSamplesOnlyAndZeroLeavesThePipeAlone) {
  test_support::TempDir dir;
  const fs::path input = fs::path(dir.path()) / "in.wav";
  std::ofstream(input) << "x";
  auto d = audio::Decoder::open(recording_ffmpeg(dir.path(), 4 * 70000 + 3), input, 0);
  ASSERT_TRUE(d.has_value());
  // An empty result normally means the end of the sound. After a request for zero samples it does
  // not, as the next read still delivers data.
  EXPECT_TRUE(d->read(0).value().empty());
  EXPECT_EQ(d->read(3).value().size(), 3u);        // nothing past the 12 bytes is taken from the pipe
  EXPECT_EQ(d->read(69990).value().size(), 69990u);
  EXPECT_EQ(d->read(100).value().size(), 7u);      // the 3 trailing bytes are no sample
  EXPECT_TRUE(d->read(100).value().empty());
  EXPECT_TRUE(d->read(100).value().empty());
}

TEST(AudioInput, OnlyAbsoluteRegularFilesEverReachFfmpeg) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  const auto fake = recording_ffmpeg(base, 8);
  const fs::path fifo = base / "pipe.wav";
  // Nothing ever writes to this pipe, so code that opened it for plain blocking reading would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(base / "real.wav") << "x";
  // In order: a network address, an ffmpeg protocol prefix, a named pipe, a relative name and a
  // directory. ffmpeg itself would interpret the first two rather than treat them as plain file
  // names.
  for (const std::string& path : {std::string("http://127.0.0.1:1/a.wav"), std::string("concat:/etc/passwd|/x"),
                                 fifo.string(), std::string("real.wav"), base.string()}) {
    auto probed = audio::probe(fake, path);
    ASSERT_FALSE(probed.has_value());
    EXPECT_EQ(probed.error(), audio::kNoAudio) << path;
    auto decoded = audio::Decoder::open(fake, path, 0);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), audio::kNoAudio) << path;
    EXPECT_FALSE(audio::playback_copy(fake, path, base / "copies" / "1.flac").has_value());
  }
  EXPECT_FALSE(fs::exists(base / "started"));
  // A missing file under an absolute path has its own error, so callers can tell a recording that
  // moved from something that is not audio.
  auto gone = audio::Decoder::open(fake, base / "moved.wav", 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), audio::kFileGone);
}

TEST(AudioProbe, GivesTheDurationOrOneOfItsTwoTexts) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  const auto audio_file = speech_test::sine(base / "tone.mp3", 1.5, 44100, 1);
  EXPECT_NEAR(static_cast<double>(audio::probe(ffmpeg(), audio_file).value()), 1500.0, 60.0);
  // A video without sound, whose name tries to pass for an audio stream.
  const fs::path video = base / "Stream #0:1: Audio: aac.mp4";
  speech_test::make({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=10", "-c:v", "mpeg4", video.string()});
  EXPECT_EQ(audio::probe(ffmpeg(), video).error(), audio::kNoAudio);
  // Opening the stream creates the file, so this is a regular file of zero bytes: it passes as a
  // path but holds no stream.
  std::ofstream(base / "empty.wav").flush();
  EXPECT_EQ(audio::probe(ffmpeg(), base / "empty.wav").error(), audio::kNoAudio);
  // The recording is good here and only the program is missing. The error is matched by its
  // beginning, since the rest gives the cause.
  auto missing = audio::probe(base / "no-such-ffmpeg", audio_file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("не удалось запустить ffmpeg: ")) << missing.error();
}

// The fixture has already verified that the container states no duration, so 3500 ms can only come
// from going through the sound itself.
TEST(AudioProbe, ALiveRecordingIsReadThroughForItsLength) {
  test_support::TempDir dir;
  const auto live = speech_test::live_webm(fs::path(dir.path()) / "live.webm", 3.5);
  EXPECT_NEAR(static_cast<double>(audio::probe(ffmpeg(), live).value()), 3500.0, 30.0);
}

TEST(AudioProbe, ReadsTheProgressReport) {
  // Progress lines overwrite each other with a carriage return, and the last time counts:
  // 00:00:03.50 wins over 00:00:00.00. Hours and minutes are added in, so 01:02:03.04 is 3723 s
  // and 40 ms. An empty optional stands for the kNoDuration error.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"size=N/A time=00:00:00.00 bitrate=N/A speed=N/A    \rsize=N/A time=00:00:03.50 bitrate=N/A speed=1e+04x    \n",
       3500u},
      {"size=N/A time=01:02:03.04 bitrate=N/A", 3723040u},
      {"size=N/A time=N/A bitrate=N/A\n", std::nullopt},
      {"[null @ 0x1] error\n", std::nullopt},
  };
  for (const auto& [report, want] : cases) {
    const auto got = audio::parse_progress(report);
    if (want) EXPECT_EQ(got.value(), *want) << report;
    else EXPECT_EQ(got.error(), audio::kNoDuration) << report;
  }
}

TEST(AudioProbe, ReadsTheReport) {
  // Builds the JSON shape of a probe report from the inside of its stream list and of its format
  // object, so each case shows only what differs.
  const auto report = [](std::string_view streams, std::string_view format) {
    return "{\"programs\": [], \"streams\": [" + std::string(streams) + "], \"format\": {" + std::string(format) +
           "}}";
  };
  const std::string audio = R"({"codec_type": "audio"})";
  const std::string video = R"({"codec_type": "video"})";
  // `want` holds either milliseconds or the error text; which alternative is set decides whether
  // parsing should succeed.
  struct Case {
    std::string report;
    std::variant<std::uint32_t, std::string> want;
  };
  // The duration must be a JSON string, so a bare 2.0 is refused. Fractions of a millisecond are
  // dropped: "3723.0404" gives 3723040. Values out of range are clamped: "99999999.5" is
  // 99999999500 ms, beyond 32 bits, and becomes 4294967295, while "-1.0" becomes 0.
  const std::vector<Case> cases = {
      {report(video + ", " + audio, R"("duration": "65.270000")"), 65270u},
      {report(audio, R"("duration": "3723.0404")"), 3723040u},
      {report(audio, ""), std::string(audio::kNoDuration)},
      {report(audio, R"("duration": "N/A")"), std::string(audio::kNoDuration)},
      {report(audio, R"("duration": 2.0)"), std::string(audio::kNoDuration)},
      {report(video, R"("duration": "1.000000")"), std::string(audio::kNoAudio)},
      // Only a stream's own codec type counts, never a tag that names one.
      {report(R"({"codec_type": "video", "tags": {"codec_type": "audio"}})", R"("codec_type": "audio")"),
       std::string(audio::kNoAudio)},
      {"{\n\n}\n", std::string(audio::kNoAudio)},
      {"Input #0, mp3\n  Duration: 00:00:02.00\n  Stream #0:0: Audio: mp3\n", std::string(audio::kNoAudio)},
      {report(audio, R"("duration": "99999999.5")"), 4294967295u},
      {report(audio, R"("duration": "-1.0")"), 0u},
      // Numbers to from_chars, no durations: refused rather than cast.
      {report(audio, R"("duration": "nan")"), std::string(audio::kNoDuration)},
      {report(audio, R"("duration": "inf")"), std::string(audio::kNoDuration)},
  };
  for (const auto& c : cases) {
    const auto got = audio::parse_probe(c.report);
    if (std::holds_alternative<std::uint32_t>(c.want)) {
      ASSERT_TRUE(got.has_value()) << c.report;
      EXPECT_EQ(*got, std::get<std::uint32_t>(c.want)) << c.report;
    } else {
      ASSERT_FALSE(got.has_value()) << c.report;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.report;
    }
  }
}

// ffmpeg's own report of a file, on standard error.
std::string ffmpeg_report(const fs::path& file) {
  // Given an input but no output, ffmpeg prints its report and exits with a failure, which is why
  // the exit status is ignored.
  test_support::Child report(ffmpeg().string(), {"-nostdin", "-hide_banner", "-i", file.string()});
  report.close_stdin();
  (void)report.wait();
  return report.read_stderr();
}

TEST(AudioProbe, ATagForgesNeitherTheDurationNorAnAudioStream) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  // ffmpeg prints a tag's key raw: these keys end their line and start forged ones.
  const std::vector<std::string> long_tag{"-metadata",
                                          "x\n  Duration: 99:00:00.00, start: 0.000000, bitrate: 1 kb/s\n  y=v"};
  const std::vector<std::string> mp4_tags{"-movflags", "use_metadata_tags"};  // or the mp4 muxer drops free keys
  // Takes the first list by value and appends to that copy, so the shared tag lists stay usable
  // for the next file.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  for (const auto& file : {speech_test::sine(base / "long.mp3", 2.0, 44100, 1, long_tag),
                           speech_test::sine(base / "long.flac", 2.0, 44100, 1, long_tag),
                           speech_test::sine(base / "long.m4a", 2.0, 44100, 1,
                                             with({"-c:a", "aac"}, with(mp4_tags, long_tag)))}) {
    // Proves the forged line really shows up in ffmpeg's text for this container. Without it the
    // test would also pass when a muxer had silently dropped the tag.
    ASSERT_NE(ffmpeg_report(file).find("\n  Duration: 99:00:00.00"), std::string::npos) << file;
    EXPECT_NEAR(static_cast<double>(audio::probe(ffmpeg(), file).value()), 2000.0, 60.0) << file;
  }
  const fs::path video = base / "silent.mp4";
  // The output path has to stay last in the list: ffmpeg applies the options before it to that
  // file, and `make` names the last argument when it fails.
  speech_test::make(with({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=10", "-c:v", "mpeg4"},
                         with(mp4_tags, {"-metadata", "x\n  Stream #0:1: Audio: aac, 44100 Hz, mono\n  y=v",
                                         video.string()})));
  ASSERT_NE(ffmpeg_report(video).find("\n  Stream #0:1: Audio: aac"), std::string::npos);
  EXPECT_EQ(audio::probe(ffmpeg(), video).error(), audio::kNoAudio);
}

TEST(AudioPlayback, DirectFormatsByExtension) {
  // Letter case is ignored and only the last extension counts, so "d.e.flac" is judged as flac.
  for (const char* yes : {"a.MP3", "b.Opus", "c.weba", "d.e.flac"}) EXPECT_TRUE(audio::window_plays(yes)) << yes;
  // "dir.mp3/file" has its dot in the folder name; the file itself has no extension.
  for (const char* no : {"a.amr", "b.wma", "noext", "dir.mp3/file"}) EXPECT_FALSE(audio::window_plays(no)) << no;
}

TEST(AudioPlayback, CopyIsPrivateAndAFailedCopyLeavesNothing) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  const auto input = speech_test::sine(base / "in.wma", 1.0, 44100, 2, {"-c:a", "wmav2"});
  // The `playback` folder does not exist yet, so the copy has to create it, and its permissions
  // are checked below along with the file's.
  const fs::path dest = base / "playback" / "7.flac";
  ASSERT_TRUE(audio::playback_copy(ffmpeg(), input, dest).has_value());
  EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dest.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_NEAR(static_cast<double>(audio::probe(ffmpeg(), dest).value()), 1000.0, 30.0);

  std::ofstream(base / "broken.wav") << "not audio at all";
  const fs::path bad = base / "playback" / "8.flac";
  // The second round shows that a failure leaves nothing behind that would change the outcome of a
  // retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = audio::playback_copy(ffmpeg(), base / "broken.wav", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), audio::kCopyFailed);
    EXPECT_FALSE(fs::exists(bad));
    // A failed copy must clean up a partial file next to the destination too, not only the
    // destination.
    EXPECT_FALSE(fs::exists(base / "playback" / "8.part.flac"));
  }
}

// Stand-ins "observing-ffmpeg" and "observing-ffprobe" that keep what /proc shows of them,
// their arguments and their open descriptors (number, open flags, what it names), in
// `seen/<pid>.args` and `seen/<pid>.fds`, then become the real program with the same
// arguments. Both are read from subshells, so that their own redirections stay out of the
// shell's descriptors. Answers the stand-in for ffmpeg.
fs::path observing_ffmpeg(const fs::path& dir) {
  fs::create_directory(dir / "seen");
  // `$$` is expanded by the script's shell, not here. It stays the shell's own process id inside
  // subshells, and exec keeps that id, so each run gets its own pair of files.
  const std::string seen = (dir / "seen").string() + "/$$";
  for (const std::string program : {"ffmpeg", "ffprobe"}) {
    const fs::path script = dir / ("observing-" + program);
    std::ofstream(script) << "#!/bin/sh\n(tr '\\0' '\\n' < /proc/$$/cmdline > \"" << seen << ".args\")\n"
                          << "(cd /proc/$$/fd && for f in *; do echo \"$f $(sed -n 's/^flags:[[:space:]]*//p' "
                          << "/proc/$$/fdinfo/$f) $(readlink /proc/$$/fd/$f)\"; done > \"" << seen << ".fds\")\n"
                          << "exec " << (ffmpeg().parent_path() / program).string() << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  return dir / "observing-ffmpeg";
}

struct Seen {
  std::vector<std::string> args;   // after the shell and the script
  std::map<int, std::string> kept;  // descriptors that stay open across the exec, and what they name
};

// Turns the recorded files back into one entry per process. Directory order is unspecified, so
// callers must not rely on which run comes first.
std::vector<Seen> seen_runs(const fs::path& dir) {
  std::vector<Seen> runs;
  for (const auto& entry : fs::directory_iterator(dir / "seen")) {
    // Each run left two files; going by the `.args` one alone counts it once, and the `.fds` name
    // is derived from it below.
    if (entry.path().extension() != ".args") continue;
    Seen run;
    std::ifstream args(entry.path());
    bool after_script = false;
    for (std::string line; std::getline(args, line);) {
      if (after_script) run.args.push_back(line);
      // Updated after the push, so the script's own path is not kept. From "/bin/sh",
      // "…/observing-ffmpeg", "-i" only "-i" remains.
      after_script = after_script || line.starts_with((dir / "observing-").string());
    }
    fs::path fds = entry.path();
    std::ifstream listing(fds.replace_extension(".fds"));
    for (std::string line; std::getline(listing, line);) {
      std::istringstream fields(line);
      int fd = -1;
      std::string flags, target;
      fields >> fd >> flags;
      // The target is the rest of the line, not one more field, because file names here contain
      // spaces.
      std::getline(fields >> std::ws, target);
      // The kernel prints the flags in octal and includes the close-on-exec bit. Descriptors with
      // that bit vanish at the exec, so only those without it reach the real program.
      if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) run.kept[fd] = target;
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

TEST(AudioChild, NoRecordingNameReachesFfmpegAndOnlyItsOwnFilesAreHandedOn) {
  test_support::TempDir dir;
  // The folder and the file both carry the name looked for later, so a leak of either part of the
  // path into the arguments is caught.
  const fs::path base = fs::path(dir.path()) / "Дело Иванова";
  fs::create_directory(base);
  const auto input = speech_test::sine(base / "Клиент Иванов - признание.wma", 1.0, 44100, 2, {"-c:a", "wmav2"});
  const auto observed = observing_ffmpeg(dir.path());
  // A descriptor open meanwhile without close-on-exec, as libcurl leaves its sockets.
  const int other = ::open(input.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);

  EXPECT_NEAR(static_cast<double>(audio::probe(observed, input).value()), 1000.0, 30.0);
  // Starting at 250 ms leaves 750 ms of the second, which at 16 samples a millisecond is about
  // 12000.
  auto decoder = audio::Decoder::open(observed, input, 250);
  ASSERT_TRUE(decoder.has_value());
  EXPECT_NEAR(static_cast<double>(speech_test::drain(*decoder)), 12000.0, 1000.0);
  const fs::path copy = base / "playback" / "7.flac";
  ASSERT_TRUE(audio::playback_copy(observed, input, copy).has_value());
  // Checks the copy with the real ffmpeg, not the observed one, so that it adds no fourth run to
  // the records.
  EXPECT_NEAR(static_cast<double>(audio::probe(ffmpeg(), copy).value()), 1000.0, 30.0);
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const auto runs = seen_runs(dir.path());
  // One run each for the probe, the decoder and the copy.
  ASSERT_EQ(runs.size(), 3u);
  std::size_t handed = 0;
  for (const auto& run : runs) {
    ASSERT_FALSE(run.args.empty());
    std::set<int> named;
    for (const auto& arg : run.args) {
      EXPECT_EQ(arg.find("Иванов"), std::string::npos) << arg;
      EXPECT_EQ(arg.find(dir.path()), std::string::npos) << arg;
      // The prefix is 19 characters long, so what follows it is the descriptor number:
      // "file:/proc/self/fd/5" gives 5.
      if (arg.starts_with("file:/proc/self/fd/")) named.insert(std::stoi(arg.substr(19)));
    }
    for (const auto& [fd, target] : run.kept) {
      // Standard input, output and error are open in every run and are not files handed over.
      if (fd <= 2) continue;
      // This is where the descriptor opened above would show: it has no close-on-exec flag, and no
      // argument names it.
      EXPECT_TRUE(named.contains(fd)) << fd << " -> " << target;
      ++handed;
    }
    // The reverse check: a descriptor named in the arguments but closed at the exec would leave
    // the program with nothing to open.
    for (const int fd : named) EXPECT_TRUE(run.kept.contains(fd)) << fd;
  }
  EXPECT_EQ(handed, 4u);  // the recording to each run, and the copy's temporary file
  ::close(other);
}

TEST(AudioPath, ResourceDirectoryFirstThenAbsolutePathEntries) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  fs::create_directories(base / "res");
  fs::create_directories(base / "bin");
  std::ofstream(base / "bin" / "ffmpeg") << "#!/bin/sh\n";
  fs::permissions(base / "bin" / "ffmpeg", fs::perms::owner_all);
  // Copied into a string before the variable is changed, since setenv may invalidate the pointer
  // that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative/bin:" + (base / "bin").string() + ":/usr/bin").c_str(), 1);
  // The resource folder is still empty, so the search goes on to PATH. The relative entry is
  // passed over, and the folder `bin` comes before /usr/bin.
  EXPECT_EQ(audio::ffmpeg_path(base / "res"), base / "bin" / "ffmpeg");
  EXPECT_EQ(audio::ffmpeg_path(std::nullopt), base / "bin" / "ffmpeg");
  // An empty file without execute permission is enough: in the resource folder, existence decides.
  std::ofstream(base / "res" / "ffmpeg") << "";
  EXPECT_EQ(audio::ffmpeg_path(base / "res"), base / "res" / "ffmpeg");
  ::setenv("PATH", "relative:", 1);
  // Neither the relative entry nor the empty one after the colon, which by convention means the
  // current directory, is used. The answer falls back to the bare name.
  EXPECT_EQ(audio::ffmpeg_path(std::nullopt), fs::path("ffmpeg"));
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
