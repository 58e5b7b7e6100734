// The four library configurations the engine builds, apart so the ABI test can hand the
// very same values to the library with its debug print on.
#pragma once

#include <cstdint>
#include <string>

#include "speech/engine.hpp"
#include "speech/sherpa_abi.hpp"

namespace dumvel::speech::engine {

// The path texts the configurations point into; they must outlive every use.
struct PathTexts {
  std::string encoder, decoder, joiner, tokens, vad, segmentation, embedding;
};

sherpa::OfflineRecognizerConfig recognizer_config(const PathTexts& p, Mode mode, std::int32_t threads);
sherpa::VadModelConfig vad_config(const PathTexts& p);
sherpa::OfflineSpeakerDiarizationConfig diarization_config(const PathTexts& p, std::int32_t threads,
                                                           std::int32_t clusters);
sherpa::SpeakerEmbeddingExtractorConfig embedding_config(const PathTexts& p, std::int32_t threads);

// The speech ranges of the samples by a detector made from `config` for this call.
std::vector<Range> detect_speech(const sherpa::VadModelConfig& config, std::span<const float> samples);

}  // namespace dumvel::speech::engine
