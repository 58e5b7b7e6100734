// The speech engine: the only code that talks to sherpa-onnx. Four operations on 16 kHz
// mono float samples: speech ranges, recognition into timed tokens, speaker turns, and
// a speaker's voice print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcripts/text.hpp"

namespace dumvel::speech::engine {

enum class Mode { Accurate, Fast };

struct ModelPaths {
  std::filesystem::path encoder, decoder, joiner, tokens, vad, segmentation, embedding;
  static ModelPaths in_dir(const std::filesystem::path& dir);
};

// Sample indexes, start inclusive, end exclusive.
using Range = std::pair<std::size_t, std::size_t>;

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::vector<Range> speech(std::span<const float> samples) = 0;
  virtual std::expected<std::vector<transcripts::text::Token>, std::string> recognize(std::span<const float> samples) = 0;
  // Turns sorted by start; `speakers` asks for exactly that many.
  virtual std::expected<std::vector<transcripts::text::Turn>, std::string> diarize(std::span<const float> samples,
                                                                      std::optional<std::int32_t> speakers) = 0;
  virtual std::optional<std::vector<float>> voice_print(std::span<const float> samples) = 0;
};

// A NUL-terminated copy of a path as UTF-8 text (invalid sequences replaced).
std::expected<std::string, std::string> cstring(const std::filesystem::path& path);

std::expected<std::unique_ptr<Engine>, std::string> open(const ModelPaths& paths, Mode mode, std::int32_t threads);

// The recogniser's JSON result: three optional lists; a key given twice is an error.
struct RawResult {
  std::vector<std::string> tokens;
  std::vector<double> timestamps;
  std::vector<double> ys_log_probs;
};
// The error is the JSON reader's text.
std::expected<RawResult, std::string> parse_raw_result(std::string_view json);
std::vector<transcripts::text::Token> tokens_of(const RawResult& raw);

// The library's version must be the one our declarations describe.
bool library_matches();

}  // namespace dumvel::speech::engine
