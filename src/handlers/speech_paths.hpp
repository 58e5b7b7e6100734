// Where the speech and recording commands find things: the model pack, the playback
// copies and the ffmpeg program. Built once at start-up; it never changes afterwards.
#pragma once

#include <filesystem>

namespace dumvel::handlers::speech {

struct SpeechPaths {
  std::filesystem::path models;
  std::filesystem::path playback;
  std::filesystem::path ffmpeg;
};

}  // namespace dumvel::handlers::speech
