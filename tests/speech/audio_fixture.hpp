// Audio made at test time by the real ffmpeg, in a temporary folder of the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/child.hpp"

namespace speech_test {

inline const std::filesystem::path& ffmpeg() {
  static const std::filesystem::path p = "/usr/bin/ffmpeg";
  return p;
}

// Runs ffmpeg with `args` (after -nostdin -loglevel error -y) and expects success.
inline void make(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto child = platform::ChildProcess::spawn(ffmpeg(), all, platform::Output::Discard, platform::Output::Discard);
  ASSERT_TRUE(child.has_value());
  ASSERT_EQ(child->wait().value_or(-1), 0) << args.back();
}

// `seconds` of a sine at `rate` Hz with `channels` channels, in the container of `file`.
inline std::filesystem::path sine(const std::filesystem::path& file, double seconds, int rate = 44100,
                                  int channels = 2, std::vector<std::string> codec = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" +
                                    std::to_string(seconds),
                                "-ac", std::to_string(channels)};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(file.string());
  make(args);
  return file;
}

// `seconds` of Opus in WebM as a browser's recorder writes it: streamed to a pipe, so the
// container states no length (ffmpeg reports "Duration: N/A").
inline std::filesystem::path live_webm(const std::filesystem::path& file, double seconds) {
  test_support::Child sh("/bin/sh", {"-c", "exec " + ffmpeg().string() +
                                               " -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=" +
                                               std::to_string(seconds) + " -c:a libopus -f webm pipe:1 > '" +
                                               file.string() + "'"});
  sh.close_stdin();
  EXPECT_EQ(sh.wait(), 0) << sh.read_stderr();
  test_support::Child report(ffmpeg().string(), {"-nostdin", "-hide_banner", "-i", file.string()});
  report.close_stdin();
  (void)report.wait();
  EXPECT_NE(report.read_stderr().find("Duration: N/A"), std::string::npos) << file;
  return file;
}

// Reads everything a samples reader gives, in reads of `step`.
template <class Reader>
std::size_t drain(Reader& r, std::size_t step = 960000) {
  std::size_t total = 0;
  for (;;) {
    auto got = r.read(step);
    EXPECT_TRUE(got.has_value());
    if (!got || got->empty()) return total;
    total += got->size();
  }
}

}  // namespace speech_test
