// The duration and audio stream read from ffprobe's JSON report.
#include "fuzz.hpp"
#include "speech/audio.hpp"

#include <nlohmann/json.hpp>

std::vector<std::string> fuzz::seeds() {
  return {R"({"programs": [], "streams": [{"codec_type": "audio"}], "format": {"duration": "62.500000"}})",
          R"({"streams": [{"codec_type": "video"}, {"codec_type": "audio"}], "format": {}})",
          R"({"streams": [{"codec_type": "video", "tags": {"codec_type": "audio"}}], "format": {"duration": "1.0"}})",
          "{\n\n}\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace audio = dumvel::speech::audio;
  const auto report = fuzz::text(data, size);
  const auto got = audio::parse_probe(report);
  fuzz::check(got || got.error() == audio::kNoAudio || got.error() == audio::kNoDuration,
              "a duration or one of the probe's two texts");
  // Only what the report says counts, not how it is laid out.
  const auto doc = nlohmann::json::parse(report, nullptr, false);
  if (!doc.is_discarded()) fuzz::check(audio::parse_probe(doc.dump()) == got, "the same answer for the same JSON");
  return 0;
}
