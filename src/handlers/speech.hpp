// The recording and transcript commands: list, rename and re-date recordings, read and edit
// transcripts (text, mark and note, speaker), rename and merge speakers, search a case's
// transcripts, and the case words the recogniser is taught.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "handlers/speech_paths.hpp"
#include "speech/worker.hpp"

namespace dumvel::handlers::speech {

using db::models::Recording;
using db::models::Speaker;
using db::models::Transcript;
using db::models::TranscriptHit;
using db::models::TranscriptSegment;

inline constexpr const char* kNameRequired = "Укажите название записи";
inline constexpr const char* kEmptyReply = "Реплика не может быть пустой";
inline constexpr const char* kAlreadyRunning = "Запись уже расшифровывается";
inline constexpr const char* kReplacedWhileAdding =
    "Пока добавлялись записи, данные заменили (восстановление копии или загрузка с сервера) — записи не добавлены, "
    "добавьте их ещё раз";
inline constexpr std::size_t kSearchLimit = 200;

// The local date ("%Y-%m-%d") of the file's last modification, links followed; empty when
// the file cannot be read.
std::string file_date(const std::string& path);

// The display text of a storage error, as every rejection from the store is answered.
std::string err(const db::DbError& error);

// The name a recording gets from its path: the file name without its last extension (a
// name whose only dot leads keeps it); the whole path when it has no file name.
std::string recording_name(const std::string& path);

struct AddFailure {
  std::string path;  // exactly as sent
  std::string error;
};
struct AddRecordingsResult {
  std::vector<Recording> added;
  std::vector<AddFailure> failed;
};
void to_json(framework::Json& j, const AddFailure& f);
void to_json(framework::Json& j, const AddRecordingsResult& r);

// Asynchronous: each probe runs on the blocking pool, then one write per file. A failed
// write rejects the call; what earlier files stored stays. A restore or a cloud pull meanwhile
// rejects it with kReplacedWhileAdding and stores no further file: the case id may name
// another case now, and what earlier files stored went with the replaced database.
std::expected<AddRecordingsResult, std::string> add_recordings(framework::App& app, db::Database& db,
                                                               const SpeechPaths& paths, std::int64_t case_id,
                                                               const std::vector<std::string>& files,
                                                               const std::string& today);
std::expected<Recording, std::string> transcribe_recording(db::Database& db, const dumvel::speech::worker::Worker& worker,
                                                           std::int64_t id, const std::string& mode,
                                                           std::int64_t speakers, const std::string& dictionary,
                                                           bool restart);
std::expected<Recording, std::string> cancel_transcription(db::Database& db,
                                                           const dumvel::speech::worker::Worker& worker,
                                                           std::int64_t id);
// The user's audio file is never touched; the playback copy goes with the row.
std::expected<void, std::string> delete_recording(db::Database& db, const dumvel::speech::worker::Worker& worker,
                                                  const SpeechPaths& paths, std::int64_t id);

std::expected<std::vector<Recording>, std::string> list_recordings(db::Database& db, std::int64_t case_id);
std::expected<Recording, std::string> update_recording(db::Database& db, std::int64_t id, const std::string& name,
                                                       const std::string& recorded_at);
std::expected<Transcript, std::string> get_transcript(db::Database& db, std::int64_t id);
std::expected<TranscriptSegment, std::string> update_transcript_segment(db::Database& db, std::int64_t id,
                                                                        const std::string& text);
std::expected<TranscriptSegment, std::string> mark_transcript_segment(db::Database& db, std::int64_t id,
                                                                      bool important, const std::string& note);
std::expected<TranscriptSegment, std::string> set_segment_speaker(db::Database& db, std::int64_t id,
                                                                  std::optional<std::int64_t> speaker_id);
std::expected<std::vector<Speaker>, std::string> rename_speaker(db::Database& db, std::int64_t id,
                                                                std::int64_t recording_id, const std::string& name);
std::expected<Transcript, std::string> merge_speakers(db::Database& db, std::int64_t from, std::int64_t into,
                                                      std::int64_t recording_id);
std::expected<std::vector<TranscriptHit>, std::string> search_transcripts(db::Database& db, std::int64_t case_id,
                                                                          const std::string& query);
std::expected<std::vector<std::string>, std::string> case_dictionary(db::Database& db, std::int64_t case_id);

}  // namespace dumvel::handlers::speech
