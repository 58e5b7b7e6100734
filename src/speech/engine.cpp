/*
 * Runs sherpa-onnx models through their C interface to find speech, turn it into tokens, split it
 * by speaker and compute voice prints. Opening an engine converts the model paths to strings,
 * loads the recogniser, the diarizer and the embedding extractor in that order, and hands them to
 * one object that keeps them until it is destroyed; the speech detector is instead created anew
 * for each call. Recognition comes back as JSON, which is repaired, parsed and then zipped into
 * tokens. The library's configuration structures hold bare pointers into the path strings, so
 * those strings must outlive every use of a configuration.
 */
#include "speech/engine.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "speech/engine_config.hpp"
#include "speech/sherpa_abi.hpp"
#include "util/unicode.hpp"

namespace dumvel::speech::engine {

namespace fs = std::filesystem;
namespace so = sherpa;

namespace {

// The configurations and detect_speech spell the same 16000 as literals, so a change of rate has
// to reach all of them.
constexpr std::int32_t kRate = 16000;
// Samples handed to the detector at a time; equal to the window of 512 set in vad_config, 32 ms at
// 16 kHz.
constexpr std::size_t kVadPiece = 512;

// ---- owning handles: each library object is destroyed exactly once ----------------

struct RecognizerFree {
  void operator()(const so::OfflineRecognizer* p) const { so::SherpaOnnxDestroyOfflineRecognizer(p); }
};
struct StreamFree {
  void operator()(const so::OfflineStream* p) const { so::SherpaOnnxDestroyOfflineStream(p); }
};
struct JsonFree {
  void operator()(const char* p) const { so::SherpaOnnxDestroyOfflineStreamResultJson(p); }
};
struct VadFree {
  void operator()(const so::VoiceActivityDetector* p) const { so::SherpaOnnxDestroyVoiceActivityDetector(p); }
};
struct SegmentFree {
  void operator()(const so::SpeechSegment* p) const { so::SherpaOnnxDestroySpeechSegment(p); }
};
struct DiarizationFree {
  void operator()(const so::OfflineSpeakerDiarization* p) const { so::SherpaOnnxDestroyOfflineSpeakerDiarization(p); }
};
struct ResultFree {
  void operator()(const so::DiarizationResult* p) const { so::SherpaOnnxOfflineSpeakerDiarizationDestroyResult(p); }
};
struct TurnsFree {
  void operator()(const so::DiarizationSegment* p) const { so::SherpaOnnxOfflineSpeakerDiarizationDestroySegment(p); }
};
struct ExtractorFree {
  void operator()(const so::SpeakerEmbeddingExtractor* p) const { so::SherpaOnnxDestroySpeakerEmbeddingExtractor(p); }
};
struct OnlineStreamFree {
  void operator()(const so::OnlineStream* p) const { so::SherpaOnnxDestroyOnlineStream(p); }
};
struct EmbeddingFree {
  void operator()(const float* p) const { so::SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(p); }
};

// unique_ptr skips the deleter for a null pointer, so a failed create can be wrapped first and
// tested afterwards without the library being asked to destroy null.
template <class T, class D>
using Owned = std::unique_ptr<const T, D>;

// A call into the library that may throw through its C interface (a damaged model):
// the exception becomes the step's failure instead of ending the process.
template <class F>
auto guarded(F&& f) -> std::optional<decltype(f())> {
  // When f itself returns an optional the result is nested: an empty outer one means an exception,
  // an empty inner one means the library returned null. Callers must test both before
  // dereferencing twice.
  try {
    return f();
  } catch (...) {
    return std::nullopt;
  }
}

// The C interface counts samples in 32 signed bits. A longer input is cut to its first 2147483647
// samples, about 37 hours at 16 kHz, instead of wrapping to a negative count.
std::int32_t count_of(std::size_t n) {
  return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// Seconds to whole milliseconds, truncated: 1.2345 gives 1234. Negative times become 0 and times
// past the 32-bit range stop at 4294967295, since casting an out-of-range double would be
// undefined.
std::uint32_t ms_of(float seconds) {
  const double ms = std::trunc(static_cast<double>(std::max(seconds, 0.0f)) * 1000.0);
  // std::max returns its first argument when the comparison is false, so a NaN passes through it
  // and has to be caught here, before the cast.
  if (!(ms >= 0)) return 0;  // NaN
  return ms >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(ms);
}

class Recognizer {
 public:
  explicit Recognizer(Owned<so::OfflineRecognizer, RecognizerFree> handle) : handle_(std::move(handle)) {}

  // Each call decodes on a stream of its own, so nothing carries over from one stretch of samples
  // to the next. The handles live inside the guarded lambda, so an exception frees them while
  // unwinding, the JSON text before its stream.
  std::expected<std::vector<transcripts::text::Token>, std::string> recognize(std::span<const float> samples) const {
    const auto json = guarded([&]() -> std::optional<std::string> {
      Owned<so::OfflineStream, StreamFree> stream(so::SherpaOnnxCreateOfflineStream(handle_.get()));
      if (!stream) return std::nullopt;
      so::SherpaOnnxAcceptWaveformOffline(stream.get(), kRate, samples.data(), count_of(samples.size()));
      so::SherpaOnnxDecodeOfflineStream(handle_.get(), stream.get());
      Owned<char, JsonFree> text(so::SherpaOnnxGetOfflineStreamResultAsJson(stream.get()));
      // A null text becomes an empty string, which is not valid JSON, so it surfaces below as a
      // parse failure and not as a failure to start.
      return text ? util::unicode::encode(util::unicode::decode(text.get())) : std::string();
    });
    if (!json || !*json) return std::unexpected("не удалось начать распознавание");
    auto raw = parse_raw_result(**json);
    if (!raw) return std::unexpected("ответ распознавания не разобран: " + raw.error());
    return tokens_of(*raw);
  }

 private:
  Owned<so::OfflineRecognizer, RecognizerFree> handle_;
};

class SherpaEngine final : public Engine {
 public:
  // The configurations are rebuilt from texts_ and not taken over from open(): moving a short
  // std::string can change where its characters lie, which would leave copied pointers dangling.
  // This relies on texts_ being declared before vad_ and diarization_config_, because members are
  // initialised in declaration order.
  SherpaEngine(PathTexts texts, std::int32_t threads, Recognizer recognizer,
               Owned<so::OfflineSpeakerDiarization, DiarizationFree> diarization,
               Owned<so::SpeakerEmbeddingExtractor, ExtractorFree> extractor, std::int32_t dim)
      : texts_(std::move(texts)),
        vad_(vad_config(texts_)),
        diarization_config_(diarization_config(texts_, threads, -1)),
        recognizer_(std::move(recognizer)),
        diarization_(std::move(diarization)),
        extractor_(std::move(extractor)),
        dim_(dim) {}

  std::vector<Range> speech(std::span<const float> samples) override { return detect_speech(vad_, samples); }

  std::expected<std::vector<transcripts::text::Token>, std::string> recognize(std::span<const float> samples) override {
    return recognizer_.recognize(samples);
  }

  // With a speaker count the clustering is told to produce that many; without one it gets -1 and
  // goes by the threshold from diarization_config. The stored configuration is copied first, so
  // one call's count never leaks into the next.
  std::expected<std::vector<transcripts::text::Turn>, std::string> diarize(std::span<const float> samples,
                                                              std::optional<std::int32_t> speakers) override {
    so::OfflineSpeakerDiarizationConfig config = diarization_config_;
    config.clustering.num_clusters = speakers.value_or(-1);
    const auto turns = guarded([&]() -> std::optional<std::vector<transcripts::text::Turn>> {
      // Must precede the processing call: the diarizer is shared between calls and would otherwise
      // still hold the previous count.
      so::SherpaOnnxOfflineSpeakerDiarizationSetConfig(diarization_.get(), &config);
      Owned<so::DiarizationResult, ResultFree> result(
          so::SherpaOnnxOfflineSpeakerDiarizationProcess(diarization_.get(), samples.data(), count_of(samples.size())));
      if (!result) return std::nullopt;
      const std::int32_t count = so::SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
      // Sorting is asked for only when there are segments. No segments, or a null array, gives an
      // empty list of turns, which is a success; only a null result or an exception is a failure.
      Owned<so::DiarizationSegment, TurnsFree> segments(
          count > 0 ? so::SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get()) : nullptr);
      std::vector<transcripts::text::Turn> out;
      for (std::int32_t i = 0; segments && i < count; ++i) {
        const auto& s = segments.get()[i];
        // A negative speaker index is raised to 0, as the cast to size_t would turn -1 into a huge
        // index.
        out.push_back({static_cast<std::size_t>(std::max(s.speaker, 0)), ms_of(s.start), ms_of(s.end)});
      }
      return out;
    });
    if (!turns || !*turns) return std::unexpected("разметка говорящих не удалась");
    return **turns;
  }

  // Empty when the library throws, gives no stream or embedding, or finds the samples insufficient
  // for a print.
  std::optional<std::vector<float>> voice_print(std::span<const float> samples) override {
    const auto print = guarded([&]() -> std::optional<std::vector<float>> {
      Owned<so::OnlineStream, OnlineStreamFree> stream(so::SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor_.get()));
      if (!stream) return std::nullopt;
      so::SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), kRate, samples.data(), count_of(samples.size()));
      // Marks the end of the input before readiness is asked about, so the extractor does not wait
      // for more samples.
      so::SherpaOnnxOnlineStreamInputFinished(stream.get());
      if (!so::SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor_.get(), stream.get())) return std::nullopt;
      Owned<float, EmbeddingFree> v(so::SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor_.get(), stream.get()));
      if (!v) return std::nullopt;
      // The library returns a bare float pointer without a length; dim_, read from the same
      // extractor in open(), says how many values may be copied before the buffer is freed.
      return std::vector<float>(v.get(), v.get() + std::max(dim_, 0));
    });
    if (!print) return std::nullopt;
    return *print;
  }

 private:
  PathTexts texts_;  // the configurations below point into these
  so::VadModelConfig vad_;
  so::OfflineSpeakerDiarizationConfig diarization_config_;
  Recognizer recognizer_;
  Owned<so::OfflineSpeakerDiarization, DiarizationFree> diarization_;
  Owned<so::SpeakerEmbeddingExtractor, ExtractorFree> extractor_;
  std::int32_t dim_;
};

// The recogniser may write infinities and NaN unquoted; JSON has no words for them.
std::string quote_non_finite(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  // Copies the text, quoting the words only outside strings: [-inf,0.5] becomes ["-inf",0.5],
  // while a token "inf" stays as it is.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied unexamined, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    bool replaced = false;
    for (std::string_view word : {"-inf", "inf", "-nan", "nan"}) {
      if (text.substr(i, word.size()) == word) {
        out += '"';
        out += word;
        out += '"';
        // The loop's own increment steps over the word's last character.
        i += word.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

// Undoes quote_non_finite: the quoted words become real infinities and NaN again, and any other
// string is refused.
std::optional<double> number_of(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto s = v.get<std::string>();
  if (s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  if (s == "nan" || s == "-nan") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::expected<std::vector<double>, std::string> numbers(const nlohmann::json& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(fmt::format("\"{}\" is not a list", key));
  std::vector<double> out;
  for (const auto& e : v) {
    const auto n = number_of(e);
    if (!n) return std::unexpected(fmt::format("\"{}\" holds a value that is not a number", key));
    out.push_back(*n);
  }
  return out;
}

}  // namespace

// Ranges are sample indices, start and end, with the end cut to the input's length. Silence gives
// an empty list, unlike a failed detector, which gives one range over everything.
std::vector<Range> detect_speech(const so::VadModelConfig& config, std::span<const float> samples) {
  const std::size_t n = samples.size();
  const auto ranges = guarded([&]() -> std::optional<std::vector<Range>> {
    // Room for every segment of the whole input, so none is dropped however long it is.
    const float seconds = static_cast<float>(n) / 16000.0f + 10.0f;
    Owned<so::VoiceActivityDetector, VadFree> vad(so::SherpaOnnxCreateVoiceActivityDetector(&config, seconds));
    if (!vad) return std::nullopt;
    std::vector<Range> out;
    const auto drain = [&] {
      while (!so::SherpaOnnxVoiceActivityDetectorEmpty(vad.get())) {
        Owned<so::SpeechSegment, SegmentFree> seg(so::SherpaOnnxVoiceActivityDetectorFront(vad.get()));
        if (seg) {
          const std::size_t start = static_cast<std::size_t>(std::max(seg->start, 0));
          const std::size_t count = static_cast<std::size_t>(std::max(seg->n, 0));
          out.emplace_back(start, std::min(n, start + count));
        }
        // Popped even when the front segment came back null; otherwise the queue would never empty
        // and the loop would not end.
        so::SherpaOnnxVoiceActivityDetectorPop(vad.get());
      }
    };
    // The last piece may be shorter: 1300 samples go in as 512, 512 and 276.
    for (std::size_t at = 0; at < n; at += kVadPiece) {
      so::SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), samples.data() + at,
                                                        static_cast<std::int32_t>(std::min(kVadPiece, n - at)));
      drain();
    }
    // Closes a segment still open when the samples run out, so speech reaching the very end is
    // reported by the second drain.
    so::SherpaOnnxVoiceActivityDetectorFlush(vad.get());
    drain();
    return out;
  });
  // Without a detector everything counts as speech, so recognition still sees it all.
  if (!ranges || !*ranges) return {Range{0, n}};
  return **ranges;
}

ModelPaths ModelPaths::in_dir(const fs::path& dir) {
  return {dir / "asr-encoder.int8.onnx", dir / "asr-decoder.onnx", dir / "asr-joiner.onnx", dir / "asr-tokens.txt",
          dir / "vad.onnx",             dir / "segmentation.onnx", dir / "embedding.onnx"};
}

std::expected<std::string, std::string> cstring(const fs::path& path) {
  const std::string raw = path.string();
  const std::string text = util::unicode::encode(util::unicode::decode(raw));
  // The library takes C strings, so a zero byte would silently cut the path short and name another
  // file.
  if (raw.find('\0') != std::string::npos) return std::unexpected("путь к модели с нулевым байтом: " + text);
  return text;
}

// The result borrows its pointers from p and is valid only while p stays alive and unchanged. The
// same holds for the three configurations below.
so::OfflineRecognizerConfig recognizer_config(const PathTexts& p, Mode mode, std::int32_t threads) {
  so::OfflineRecognizerConfig c{};
  c.feat_config = {16000, 80};
  c.model_config.transducer = {p.encoder.c_str(), p.decoder.c_str(), p.joiner.c_str()};
  c.model_config.tokens = p.tokens.c_str();
  c.model_config.num_threads = threads;
  c.model_config.provider = "cpu";
  c.model_config.model_type = "nemo_transducer";
  c.decoding_method = mode == Mode::Fast ? "greedy_search" : "modified_beam_search";
  // Only the beam search reads this; greedy search follows a single path.
  c.max_active_paths = 4;
  return c;
}

so::VadModelConfig vad_config(const PathTexts& p) {
  so::VadModelConfig c{};
  c.silero_vad = {p.vad.c_str(), 0.4f, 0.3f, 0.2f, 512, 20.0f};
  c.sample_rate = 16000;
  c.num_threads = 1;
  return c;
}

so::OfflineSpeakerDiarizationConfig diarization_config(const PathTexts& p, std::int32_t threads, std::int32_t clusters) {
  so::OfflineSpeakerDiarizationConfig c{};
  c.segmentation.pyannote.model = p.segmentation.c_str();
  c.segmentation.num_threads = threads;
  c.segmentation.provider = "cpu";
  c.embedding = {p.embedding.c_str(), threads, 0, "cpu"};
  // The library reads a zero threshold as 0.5: every call carries 1.1 and the count.
  c.clustering = {clusters, 1.1f, 0};
  c.min_duration_on = 0.3f;
  c.min_duration_off = 0.5f;
  return c;
}

so::SpeakerEmbeddingExtractorConfig embedding_config(const PathTexts& p, std::int32_t threads) {
  return {p.embedding.c_str(), threads, 0, "cpu"};
}

// Any step's failure returns at once, and the handles already made are released by their owners.
std::expected<std::unique_ptr<Engine>, std::string> open(const ModelPaths& paths, Mode mode, std::int32_t threads) {
  PathTexts t;
  for (auto [field, path] : {std::pair{&t.encoder, &paths.encoder}, {&t.decoder, &paths.decoder},
                             {&t.joiner, &paths.joiner}, {&t.tokens, &paths.tokens}}) {
    auto text = cstring(*path);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  t.vad = util::unicode::encode(util::unicode::decode(paths.vad.string()));
  t.segmentation = util::unicode::encode(util::unicode::decode(paths.segmentation.string()));
  t.embedding = util::unicode::encode(util::unicode::decode(paths.embedding.string()));

  const auto rc = recognizer_config(t, mode, threads);
  auto recognizer = guarded([&] { return so::SherpaOnnxCreateOfflineRecognizer(&rc); });
  // An exception and a null handle both end up as null here, so one test covers them.
  Owned<so::OfflineRecognizer, RecognizerFree> rec(recognizer.value_or(nullptr));
  if (!rec) return std::unexpected("не удалось загрузить модель распознавания");

  const auto dc = diarization_config(t, threads, -1);
  auto diarization = guarded([&] { return so::SherpaOnnxCreateOfflineSpeakerDiarization(&dc); });
  Owned<so::OfflineSpeakerDiarization, DiarizationFree> sd(diarization.value_or(nullptr));
  if (!sd) return std::unexpected("не удалось загрузить модель разметки говорящих");

  const auto ec = embedding_config(t, threads);
  auto extractor = guarded([&] { return so::SherpaOnnxCreateSpeakerEmbeddingExtractor(&ec); });
  Owned<so::SpeakerEmbeddingExtractor, ExtractorFree> ex(extractor.value_or(nullptr));
  if (!ex) return std::unexpected("не удалось загрузить модель голосов");
  // Read once at load, since voice_print needs it to size each copy.
  const auto dim = guarded([&] { return so::SherpaOnnxSpeakerEmbeddingExtractorDim(ex.get()); });
  if (!dim) return std::unexpected("не удалось загрузить модель голосов");

  return std::make_unique<SherpaEngine>(std::move(t), threads, Recognizer(std::move(rec)), std::move(sd),
                                        std::move(ex), *dim);
}

// Absent keys leave their lists empty, so an empty object is a valid result without tokens. The
// lists may differ in length; tokens_of copes with that.
std::expected<RawResult, std::string> parse_raw_result(std::string_view json) {
  nlohmann::json doc;
  std::set<std::string> seen;
  bool twice = false;
  try {
    // Keys of the top object are counted as they are read: a repeated one is refused.
    doc = nlohmann::json::parse(quote_non_finite(json), [&](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json& parsed) {
      // Depth 1 is the top object's own keys; repeats inside nested objects are not noticed. The
      // callback returns true so that parsing keeps each value, and the refusal follows after the
      // parse.
      if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
        twice = true;
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (twice) return std::unexpected(std::string("a key is given twice"));
  if (!doc.is_object()) return std::unexpected(std::string("the result is not an object"));
  RawResult raw;
  if (doc.contains("tokens")) {
    const auto& v = doc["tokens"];
    if (!v.is_array()) return std::unexpected(std::string("\"tokens\" is not a list"));
    for (const auto& e : v) {
      if (!e.is_string()) return std::unexpected(std::string("\"tokens\" holds a value that is not a text"));
      raw.tokens.push_back(e.get<std::string>());
    }
  }
  for (auto [key, field] : {std::pair{"timestamps", &raw.timestamps}, {"ys_log_probs", &raw.ys_log_probs}}) {
    if (!doc.contains(key)) continue;
    auto list = numbers(doc[key], key);
    if (!list) return std::unexpected(list.error());
    *field = std::move(*list);
  }
  return raw;
}

// The token list sets the length. A token without a timestamp starts at 0, one without a log
// probability counts as certain, and surplus entries are ignored.
std::vector<transcripts::text::Token> tokens_of(const RawResult& raw) {
  std::vector<transcripts::text::Token> out;
  out.reserve(raw.tokens.size());
  for (std::size_t i = 0; i < raw.tokens.size(); ++i) {
    const float start = i < raw.timestamps.size() ? static_cast<float>(raw.timestamps[i]) : 0.0f;
    // The natural exponent turns a log probability into a probability: 0 gives 1, -0.105 about
    // 0.9, minus infinity 0. NaN stays NaN.
    const float probability = i < raw.ys_log_probs.size() ? static_cast<float>(std::exp(raw.ys_log_probs[i])) : 1.0f;
    out.push_back({raw.tokens[i], start, probability});
  }
  return out;
}

// The version strings must be identical, and a null one counts as a mismatch.
bool library_matches() {
  const char* v = so::SherpaOnnxGetVersionStr();
  return v != nullptr && std::strcmp(v, so::kVersion) == 0;
}

}  // namespace dumvel::speech::engine
