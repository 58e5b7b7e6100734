#include "handlers/speech_playback.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "handlers/blocking.hpp"
#include "handlers/db_text.hpp"
#include "repository/recordings.hpp"
#include "speech/audio.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::speech {

namespace fs = std::filesystem;
namespace audio = dumvel::speech::audio;

namespace {

// One copy of a recording at a time: a second request waits, then finds the copy.
std::shared_ptr<std::mutex> copy_lock(std::int64_t id) {
  static std::mutex registry;
  static std::map<std::int64_t, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(registry);
  auto& entry = locks[id];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

// The version of the source a copy was made from lives in the copy's modification time:
// its seconds are the source's, its nanoseconds the source's size modulo 10^9. The
// directory holds nothing but the copies, and reading the copy leaves the time alone.
timespec version_of(const struct stat& source) {
  return timespec{source.st_mtim.tv_sec, static_cast<long>(static_cast<std::uint64_t>(source.st_size) % 1000000000u)};
}

bool copy_is_current(const fs::path& copy, const struct stat& source) {
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0) return false;
  const timespec want = version_of(source);
  return st.st_mtim.tv_sec == want.tv_sec && st.st_mtim.tv_nsec == want.tv_nsec;
}

void stamp(const fs::path& copy, const struct stat& source) {
  const timespec times[2] = {{0, UTIME_OMIT}, version_of(source)};
  (void)::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

fs::path playback_copy_path(const SpeechPaths& paths, std::int64_t id) {
  return paths.playback / fmt::format("{}.flac", id);
}

std::expected<fs::path, std::string> playback_path(db::Database& db, const SpeechPaths& paths, std::int64_t id) {
  auto rec = shown(db.read([&](db::Connection& c) { return repository::recordings::get(c, id); }));
  if (!rec) return std::unexpected(rec.error());
  const fs::path source = rec->path;
  struct stat st {};
  // First: a copy is never played for a file that is gone.
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(std::string(audio::kFileGone));
  if (audio::window_plays(source)) return source;

  const fs::path copy = playback_copy_path(paths, id);
  const auto lock = copy_lock(id);
  std::lock_guard held(*lock);
  if (copy_is_current(copy, st)) return copy;
  if (auto made = audio::playback_copy(paths.ffmpeg, source, copy); !made) return std::unexpected(made.error());
  stamp(copy, st);
  return copy;
}

std::expected<std::string, std::string> recording_playback(framework::App& app, std::int64_t id) {
  framework::App* a = &app;
  const auto path = on_blocking_pool(app, [a, id]() -> std::expected<fs::path, std::string> {
    return playback_path(a->state<db::Database>(), a->state<SpeechPaths>(), id);
  });
  if (!path) return std::unexpected(path.error());
  if (auto allowed = app.asset_scope().allow_file(*path); !allowed) return std::unexpected(allowed.error());
  return util::unicode::replace_invalid(path->string());
}

void clear_playback(const SpeechPaths& paths) {
  std::error_code ec;
  for (fs::directory_iterator it(paths.playback, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace dumvel::handlers::speech
