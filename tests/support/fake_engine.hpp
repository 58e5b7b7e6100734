// A speech engine whose answers depend only on the signal, so cuts, chunks, speakers and
// resumes can be checked against audio made for the purpose. Speaker k speaks as a constant
// amplitude of 0.1·k (k = 1..8); 0 is silence. Header only: the suites that use it link the
// speech library.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "speech/engine.hpp"

namespace test_support {

// The speaker a sample belongs to: its amplitude in tenths.
inline std::size_t speaker_of(float sample) { return static_cast<std::size_t>(std::lround(std::fabs(sample) * 10)); }

// Seconds of speaker k, in order, as 16 kHz samples.
inline std::vector<float> signal(std::initializer_list<std::pair<double, int>> parts) {
  std::vector<float> out;
  for (auto [seconds, k] : parts) out.insert(out.end(), static_cast<std::size_t>(seconds * 16000), 0.1f * k);
  return out;
}

class FakeEngine : public dumvel::speech::engine::Engine {
 public:
  using Range = dumvel::speech::engine::Range;
  using Token = dumvel::transcripts::text::Token;
  using Turn = dumvel::transcripts::text::Turn;

  // Calls, for tests that count them.
  std::atomic<int> speech_calls{0}, recognize_calls{0}, diarize_calls{0}, print_calls{0};
  std::vector<std::optional<std::int32_t>> diarize_counts;
  std::vector<std::size_t> recognized_sizes;
  // Runs before each recognition (a test cancels or deletes from here).
  std::function<void()> before_recognize;
  std::optional<std::string> fail_recognize;

  std::vector<Range> speech(std::span<const float> s) override {
    ++speech_calls;
    return runs(s, [](float v) { return speaker_of(v) > 0; });
  }

  // One token per started half second, "w<k>" after the speaker of its first sample.
  std::expected<std::vector<Token>, std::string> recognize(std::span<const float> s) override {
    ++recognize_calls;
    recognized_sizes.push_back(s.size());
    if (before_recognize) before_recognize();
    if (fail_recognize) return std::unexpected(*fail_recognize);
    std::vector<Token> out;
    for (std::size_t at = 0; at < s.size(); at += 8000) {
      const std::size_t k = speaker_of(s[at]);
      if (k == 0) continue;
      out.push_back({" w" + std::to_string(k), static_cast<float>(at) / 16000.0f, 1.0f});
    }
    return out;
  }

  // Runs of one amplitude are turns of speaker k − 1.
  std::expected<std::vector<Turn>, std::string> diarize(std::span<const float> s,
                                                        std::optional<std::int32_t> count) override {
    ++diarize_calls;
    diarize_counts.push_back(count);
    std::vector<Turn> out;
    std::size_t at = 0;
    while (at < s.size()) {
      const std::size_t k = speaker_of(s[at]);
      std::size_t end = at;
      while (end < s.size() && speaker_of(s[end]) == k) ++end;
      if (k > 0) out.push_back({k - 1, static_cast<std::uint32_t>(at / 16), static_cast<std::uint32_t>(end / 16)});
      at = end;
    }
    return out;
  }

  // One-hot k over 8 dimensions; nothing under half a second.
  std::optional<std::vector<float>> voice_print(std::span<const float> s) override {
    ++print_calls;
    if (s.size() < 8000) return std::nullopt;
    std::vector<float> v(8, 0.0f);
    const std::size_t k = speaker_of(s[0]);
    if (k >= 1 && k <= 8) v[k - 1] = 1.0f;
    return v;
  }

 private:
  template <class P>
  static std::vector<Range> runs(std::span<const float> s, P&& inside) {
    std::vector<Range> out;
    std::size_t at = 0;
    while (at < s.size()) {
      if (!inside(s[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < s.size() && inside(s[end])) ++end;
      out.emplace_back(at, end);
      at = end;
    }
    return out;
  }
};

}  // namespace test_support
