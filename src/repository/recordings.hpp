// Recordings of a case, the speakers found in each and the transcript segments with their
// word timings. The audio file itself stays where it lies; a row keeps only its path.
//
// Every function runs inside one Database::read or Database::write, whose savepoint undoes
// a failed operation whole.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"
#include "transcripts/cluster.hpp"
#include "transcripts/text.hpp"

namespace dumvel::repository::recordings {

using db::DbError;
using db::models::Recording;
using db::models::Speaker;
using db::models::Transcript;
using db::models::TranscriptHit;
using db::models::TranscriptSegment;
using transcripts::cluster::Voice;
using transcripts::text::Reply;

inline constexpr const char* kOtherRecordingSpeaker = "говорящий из другой записи";
inline constexpr const char* kSpeakersOfTwoRecordings = "говорящие из разных записей";

// Row readers over the fixed column lists; no default is substituted except an unreadable
// words text, which reads as no words.
std::expected<Recording, DbError> map(const db::Statement& row);
std::expected<TranscriptSegment, DbError> map_segment(const db::Statement& row);

// Reading.
std::expected<Recording, DbError> get(db::Connection& conn, std::int64_t id);
std::expected<std::optional<Recording>, DbError> find(db::Connection& conn, std::int64_t id);
// None at once for an empty source.
std::expected<std::optional<Recording>, DbError> find_by_source(db::Connection& conn, std::string_view source);
std::expected<std::vector<Recording>, DbError> list_for_case(db::Connection& conn, std::int64_t case_id);
// Ids of the recordings left "queued" or "running".
std::expected<std::vector<std::int64_t>, DbError> unfinished(db::Connection& conn);
// Exact, case-sensitive.
std::expected<bool, DbError> is_registered_path(db::Connection& conn, std::string_view path);
std::expected<Transcript, DbError> transcript(db::Connection& conn, std::int64_t id);
// The same read with every segment's word list left empty and unparsed, for the exports,
// which write no words: parsing them was a sixth of a Word export's time.
std::expected<Transcript, DbError> transcript_without_words(db::Connection& conn, std::int64_t id);
std::expected<std::vector<Speaker>, DbError> speakers(db::Connection& conn, std::int64_t id);
std::expected<std::vector<TranscriptSegment>, DbError> segments(db::Connection& conn, std::int64_t id);
std::expected<TranscriptSegment, DbError> segment(db::Connection& conn, std::int64_t segment_id);
// (speaker id, voice) of the speakers holding a stored voice of at least two floats.
std::expected<std::vector<std::pair<std::int64_t, Voice>>, DbError> voices(db::Connection& conn, std::int64_t id);
// Speaker id to ms of speech; a negative sum counts as 0.
std::expected<std::map<std::int64_t, std::uint64_t>, DbError> speech_by_speaker(db::Connection& conn,
                                                                                std::int64_t id);

// Writing. An id that does not exist changes nothing; a re-read then fails with "no rows".
std::expected<Recording, DbError> create(db::Connection& conn, std::int64_t case_id, std::string_view name,
                                         std::string_view path, std::int64_t duration_ms,
                                         std::string_view recorded_at, std::string_view added_at);
std::expected<Recording, DbError> update(db::Connection& conn, std::int64_t id, std::string_view name,
                                         std::string_view recorded_at);
// The speakers and segments go with it; the audio file is not touched.
std::expected<void, DbError> remove(db::Connection& conn, std::int64_t id);
std::expected<void, DbError> set_status(db::Connection& conn, std::int64_t id, std::string_view status,
                                        std::string_view error);
std::expected<Recording, DbError> set_source(db::Connection& conn, std::int64_t id, std::string_view source);
// Fresh: the old transcript, speakers and progress go first. Mode, hint and dictionary are
// normalised.
std::expected<Recording, DbError> queue(db::Connection& conn, std::int64_t id, std::string_view mode,
                                        std::int64_t speakers_hint, std::string_view dictionary, bool fresh);
// A speaker with the next label; answers its id.
std::expected<std::int64_t, DbError> add_speaker(db::Connection& conn, std::int64_t id,
                                                 const std::optional<Voice>& voice);
std::expected<void, DbError> set_voice(db::Connection& conn, std::int64_t speaker_id, const Voice& voice);
using transcripts::cluster::voice_bytes;  // the stored form of a voice
// One segment per reply, then the progress. A reply whose speaker was deleted meanwhile
// (merged away by the user) is stored without a speaker.
std::expected<void, DbError> append(db::Connection& conn, std::int64_t id, std::span<const Reply> replies,
                                    std::uint32_t progress_ms);
// Moves the segments of `from` to `into` and deletes `from`; "говорящие из разных записей"
// when the two are of different recordings or either is missing.
std::expected<void, DbError> merge_speakers(db::Connection& conn, std::int64_t from, std::int64_t into);
// Applies the merges (skipping a pair whose speaker is gone), glues over-split segments,
// renumbers the speakers by first appearance, drops the speakers without segments, erases
// the voices and marks the recording done.
std::expected<void, DbError> finish(db::Connection& conn, std::int64_t id,
                                    std::span<const std::pair<std::int64_t, std::int64_t>> merges,
                                    std::string_view finished_at);

// Transcript editing.
std::expected<TranscriptSegment, DbError> edit_segment(db::Connection& conn, std::int64_t segment_id,
                                                       std::string_view text);
std::expected<TranscriptSegment, DbError> mark_segment(db::Connection& conn, std::int64_t segment_id, bool important,
                                                       std::string_view note);
std::expected<TranscriptSegment, DbError> set_segment_speaker(db::Connection& conn, std::int64_t segment_id,
                                                              std::optional<std::int64_t> speaker_id);
std::expected<void, DbError> rename_speaker(db::Connection& conn, std::int64_t speaker_id, std::string_view name);

// Segments of the case's transcripts holding every query word as a word prefix (folded),
// by recording id, then start; at most `limit`. A query without words reads nothing.
std::expected<std::vector<TranscriptHit>, DbError> search(db::Connection& conn, std::int64_t case_id,
                                                          std::string_view query, std::size_t limit);

}  // namespace dumvel::repository::recordings
