// A migrated database in a temporary folder with one case, recordings made by SQL, and
// audio of the fake engine's signals written as float WAV files for the real ffmpeg.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"
#include "speech/audio_fixture.hpp"
#include "support/child.hpp"

namespace speech_test {

// Unwraps a database result, turning an error into a runtime_error that carries its display text,
// so a failed step stops the test at once. For a void result the `if constexpr` leaves out the
// return, since there is no value to move.
template <class T>
T ok(std::expected<T, dumvel::db::DbError> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A latch the speech thread waits on (from inside the fake engine) until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Waiting on the condition variable gives up the mutex, which is what lets the test get into
  // wait_entered() and release() while this thread stands here. `released` is not reset, so later
  // calls pass straight through.
  void enter() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Returns after 20 seconds at the latest, entered or not, so a run that does not reach the gate
  // cannot hang the test here.
  void wait_entered() {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// The order of the members matters: the folder must exist before the database is opened in it, and
// the database before add_case() fills `case_id`. Destruction goes the other way, so the folder
// outlives this handle.
struct SpeechDb {
  test_support::TempDir tmp;
  std::shared_ptr<dumvel::db::Database> db =
      dumvel::db::Database::open(tmp.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()).value();
  std::int64_t case_id = add_case();

  std::int64_t add_case() {
    return db
        ->write([&](dumvel::db::Connection& c) -> std::expected<std::int64_t, dumvel::db::DbError> {
          auto done = dumvel::db::execute(c,
                                          "INSERT INTO cases (number, client, type, title, created, judge, court) "
                                          "VALUES ('2-1/2026', 'Иванов Пётр', 'civil', 'О взыскании', '2026-03-01', "
                                          "'Смирнова', 'Мещанский районный суд')");
          if (!done) return std::unexpected(done.error());
          return c.last_insert_rowid();
        })
        .value();
  }

  // Writes the row directly, so a test can start from a state such as "running" with stored
  // progress. It does not tell a worker about the row; the test does that itself.
  std::int64_t add_recording(const std::filesystem::path& path, std::string status = "queued",
                             std::int64_t duration_ms = 0, std::int64_t progress_ms = 0, std::int64_t hint = 0) {
    return db
        ->write([&](dumvel::db::Connection& c) -> std::expected<std::int64_t, dumvel::db::DbError> {
          auto done = dumvel::db::execute(c,
                                          "INSERT INTO recordings (case_id, name, path, duration_ms, status, "
                                          "progress_ms, speakers_hint) VALUES (?1, 'Запись', ?2, ?3, ?4, ?5, ?6)",
                                          case_id, path.string(), duration_ms, status, progress_ms, hint);
          if (!done) return std::unexpected(done.error());
          return c.last_insert_rowid();
        })
        .value();
  }

  dumvel::db::models::Recording recording(std::int64_t id) {
    return db->read([&](dumvel::db::Connection& c) { return dumvel::repository::recordings::get(c, id); }).value();
  }
  std::vector<dumvel::db::models::TranscriptSegment> segments(std::int64_t id) {
    return db->read([&](dumvel::db::Connection& c) { return dumvel::repository::recordings::segments(c, id); })
        .value();
  }
  std::vector<dumvel::db::models::Speaker> speakers(std::int64_t id) {
    return db->read([&](dumvel::db::Connection& c) { return dumvel::repository::recordings::speakers(c, id); })
        .value();
  }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves this function but not
  // the test that called it.
  void remove(std::int64_t id) {
    ASSERT_TRUE(db->write([&](dumvel::db::Connection& c) { return dumvel::repository::recordings::remove(c, id); }));
  }

  // 16 kHz mono float WAV of the samples, decoded back exactly by ffmpeg.
  std::filesystem::path wav(const std::string& name, const std::vector<float>& samples) {
    const auto raw = std::filesystem::path(tmp.path()) / (name + ".raw");
    // Four bytes per float. The stream is a temporary, so the file is flushed and closed at the
    // end of this statement, before ffmpeg reads it. An empty vector gives a raw file of zero
    // bytes.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    const auto out = std::filesystem::path(tmp.path()) / (name + ".wav");
    // Raw input has no header, so format, rate and channel count must be given before `-i` and
    // must match the samples written above.
    make({"-f", "f32le", "-ar", "16000", "-ac", "1", "-i", raw.string(), "-c:a", "pcm_f32le", out.string()});
    return out;
  }
};

}  // namespace speech_test
