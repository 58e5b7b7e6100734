// Every audio operation runs ffmpeg as a child process: decoding to 16 kHz mono float
// samples, reading a file's duration, and making a FLAC copy the web view can play.
// ffmpeg gets each file as a descriptor this process opened (platform::ChildFile), so no
// recording's name, which often carries a client's, stands in its arguments. Only an
// absolute path to an existing regular file is opened, and ffmpeg reads it only through its
// file protocol, so a path cannot make it open a URL, a playlist or a FIFO.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "speech/samples.hpp"

namespace dumvel::speech::audio {

inline constexpr const char* kNoAudio = "в файле нет звука или формат не поддерживается";
inline constexpr const char* kNoDuration = "не удалось узнать длительность записи";
inline constexpr const char* kFileGone = "Файл записи не найден — его переместили или удалили";
inline constexpr const char* kCopyFailed = "не удалось подготовить запись к прослушиванию";

// How long a probe may take before ffmpeg is killed (a dead network share, a device); a
// file whose container states no length is read through within the same time.
inline constexpr std::chrono::milliseconds kProbeLimit{30000};

// The resource directory's "ffmpeg" when it has one, else the first executable "ffmpeg"
// on the absolute entries of PATH, else the bare name (which then fails to start).
std::filesystem::path ffmpeg_path(const std::optional<std::filesystem::path>& resource_dir);

// "-ss" text: milliseconds as seconds with exactly three decimals, whatever the locale.
std::string start_seconds(std::uint32_t ms);

// The duration in ms from ffprobe's JSON report of the format's duration and each stream's
// codec type; a report without an audio stream (or no report) is kNoAudio.
std::expected<std::uint32_t, std::string> parse_probe(std::string_view report);

// The last "time=" of ffmpeg's progress report: how far a run through the input reached.
std::expected<std::uint32_t, std::string> parse_progress(std::string_view report);

// One running ffmpeg decode; destroying it kills ffmpeg, then reaps it.
class Decoder final : public pipeline::Samples {
 public:
  static std::expected<Decoder, std::string> open(const std::filesystem::path& ffmpeg,
                                                  const std::filesystem::path& file, std::uint32_t start_ms);
  std::expected<std::size_t, std::string> read_into(std::span<float> into) override;

 private:
  explicit Decoder(platform::ChildProcess child) : child_(std::move(child)) {}
  platform::ChildProcess child_;
  bool ended_ = false;
};

// The pipeline's audio source over ffmpeg.
class Ffmpeg final : public pipeline::Source {
 public:
  explicit Ffmpeg(std::filesystem::path program) : program_(std::move(program)) {}
  std::expected<std::unique_ptr<pipeline::Samples>, std::string> open(const std::filesystem::path& path,
                                                                      std::uint32_t start_ms) const override;
  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path program_;
};

// The file's duration in ms, read by the ffprobe beside `ffmpeg` (ffmpeg's package has both),
// or for a container that states none, by ffmpeg reading the sound through.
std::expected<std::uint32_t, std::string> probe(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);

// True when the web view plays the file itself (by its extension).
bool window_plays(const std::filesystem::path& file);

// A mono FLAC copy of `input` at `destination` (made through "<name>.part.flac" beside it).
// The directory is made private to the user, the copy readable by the user alone.
std::expected<void, std::string> playback_copy(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                               const std::filesystem::path& destination);

}  // namespace dumvel::speech::audio
