/*
 * Carries out the commands for a case's recordings and their transcripts. Most are one repository
 * call inside a database read or write, with `shown` turning a database error into text. Adding
 * files first probes each one outside the database, then stores it in a write of its own.
 * Starting, cancelling and deleting also involve the speech worker, and there the order of the
 * database step and the worker call matters. The recording's status in the database is what these
 * commands check to see whether work is under way.
 */
#include "handlers/speech.hpp"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "handlers/blocking.hpp"
#include "handlers/db_text.hpp"
#include "handlers/speech_playback.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "speech/audio.hpp"
#include "transcripts/text.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::speech {

namespace recordings = repository::recordings;

namespace {

namespace fs = std::filesystem;

bool blank(const std::string& text) { return util::unicode::trim(text).empty(); }

// The two statuses that count as unfinished work. Starting refuses them and cancelling acts on
// them, so a new unfinished status would have to be added here.
bool in_progress(const Recording& r) { return r.status == "queued" || r.status == "running"; }

}  // namespace

// Drops the folder and the last extension: "/a/talk.part1.mp3" gives "talk.part1", and ".hidden"
// stays whole because its only dot comes first. A path with no usable file name, such as "/a/", is
// returned unchanged.
std::string recording_name(const std::string& path) {
  const fs::path file = fs::path(path).filename();
  const std::string name = file.string();
  if (name.empty() || name == "." || name == "..") return path;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

void to_json(framework::Json& j, const AddFailure& f) { j = framework::Json{{"path", f.path}, {"error", f.error}}; }

// Both lists start as arrays, so an empty one reaches the desktop as [] and not as null.
void to_json(framework::Json& j, const AddRecordingsResult& r) {
  framework::Json added = framework::Json::array();
  for (const auto& rec : r.added) added.push_back(rec);
  framework::Json failed = framework::Json::array();
  for (const auto& f : r.failed) failed.push_back(f);
  j = framework::Json{{"added", std::move(added)}, {"failed", std::move(failed)}};
}

// A file that cannot be probed goes into `failed` and the loop moves on; a database error ends the
// call at once. Each file has its own write, so files stored before such an error are not undone
// here. With three files of which the second cannot be probed, the result has two added and one
// failed.
std::expected<AddRecordingsResult, std::string> add_recordings(framework::App& app, db::Database& db,
                                                               const SpeechPaths& paths, std::int64_t case_id,
                                                               const std::vector<std::string>& files,
                                                               const std::string& today) {
  AddRecordingsResult result;
  // The database the case id was taken from.
  const std::uint64_t generation = db.generation();
  for (const auto& path : files) {
    // A dead share or a device can hang ffmpeg: the probe waits on the blocking pool, killed
    // at its time limit, and the runtime's workers stay free.
    auto probed =
        on_blocking_pool(app, [ffmpeg = paths.ffmpeg, path] { return dumvel::speech::audio::probe(ffmpeg, path); });
    if (!probed) {
      result.failed.push_back({path, probed.error()});
      continue;
    }
    auto stored = shown(db.write([&](db::Connection& c) -> std::expected<Recording, db::DbError> {
      // Probing can take long enough for the database to be replaced, and the case id might then
      // belong to another case. Checking inside the write compares the generation at the moment of
      // storing.
      if (db.generation() != generation) return std::unexpected(db::DbError::message(kReplacedWhileAdding));
      return recordings::create(c, case_id, recording_name(path), path, *probed, file_date(path), today);
    }));
    if (!stored) return std::unexpected(stored.error());
    result.added.push_back(std::move(*stored));
  }
  return result;
}

std::expected<Recording, std::string> transcribe_recording(db::Database& db, const dumvel::speech::worker::Worker& worker,
                                                           std::int64_t id, const std::string& mode,
                                                           std::int64_t speakers, const std::string& dictionary,
                                                           bool restart) {
  auto current = shown(db.read([&](db::Connection& c) { return recordings::get(c, id); }));
  if (!current) return std::unexpected(current.error());
  // Stops a recording that is already waiting or running from being queued a second time.
  if (in_progress(*current)) return std::unexpected(kAlreadyRunning);
  const bool stopped = current->status == "canceled" || current->status == "failed";
  // Work resumes only if it was cancelled or failed after some progress and no restart was asked
  // for. A failed recording with progress_ms 42000 gives fresh = false; one with progress 0, or
  // one with any other status, starts afresh.
  const bool fresh = restart || !(stopped && current->progress_ms > 0);
  auto queued = shown(
      db.write([&](db::Connection& c) { return recordings::queue(c, id, mode, speakers, dictionary, fresh); }));
  if (!queued) return std::unexpected(queued.error());
  worker.enqueue(id);  // after the write, never under the database lock
  return queued;
}

std::expected<Recording, std::string> cancel_transcription(db::Database& db,
                                                           const dumvel::speech::worker::Worker& worker,
                                                           std::int64_t id) {
  // The worker is asked first. If it does not accept the cancel, a row still marked queued or
  // running is set to canceled here, so that it does not stay unfinished.
  if (!worker.cancel(id)) {
    auto current = shown(db.read([&](db::Connection& c) { return recordings::get(c, id); }));
    if (!current) return std::unexpected(current.error());
    if (in_progress(*current)) {
      // Looked at again inside the write: the speech thread may have finished it meanwhile.
      auto written = shown(db.write([&](db::Connection& c) -> std::expected<void, db::DbError> {
        auto row = recordings::get(c, id);
        if (!row) return std::unexpected(row.error());
        // A row that finished in the meantime keeps its status, and this still counts as success.
        if (!in_progress(*row)) return {};
        return recordings::set_status(c, id, "canceled", "");
      }));
      if (!written) return std::unexpected(written.error());
    }
  }
  // Read again, so the caller gets the row as it stands now whichever way the cancel went.
  return shown(db.read([&](db::Connection& c) { return recordings::get(c, id); }));
}

// The worker is told to stop before the row goes, and its answer does not matter. The playback
// copy is removed only after the row has been, so a failed database write leaves the copy in
// place. The recording's own file is not removed by this function.
std::expected<void, std::string> delete_recording(db::Database& db, const dumvel::speech::worker::Worker& worker,
                                                  const SpeechPaths& paths, std::int64_t id) {
  (void)worker.cancel(id);
  auto removed = shown(db.write([&](db::Connection& c) { return recordings::remove(c, id); }));
  if (!removed) return removed;
  std::error_code ignored;
  // There may be no copy at all, and a failure to remove it does not fail the command, as the row
  // is already gone.
  fs::remove(playback_copy_path(paths, id), ignored);
  return {};
}

// The day the file was last modified, in the computer's time zone: 23:30 UTC on 1 March gives 2
// March at UTC+3. Any failure gives an empty string, so adding a recording goes on without a file
// date.
std::string file_date(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm local{};
  if (::localtime_r(&st.st_mtim.tv_sec, &local) == nullptr) return {};
  char day[16];
  // Zero means the text did not fit and the buffer must not be used. A four-digit year needs 10
  // characters and the terminator, well within 16.
  if (std::strftime(day, sizeof day, "%Y-%m-%d", &local) == 0) return {};
  return day;
}

std::string err(const db::DbError& error) { return error.display(); }

std::expected<std::vector<Recording>, std::string> list_recordings(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return recordings::list_for_case(c, case_id); }));
}

// A blank name is refused before the database is touched. The check only looks at a trimmed copy;
// the name is passed on as typed.
std::expected<Recording, std::string> update_recording(db::Database& db, std::int64_t id, const std::string& name,
                                                       const std::string& recorded_at) {
  if (blank(name)) return std::unexpected(kNameRequired);
  return shown(db.write([&](db::Connection& c) { return recordings::update(c, id, name, recorded_at); }));
}

std::expected<Transcript, std::string> get_transcript(db::Database& db, std::int64_t id) {
  return shown(db.read([&](db::Connection& c) { return recordings::transcript(c, id); }));
}

// Text of nothing but spaces is refused, so an edit cannot be used to empty a reply.
std::expected<TranscriptSegment, std::string> update_transcript_segment(db::Database& db, std::int64_t id,
                                                                        const std::string& text) {
  if (blank(text)) return std::unexpected(kEmptyReply);
  return shown(db.write([&](db::Connection& c) { return recordings::edit_segment(c, id, text); }));
}

// Sends the flag and the note together, so changing one means sending the current value of the
// other as well.
std::expected<TranscriptSegment, std::string> mark_transcript_segment(db::Database& db, std::int64_t id,
                                                                      bool important, const std::string& note) {
  return shown(db.write([&](db::Connection& c) { return recordings::mark_segment(c, id, important, note); }));
}

std::expected<TranscriptSegment, std::string> set_segment_speaker(db::Database& db, std::int64_t id,
                                                                  std::optional<std::int64_t> speaker_id) {
  return shown(db.write([&](db::Connection& c) { return recordings::set_segment_speaker(c, id, speaker_id); }));
}

// Renames and then lists within one write, so the list returned already has the new name. The
// speaker is found by id alone; recording_id chooses whose list comes back.
std::expected<std::vector<Speaker>, std::string> rename_speaker(db::Database& db, std::int64_t id,
                                                                std::int64_t recording_id, const std::string& name) {
  return shown(db.write([&](db::Connection& c) -> std::expected<std::vector<Speaker>, db::DbError> {
    if (auto renamed = recordings::rename_speaker(c, id, name); !renamed) return std::unexpected(renamed.error());
    return recordings::speakers(c, recording_id);
  }));
}

// Returns the whole transcript, read in the same write after the merge, so the caller can replace
// what it shows. If the merge fails, nothing is read and its error is returned.
std::expected<Transcript, std::string> merge_speakers(db::Database& db, std::int64_t from, std::int64_t into,
                                                      std::int64_t recording_id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<Transcript, db::DbError> {
    if (auto merged = recordings::merge_speakers(c, from, into); !merged) return std::unexpected(merged.error());
    return recordings::transcript(c, recording_id);
  }));
}

// The number of hits asked for is capped at kSearchLimit, so a common word does not bring back
// everything.
std::expected<std::vector<TranscriptHit>, std::string> search_transcripts(db::Database& db, std::int64_t case_id,
                                                                          const std::string& query) {
  return shown(db.read([&](db::Connection& c) { return recordings::search(c, case_id, query, kSearchLimit); }));
}

// Builds the word list from the names, courts and title held in the case. A missing opponent or
// opposing lawyer is passed as empty text, and a failed case lookup is returned as an error, not
// as an empty list.
std::expected<std::vector<std::string>, std::string> case_dictionary(db::Database& db, std::int64_t case_id) {
  auto the_case = shown(db.read([&](db::Connection& c) { return repository::cases::get(c, case_id); }));
  if (!the_case) return std::unexpected(the_case.error());
  const std::vector<std::string> fields = {
      the_case->client,      the_case->opponent.value_or(""), the_case->opponent_lawyer.value_or(""),
      the_case->judge,       the_case->court,                 the_case->lower_judge,
      the_case->lower_court, the_case->title};
  return dumvel::transcripts::text::dictionary_words(fields);
}

}  // namespace dumvel::handlers::speech
