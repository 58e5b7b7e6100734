/*
 * Checks the wrapper around the sherpa speech library: the config values it receives, the errors
 * for absent or damaged models, the rules for reading the recogniser's JSON, and the splitting of
 * real audio at silence. To see the library's view of a config, the first test sets its debug
 * flag, lets creation fail on paths that don't exist and searches the text printed to standard
 * error. The later tests use files in a temporary directory or literal JSON.
 */
#include "speech/engine.hpp"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "speech/audio.hpp"
#include "speech/audio_fixture.hpp"
#include "speech/engine_config.hpp"
#include "speech/models.hpp"
#include "support/child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dumvel::speech;
namespace so = dumvel::speech::sherpa;

// What the library writes to standard error while `f` runs.
template <class F>
std::string stderr_of(F&& f) {
  std::fflush(stderr);
  char name[] = "/tmp/dumvel-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  // Redirecting descriptor 2 itself catches text from C stdio and C++ streams alike. The duplicate
  // is the only way back to the real standard error.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  f();
  // Has to come before descriptor 2 is restored, or text still buffered would miss the capture.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(name);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  ::unlink(name);
  return text;
}

// Filled by position, so the order must follow the fields of PathTexts. Each path has its own file
// name, so two swapped fields would show up in the printed config.
engine::PathTexts missing_paths() {
  return {"/nonexistent/enc.onnx", "/nonexistent/dec.onnx", "/nonexistent/join.onnx", "/nonexistent/tokens.txt",
          "/nonexistent/vad.onnx", "/nonexistent/seg.onnx", "/nonexistent/emb.onnx"};
}

TEST(EngineAbi, TheLibraryReadsEveryValueWeSet) {
  ASSERT_TRUE(engine::library_matches());
  // The C structs hold bare char pointers, so these strings stay in a local that outlives the
  // configs built from them.
  const auto p = missing_paths();
  // Fast has to select greedy search and Accurate beam search; the rest of the recogniser config
  // is expected to be the same for both.
  for (auto [mode, method] : {std::pair{engine::Mode::Fast, "greedy_search"},
                              std::pair{engine::Mode::Accurate, "modified_beam_search"}}) {
    auto rc = engine::recognizer_config(p, mode, 3);
    rc.model_config.debug = 1;
    const auto printed = stderr_of([&] { EXPECT_EQ(so::SherpaOnnxCreateOfflineRecognizer(&rc), nullptr); });
    for (std::string want : {"sampling_rate=16000", "feature_dim=80", "encoder_filename=\"/nonexistent/enc.onnx\"",
                             "decoder_filename=\"/nonexistent/dec.onnx\"", "joiner_filename=\"/nonexistent/join.onnx\"",
                             "tokens=\"/nonexistent/tokens.txt\", num_threads=3, debug=True, provider=\"cpu\", "
                             "model_type=\"nemo_transducer\"",
                             "max_active_paths=4", "blank_penalty=0", "hotwords_file=\"\""})
      EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
    EXPECT_NE(printed.find(std::string("decoding_method=\"") + method + "\""), std::string::npos) << printed;
  }

  auto vc = engine::vad_config(p);
  vc.debug = 1;
  const auto vad = stderr_of([&] { EXPECT_EQ(so::SherpaOnnxCreateVoiceActivityDetector(&vc, 30.0f), nullptr); });
  EXPECT_NE(vad.find("SileroVadModelConfig(model=\"/nonexistent/vad.onnx\", threshold=0.4, min_silence_duration=0.3, "
                     "min_speech_duration=0.2, max_speech_duration=20, window_size=512"),
            std::string::npos)
      << vad;
  EXPECT_NE(vad.find("sample_rate=16000, num_threads=1"), std::string::npos) << vad;
  // The config has room for a second detector; its empty model path shows that Silero is the one
  // selected.
  EXPECT_NE(vad.find("TenVadModelConfig(model=\"\""), std::string::npos) << vad;

  // With -1 the library finds the number of speakers by the threshold; a positive number fixes it.
  for (int clusters : {-1, 2}) {
    auto dc = engine::diarization_config(p, 5, clusters);
    dc.segmentation.debug = 1;
    const auto dia = stderr_of([&] { EXPECT_EQ(so::SherpaOnnxCreateOfflineSpeakerDiarization(&dc), nullptr); });
    // Debug is set on the segmentation part alone, so the embedding part must print False. That
    // shows the two flags don't land in each other's place.
    for (std::string want : {"pyannote=OfflineSpeakerSegmentationPyannoteModelConfig(model=\"/nonexistent/seg.onnx\"",
                             "num_threads=5, debug=True, provider=\"cpu\"",
                             "SpeakerEmbeddingExtractorConfig(model=\"/nonexistent/emb.onnx\", num_threads=5, "
                             "debug=False, provider=\"cpu\")",
                             "threshold=1.1", "min_duration_on=0.3, min_duration_off=0.5"})
      EXPECT_NE(dia.find(want), std::string::npos) << want << "\n" << dia;
    // The comma ends the number, so 2 can't match a printed 20.
    EXPECT_NE(dia.find("num_clusters=" + std::to_string(clusters) + ","), std::string::npos) << dia;
  }

  auto ec = engine::embedding_config(p, 2);
  ec.debug = 1;
  const auto emb = stderr_of([&] { EXPECT_EQ(so::SherpaOnnxCreateSpeakerEmbeddingExtractor(&ec), nullptr); });
  EXPECT_NE(emb.find("SpeakerEmbeddingExtractorConfig(model=\"/nonexistent/emb.onnx\", num_threads=2, debug=True, "
                     "provider=\"cpu\")"),
            std::string::npos)
      << emb;
}

TEST(EngineOpen, MissingAndDamagedModelsGiveTheirTextAndTheProcessLivesOn) {
  test_support::TempDir tmp;
  const fs::path dir(tmp.path());
  auto none = engine::open(engine::ModelPaths::in_dir(dir), engine::Mode::Accurate, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "не удалось загрузить модель распознавания");

  // Every file present, none of the models an ONNX file. (A malformed token table makes
  // the library end the process, which is why files are verified before any open.)
  std::vector<models::ModelFile> files;
  for (const auto& f : models::catalog().files) {
    if (f.name == "asr-tokens.txt") std::ofstream(dir / f.name) << "<blk> 0\nа 1\nб 2\n";
    else std::ofstream(dir / f.name) << "this is not an ONNX model " << f.name << "\n";
    // The size is the real one and the digest is not, so only hashing can tell that the file is
    // wrong.
    files.push_back({f.name, fs::file_size(dir / f.name), std::string(64, '0'), "", ""});
  }
  auto bad = engine::open(engine::ModelPaths::in_dir(dir), engine::Mode::Fast, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "не удалось загрузить модель распознавания");
  // Must run before the next check: verify deletes the files it rejects, and only then does
  // missing, which would accept their sizes, count all seven.
  EXPECT_EQ(models::verify(files, dir).value().size(), 7u);
  EXPECT_EQ(models::missing(files, dir).size(), 7u);

  // A std::string can carry a zero byte, but a C string ends there, so the library would open a
  // different path. Such a path is refused with a text of its own.
  std::string with_nul = (dir / "x").string();
  with_nul.push_back('\0');
  auto nul = engine::open(engine::ModelPaths{with_nul, {}, {}, {}, {}, {}, {}}, engine::Mode::Fast, 1);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().starts_with("путь к модели с нулевым байтом: ")) << nul.error();
}

TEST(EngineResult, RawResultRules) {
  const auto tokens = [](std::string_view json) { return engine::tokens_of(engine::parse_raw_result(json).value()); };
  EXPECT_TRUE(tokens(R"({"text": "", "lang": "ru"})").empty());
  // Three tokens, two timestamps, one log probability: gaps are filled, not refused. Token 0 gets
  // 0.5 and exp(-0.5), about 0.61; token 1 has no log probability and gets 1; token 2 has no
  // timestamp and starts at 0.
  const auto t = tokens(R"({"tokens": [" при", "вет", "!"], "timestamps": [0.5, 0.75], "ys_log_probs": [-0.5]})");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, " при");
  EXPECT_FLOAT_EQ(t[0].start, 0.5f);
  EXPECT_FLOAT_EQ(t[0].probability, std::exp(-0.5f));
  EXPECT_FLOAT_EQ(t[2].start, 0.0f);
  EXPECT_FLOAT_EQ(t[1].probability, 1.0f);
  // The recogniser writes these unquoted; "nan" inside a text stays a text.
  const auto odd = tokens(R"({"tokens": ["nan", "inf"], "timestamps": [nan, 1], "ys_log_probs": [-inf, nan]})");
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].text, "nan");
  EXPECT_TRUE(std::isnan(odd[0].start));
  EXPECT_EQ(odd[0].probability, 0.0f);
  EXPECT_TRUE(std::isnan(odd[1].probability));

  // Refused are empty input, a repeated key, tokens that are no array, text among the timestamps,
  // and a top level that is no object.
  for (std::string_view broken : {"", R"({"tokens": ["a"], "tokens": ["b"]})", R"({"tokens": "a"})",
                                  R"({"timestamps": ["x"]})", "[1]"})
    EXPECT_FALSE(engine::parse_raw_result(broken).has_value()) << broken;
  // The type and duplicate rules look at the top level only, so a nested "tokens" does no harm.
  EXPECT_TRUE(engine::parse_raw_result(R"({"a": {"tokens": 1}, "tokens": []})").has_value());
}

TEST(EngineVad, RealSileroFindsTheSilenceBetweenTwoUtterances) {
  test_support::TempDir tmp;
  const fs::path dir(tmp.path());
  const fs::path voice = dir / "voice.wav";
  auto espeak = platform::ChildProcess::spawn(
      "/usr/bin/espeak-ng", {"-v", "ru", "-w", voice.string(), "Добрый день. Судебное заседание объявляется открытым."},
      platform::Output::Discard, platform::Output::Discard);
  ASSERT_TRUE(espeak.has_value());
  ASSERT_EQ(espeak->wait().value_or(-1), 0);
  const fs::path joined = dir / "joined.wav";
  // The same utterance stands on both sides of four generated seconds of silence, so the gap to be
  // found has a known length.
  speech_test::make({"-i", voice.string(), "-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono:d=4", "-i", voice.string(),
                     "-filter_complex", "[0:a][1:a][2:a]concat=n=3:v=0:a=1", joined.string()});
  auto d = audio::Decoder::open(speech_test::ffmpeg(), joined, 0);
  ASSERT_TRUE(d.has_value());
  std::vector<float> samples;
  for (auto got = d->read(960000); got && !got->empty(); got = d->read(960000))
    samples.insert(samples.end(), got->begin(), got->end());

  engine::PathTexts p;
  p.vad = DUMVEL_SILERO_VAD;
  const auto ranges = engine::detect_speech(engine::vad_config(p), samples);
  ASSERT_GE(ranges.size(), 2u);
  std::size_t widest_gap = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LT(ranges[i].first, ranges[i].second);
    EXPECT_LE(ranges[i].second, samples.size());
    // Ranges come in order without overlap, which also keeps the unsigned subtraction from
    // wrapping.
    if (i > 0) {
      EXPECT_GE(ranges[i].first, ranges[i - 1].second);
      widest_gap = std::max(widest_gap, ranges[i].first - ranges[i - 1].second);
    }
  }
  // At 16000 samples a second this asks for 48000 of the 64000 silent samples.
  EXPECT_GE(widest_gap, 3u * 16000);  // the four seconds of silence, less the detector's margins
  EXPECT_TRUE(engine::detect_speech(engine::vad_config(p), {}).empty());

  // Without a usable detector the whole recording becomes one range, so no speech is lost.
  p.vad = (dir / "absent.onnx").string();
  EXPECT_EQ(engine::detect_speech(engine::vad_config(p), samples),
            (std::vector<engine::Range>{{0, samples.size()}}));
}

}  // namespace
