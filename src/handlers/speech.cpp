#include "handlers/speech.hpp"

#include <sys/stat.h>

#include <ctime>

#include "handlers/db_text.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "speech/text.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::speech {

namespace recordings = repository::recordings;

namespace {

bool blank(const std::string& text) { return util::unicode::trim(text).empty(); }

}  // namespace

std::string file_date(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::tm local{};
  if (::localtime_r(&st.st_mtim.tv_sec, &local) == nullptr) return {};
  char day[16];
  if (std::strftime(day, sizeof day, "%Y-%m-%d", &local) == 0) return {};
  return day;
}

std::string err(const db::DbError& error) { return error.display(); }

std::expected<std::vector<Recording>, std::string> list_recordings(db::Database& db, std::int64_t case_id) {
  return shown(db.read([&](db::Connection& c) { return recordings::list_for_case(c, case_id); }));
}

std::expected<Recording, std::string> update_recording(db::Database& db, std::int64_t id, const std::string& name,
                                                       const std::string& recorded_at) {
  if (blank(name)) return std::unexpected(kNameRequired);
  return shown(db.write([&](db::Connection& c) { return recordings::update(c, id, name, recorded_at); }));
}

std::expected<Transcript, std::string> get_transcript(db::Database& db, std::int64_t id) {
  return shown(db.read([&](db::Connection& c) { return recordings::transcript(c, id); }));
}

std::expected<TranscriptSegment, std::string> update_transcript_segment(db::Database& db, std::int64_t id,
                                                                        const std::string& text) {
  if (blank(text)) return std::unexpected(kEmptyReply);
  return shown(db.write([&](db::Connection& c) { return recordings::edit_segment(c, id, text); }));
}

std::expected<TranscriptSegment, std::string> mark_transcript_segment(db::Database& db, std::int64_t id,
                                                                      bool important, const std::string& note) {
  return shown(db.write([&](db::Connection& c) { return recordings::mark_segment(c, id, important, note); }));
}

std::expected<TranscriptSegment, std::string> set_segment_speaker(db::Database& db, std::int64_t id,
                                                                  std::optional<std::int64_t> speaker_id) {
  return shown(db.write([&](db::Connection& c) { return recordings::set_segment_speaker(c, id, speaker_id); }));
}

std::expected<std::vector<Speaker>, std::string> rename_speaker(db::Database& db, std::int64_t id,
                                                                std::int64_t recording_id, const std::string& name) {
  return shown(db.write([&](db::Connection& c) -> std::expected<std::vector<Speaker>, db::DbError> {
    if (auto renamed = recordings::rename_speaker(c, id, name); !renamed) return std::unexpected(renamed.error());
    return recordings::speakers(c, recording_id);
  }));
}

std::expected<Transcript, std::string> merge_speakers(db::Database& db, std::int64_t from, std::int64_t into,
                                                      std::int64_t recording_id) {
  return shown(db.write([&](db::Connection& c) -> std::expected<Transcript, db::DbError> {
    if (auto merged = recordings::merge_speakers(c, from, into); !merged) return std::unexpected(merged.error());
    return recordings::transcript(c, recording_id);
  }));
}

std::expected<std::vector<TranscriptHit>, std::string> search_transcripts(db::Database& db, std::int64_t case_id,
                                                                          const std::string& query) {
  return shown(db.read([&](db::Connection& c) { return recordings::search(c, case_id, query, kSearchLimit); }));
}

std::expected<std::vector<std::string>, std::string> case_dictionary(db::Database& db, std::int64_t case_id) {
  auto the_case = shown(db.read([&](db::Connection& c) { return repository::cases::get(c, case_id); }));
  if (!the_case) return std::unexpected(the_case.error());
  const std::vector<std::string> fields = {
      the_case->client,      the_case->opponent.value_or(""), the_case->opponent_lawyer.value_or(""),
      the_case->judge,       the_case->court,                 the_case->lower_judge,
      the_case->lower_court, the_case->title};
  return dumvel::speech::text::dictionary_words(fields);
}

}  // namespace dumvel::handlers::speech
