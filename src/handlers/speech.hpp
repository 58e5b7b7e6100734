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

namespace dumvel::handlers::speech {

using db::models::Recording;
using db::models::Speaker;
using db::models::Transcript;
using db::models::TranscriptHit;
using db::models::TranscriptSegment;

inline constexpr const char* kNameRequired = "Укажите название записи";
inline constexpr const char* kEmptyReply = "Реплика не может быть пустой";
inline constexpr std::size_t kSearchLimit = 200;

// The local date ("%Y-%m-%d") of the file's last modification, links followed; empty when
// the file cannot be read.
std::string file_date(const std::string& path);

// The display text of a storage error, as every rejection from the store is answered.
std::string err(const db::DbError& error);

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
