// The pipeline's two audio interfaces: a source opens a recording at a position and
// gives a reader of 16 kHz mono float samples. ffmpeg implements them (audio.hpp); tests
// put generated signals behind them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dumvel::speech::pipeline {

class Samples {
 public:
  virtual ~Samples() = default;
  // Fills `into` from its start, fewer only at the end; the count written, 0 once the stream
  // has ended. The pipeline reads straight into its window, so an hour of audio is not
  // copied once more on its way there.
  virtual std::expected<std::size_t, std::string> read_into(std::span<float> into) = 0;

  // At most `max` samples as a list of their own; an empty list once the stream has ended.
  std::expected<std::vector<float>, std::string> read(std::size_t max) {
    std::vector<float> out(max);
    auto got = read_into(out);
    if (!got) return std::unexpected(std::move(got.error()));
    out.resize(*got);
    return out;
  }
};

class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<std::unique_ptr<Samples>, std::string> open(const std::filesystem::path& path,
                                                                    std::uint32_t start_ms) const = 0;
};

}  // namespace dumvel::speech::pipeline
