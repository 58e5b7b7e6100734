// The duration read from ffmpeg's report on standard error.
#include "fuzz.hpp"
#include "speech/audio.hpp"

std::vector<std::string> fuzz::seeds() {
  return {"Input #0, wav, from 'a.wav':\n  Duration: 00:01:02.50, bitrate: 256 kb/s\n",
          "  Duration: N/A, start: 0.000000, bitrate: N/A\n",
          "Input #0, mp3, from 'b.mp3':\n  Duration: 10:00:00.01, start: 0.025057, bitrate: 128 kb/s\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)dumvel::speech::audio::parse_probe(fuzz::text(data, size));
  return 0;
}
