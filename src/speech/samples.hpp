// The pipeline's two audio interfaces: a source opens a recording at a position and
// gives a reader of 16 kHz mono float samples. ffmpeg implements them (audio.hpp); tests
// put generated signals behind them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace dumvel::speech::pipeline {

class Samples {
 public:
  virtual ~Samples() = default;
  // At most `max` samples, fewer only at the end; an empty list once the stream has ended.
  virtual std::expected<std::vector<float>, std::string> read(std::size_t max) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<std::unique_ptr<Samples>, std::string> open(const std::filesystem::path& path,
                                                                    std::uint32_t start_ms) const = 0;
};

}  // namespace dumvel::speech::pipeline
