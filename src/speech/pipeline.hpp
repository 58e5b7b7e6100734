// One recording turned into stored transcript segments with speakers, window by window:
// each window is searched for speech, recognised chunk by chunk, corrected with the case
// dictionary, split into speakers, matched to the voices stored so far, and stored with its
// progress before the next one is read. At the end small speakers are absorbed, speakers
// are merged down to the user's count, and the recording is finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "speech/engine.hpp"
#include "speech/samples.hpp"

namespace dumvel::speech::pipeline {

enum class Stage { Listening, Recognizing, Speakers, Finishing };
const char* stage_text(Stage stage);

struct Job {
  std::int64_t recording_id = 0;
  std::filesystem::path path;
  std::optional<std::int64_t> speakers_hint;  // present only when the user gave a count
  std::vector<std::string> dictionary;
  std::uint64_t window_seconds = 600;
  std::uint32_t resume_ms = 0;
};

struct Progress {
  std::uint32_t done_ms = 0;
  Stage stage = Stage::Listening;
};

enum class Outcome { Done, Canceled, Gone };

using ProgressFn = std::function<void(const Progress&)>;

// The samples from a window's start on, which the reader fills in place. A window is tens
// to hundreds of megabytes, and fresh memory costs its first touch (the kernel zeroes every
// page, a large part of a run's own time): the worker keeps one window for recordings
// queued back to back. Huge pages need 512 times fewer faults (only a hint). Left
// uninitialised: every sample is written by the reader before it is used.
class Window {
 public:
  // Empty and sized for `capacity` samples; the memory is kept when the size is the same.
  void reset(std::size_t capacity);
  std::size_t size() const { return size_; }
  bool full() const { return size_ == capacity_; }
  std::span<const float> samples() const { return {data_.get(), size_}; }
  // Free room at the end, at most `max` samples; `grow` counts what was written there.
  std::span<float> room(std::size_t max) { return {data_.get() + size_, std::min(max, capacity_ - size_)}; }
  void grow(std::size_t count) { size_ += count; }
  // The first `count` samples are done: what follows moves to the front.
  void drop_front(std::size_t count);

 private:
  std::unique_ptr<float[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

std::expected<Outcome, std::string> run(db::Database& db, engine::Engine& engine, const Source& source, const Job& job,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress);
// The same in a window the caller keeps between runs.
std::expected<Outcome, std::string> run(db::Database& db, engine::Engine& engine, const Source& source, const Job& job,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress, Window& window);

// The window's rules, apart for tests. Samples are 16 per millisecond.
inline constexpr std::size_t kMaxRead = 960000;     // one minute
inline constexpr std::size_t kTail = 480000;        // the last 30 s stay for the next window
inline constexpr std::size_t kPad = 4000;           // 250 ms around speech
inline constexpr std::size_t kJoinGap = 4800;       // 300 ms between chunks still joins them
inline constexpr std::size_t kMaxChunk = 400000;    // 25 s given to the recogniser at most
inline constexpr std::size_t kPrintSamples = 480000;  // 30 s of a speaker's voice per print

// How many samples from the buffer's start this window processes.
std::size_t cut_of(std::span<const engine::Range> ranges, std::size_t buffer_len, bool end);
// The padded, non-overlapping chunks of the ranges before `cut`.
std::vector<engine::Range> chunks_of(std::span<const engine::Range> ranges, std::size_t cut);
// Ranges longer than a padded chunk may be split into pieces that stay within kMaxChunk.
std::vector<engine::Range> split_long(std::span<const engine::Range> ranges);

}  // namespace dumvel::speech::pipeline
