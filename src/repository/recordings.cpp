/*
 * Stores recordings with their speakers and transcript segments, and carries a recording from
 * queued to done. queue sets the options and can wipe the former transcript, append adds replies
 * and moves the progress mark, and finish merges speakers, glues over-split segments, renumbers
 * the speakers and closes the recording. Rows are decoded through Columns, which turns a wrong
 * column type into an error. A segment's words are kept as text in one column and parsed just
 * where they are needed. The remaining functions serve edits by the user, reading and search.
 */
#include "repository/recordings.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace dumvel::repository::recordings {

namespace unicode = util::unicode;
namespace text = transcripts::text;

namespace {

// Every select of a recording or a segment reads these columns in this order.
#define DUMVEL_RECORDING_COLUMNS                                                                             \
  "id, case_id, name, path, duration_ms, recorded_at, added_at, status, mode, speakers_hint, dictionary, " \
  "progress_ms, error, finished_at, source"
// The order is the one map_raw_segment passes to Columns::read; words, the seventh, goes to the
// raw text and not into the segment.
#define DUMVEL_SEGMENT_COLUMNS "id, speaker_id, start_ms, end_ms, text, edited, words, important, note"

constexpr const char* kRecordingById = "SELECT " DUMVEL_RECORDING_COLUMNS " FROM recordings WHERE id = ?1";
constexpr const char* kRecordingBySource = "SELECT " DUMVEL_RECORDING_COLUMNS " FROM recordings WHERE source = ?1";
constexpr const char* kRecordingsOfCase =
    "SELECT " DUMVEL_RECORDING_COLUMNS " FROM recordings WHERE case_id = ?1 ORDER BY id";
// glue depends on this order: it compares a segment with the one before it in time, and id settles
// equal starts.
constexpr const char* kSegmentsOfRecording =
    "SELECT " DUMVEL_SEGMENT_COLUMNS " FROM transcript_segments WHERE recording_id = ?1 ORDER BY start_ms, id";
constexpr const char* kSegmentById = "SELECT " DUMVEL_SEGMENT_COLUMNS " FROM transcript_segments WHERE id = ?1";

#undef DUMVEL_RECORDING_COLUMNS
#undef DUMVEL_SEGMENT_COLUMNS

// Reads columns by position, strictly: the first column of the wrong type is remembered
// and answered by finish(), as the driver's type error.
class Columns {
 public:
  explicit Columns(const db::Statement& row) : row_(row) {}

  // A mismatch gives 0 instead of stopping, so a mapper can read its whole row and ask once,
  // through finish.
  std::int64_t integer(int col) { return expect(col, SQLITE_INTEGER) ? row_.int64(col) : 0; }
  bool boolean(int col) { return integer(col) != 0; }
  std::string text(int col) { return expect(col, SQLITE_TEXT) ? row_.text(col) : std::string(); }
  // NULL is accepted here alone; any other type that isn't an integer is still an error.
  std::optional<std::int64_t> optional_integer(int col) {
    if (row_.is_null(col)) return std::nullopt;
    return integer(col);
  }

  // Each field from the next column, in order: the first column's type error stays the one
  // finish() answers.
  template <class... Fields>
  void read(Fields&... fields) {
    // The comma fold runs left to right, so the order of the arguments is the order of the
    // columns.
    int col = 0;
    (read_one(fields, col++), ...);
  }

  template <class T>
  std::expected<T, DbError> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  // The field's type picks the overload and with it the expected column type. The parameters are
  // non-const references, so a field of another type fails to compile instead of being converted.
  void read_one(std::int64_t& field, int col) { field = integer(col); }
  void read_one(bool& field, int col) { field = boolean(col); }
  void read_one(std::string& field, int col) { field = text(col); }
  void read_one(std::optional<std::int64_t>& field, int col) { field = optional_integer(col); }

  // Checks the type before the value is fetched, as SQLite leaves the type undefined once a value
  // has been converted. A NULL in duration_ms of a recording, for example, gives "Invalid column
  // type Null at index: 4, name: duration_ms".
  bool expect(int col, int type) {
    const int found = sqlite3_column_type(row_.raw(), col);
    if (found == type) return true;
    if (!error_) {
      // Indexed by SQLite's type codes, which run from 1 (integer) to 5 (null); slot 0 is filler.
      static constexpr const char* kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
      // SQLite may return a null name when memory runs out, hence the check below.
      const char* name = sqlite3_column_name(row_.raw(), col);
      error_ = DbError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}", kNames[found], col,
                                           name != nullptr ? name : ""));
    }
    return false;
  }

  // Held by reference, so a Columns lives no longer than the mapping of one row.
  const db::Statement& row_;
  std::optional<DbError> error_;
};

// Drops the count of changed rows. A statement that matched nothing is therefore a success, which
// is why remove, set_status, set_voice and rename_speaker accept an unknown id without an error.
std::expected<void, DbError> done(const std::expected<std::int64_t, DbError>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::int64_t first_int(const db::Statement& s) { return s.int64(0); }

std::expected<bool, DbError> exists(db::Connection& conn, const char* sql, std::int64_t id) {
  return db::query_row(conn, sql, [](const db::Statement& s) { return s.int64(0) != 0; }, id);
}

std::expected<bool, DbError> speaker_exists(db::Connection& conn, std::int64_t speaker_id) {
  return exists(conn, "SELECT EXISTS(SELECT 1 FROM recording_speakers WHERE id = ?1)", speaker_id);
}

// Looks at the last character after trailing space, so a full stop followed by a closing quote
// doesn't count as an end. The ellipsis is several bytes in UTF-8 and is compared as a string.
bool ends_sentence(std::string_view text) {
  const std::string_view t = unicode::trim_end(text);
  return t.ends_with('.') || t.ends_with('!') || t.ends_with('?') || t.ends_with("…");
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// A segment's stored words and text after the glue pass.
std::expected<void, DbError> store_glued(db::Connection& conn, const TranscriptSegment& s) {
  // Writes just the columns a glue changes; the start, speaker and marks of the first segment stay
  // as stored.
  return done(db::execute(conn, "UPDATE transcript_segments SET end_ms = ?2, text = ?3, words = ?4, edited = ?5 WHERE id = ?1",
                          s.id, s.end_ms, s.text, text::words_json(s.words), s.edited));
}

// Whether s continues c. The pause may be up to 1499 ms: with c ending at 10000, a start at 11499
// glues and one at 11500 doesn't, while an overlap gives a negative pause and passes. Two segments
// without a speaker count as the same speaker. A segment marked important keeps its own row, on
// either side.
bool glues(const TranscriptSegment& c, const TranscriptSegment& s) {
  return s.speaker_id == c.speaker_id && s.start_ms - c.end_ms <= 1499 && !ends_sentence(c.text) && !c.important &&
         !s.important;
}

// A segment with its words still in their stored text: most segments glue with nothing,
// and parsing every segment's words was most of the time of finishing a recording.
using RawSegment = std::pair<TranscriptSegment, std::string>;

// Stored words that don't parse count as an empty list, not as an error.
std::vector<text::Word> words_of(std::string_view json) {
  return text::parse_words(json).value_or(std::vector<text::Word>{});
}

// Joins the runs of over-split segments, in start order, into their first segment.
std::expected<void, DbError> glue(db::Connection& conn, std::vector<RawSegment> all) {
  // Points into `all`, as current_words does, so the vector must not be resized during the loop.
  TranscriptSegment* current = nullptr;
  std::string_view current_words;
  bool changed = false;
  for (auto& [s, words] : all) {
    if (current != nullptr && glues(*current, s)) {
      // The first segment's words are parsed when its first follower joins; later ones append to
      // the list already built.
      if (!changed) current->words = words_of(current_words);
      auto more = words_of(words);
      current->words.insert(current->words.end(), std::make_move_iterator(more.begin()),
                            std::make_move_iterator(more.end()));
      current->end_ms = s.end_ms;
      current->edited = current->edited || s.edited;
      // Rebuilt at once, because glues looks at the joined text to decide whether the next segment
      // still belongs.
      current->text = text::join(current->words);
      changed = true;
      if (auto gone = db::execute(conn, "DELETE FROM transcript_segments WHERE id = ?1", s.id); !gone)
        return std::unexpected(gone.error());
      // current stays on the first segment of the run, and the row just deleted is not considered
      // again.
      continue;
    }
    // The run has ended. A segment that nothing joined is left as it is and costs no write.
    if (changed) {
      if (auto stored = store_glued(conn, *current); !stored) return stored;
    }
    current = &s;
    current_words = words;
    changed = false;
  }
  // The last run has no segment after it to trigger the write in the loop.
  if (changed) return store_glued(conn, *current);
  return {};
}

// Leaves the words unparsed, which lets finish, the full transcript and the one without words
// share the same type checks.
std::expected<RawSegment, DbError> map_raw_segment(const db::Statement& row) {
  Columns c(row);
  RawSegment raw;
  auto& s = raw.first;
  c.read(s.id, s.speaker_id, s.start_ms, s.end_ms, s.text, s.edited, raw.second, s.important, s.note);
  return c.finish(std::move(raw));
}

}  // namespace

// The fields must follow the column list of the selects exactly. Neighbours of the same type, such
// as name and path, would swap without an error.
std::expected<Recording, DbError> map(const db::Statement& row) {
  Columns c(row);
  Recording r;
  c.read(r.id, r.case_id, r.name, r.path, r.duration_ms, r.recorded_at, r.added_at, r.status, r.mode, r.speakers_hint,
         r.dictionary, r.progress_ms, r.error, r.finished_at, r.source);
  return c.finish(std::move(r));
}

std::expected<TranscriptSegment, DbError> map_segment(const db::Statement& row) {
  auto raw = map_raw_segment(row);
  if (!raw) return std::unexpected(raw.error());
  raw->first.words = words_of(raw->second);
  return std::move(raw->first);
}

std::expected<Recording, DbError> get(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, kRecordingById, map, id);
}

// Unlike get, answers an unknown id with an empty optional and leaves errors to the database.
std::expected<std::optional<Recording>, DbError> find(db::Connection& conn, std::int64_t id) {
  return db::query_optional(conn, kRecordingById, map, id);
}

std::expected<std::optional<Recording>, DbError> find_by_source(db::Connection& conn, std::string_view source) {
  // An empty source counts as not found without a query, so rows that store an empty one can't be
  // matched by it.
  if (source.empty()) return std::optional<Recording>();
  return db::query_optional(conn, kRecordingBySource, map, source);
}

std::expected<std::vector<Recording>, DbError> list_for_case(db::Connection& conn, std::int64_t case_id) {
  return db::query_all(conn, kRecordingsOfCase, map, case_id);
}

// Covers the recordings queue has set and those a caller has marked 'running' through set_status;
// ascending id puts the earliest added first.
std::expected<std::vector<std::int64_t>, DbError> unfinished(db::Connection& conn) {
  return db::query_all(conn, "SELECT id FROM recordings WHERE status IN ('queued', 'running') ORDER BY id", first_int);
}

std::expected<bool, DbError> is_registered_path(db::Connection& conn, std::string_view path) {
  return db::query_row(conn, "SELECT EXISTS(SELECT 1 FROM recordings WHERE path = ?1)",
                       [](const db::Statement& s) { return s.int64(0) != 0; }, path);
}

namespace {

template <class MapSegment>
std::expected<Transcript, DbError> read_transcript(db::Connection& conn, std::int64_t id, MapSegment map_one) {
  // Read first because an unknown id is an error here, whereas the two lists below would just come
  // back empty.
  auto recording = get(conn, id);
  if (!recording) return std::unexpected(recording.error());
  auto people = speakers(conn, id);
  if (!people) return std::unexpected(people.error());
  auto parts = db::query_all(conn, kSegmentsOfRecording, map_one, id);
  if (!parts) return std::unexpected(parts.error());
  return Transcript{std::move(*recording), std::move(*people), std::move(*parts)};
}

// The segment with its word list left empty; the column is still read, so a row fails as
// it fails with its words parsed.
std::expected<TranscriptSegment, DbError> map_segment_without_words(const db::Statement& row) {
  auto raw = map_raw_segment(row);
  if (!raw) return std::unexpected(raw.error());
  return std::move(raw->first);
}

}  // namespace

std::expected<Transcript, DbError> transcript(db::Connection& conn, std::int64_t id) {
  return read_transcript(conn, id, map_segment);
}

std::expected<Transcript, DbError> transcript_without_words(db::Connection& conn, std::int64_t id) {
  return read_transcript(conn, id, map_segment_without_words);
}

std::expected<std::vector<Speaker>, DbError> speakers(db::Connection& conn, std::int64_t id) {
  return db::query_all(
      conn, "SELECT id, label, name FROM recording_speakers WHERE recording_id = ?1 ORDER BY label, id",
      [](const db::Statement& row) {
        Columns c(row);
        Speaker s;
        c.read(s.id, s.label, s.name);
        return c.finish(std::move(s));
      },
      id);
}

std::expected<std::vector<TranscriptSegment>, DbError> segments(db::Connection& conn, std::int64_t id) {
  return db::query_all(conn, kSegmentsOfRecording, map_segment, id);
}

std::expected<TranscriptSegment, DbError> segment(db::Connection& conn, std::int64_t segment_id) {
  return db::query_row(conn, kSegmentById, map_segment, segment_id);
}

// Gives the voices of speakers that have a stored embedding. finish clears the embeddings of the
// speakers it keeps, so a finished recording yields none unless set_voice stores one again.
std::expected<std::vector<std::pair<std::int64_t, Voice>>, DbError> voices(db::Connection& conn, std::int64_t id) {
  using Row = std::pair<std::int64_t, std::optional<Voice>>;
  auto rows = db::query_all(
      conn, "SELECT id, embedding FROM recording_speakers WHERE recording_id = ?1 AND embedding IS NOT NULL ORDER BY id",
      [](const db::Statement& row) -> std::expected<Row, DbError> {
        if (sqlite3_column_type(row.raw(), 1) != SQLITE_BLOB) {
          Columns c(row);
          (void)c.text(1);  // not a blob: the driver's type error
          return c.finish(Row{});
        }
        return Row{row.int64(0), transcripts::cluster::voice_from_bytes(row.blob(1))};
      },
      id);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::int64_t, Voice>> out;
  for (auto& [speaker, voice] : *rows) {
    // An embedding that can't be turned back into a voice is left out, as if the speaker had none.
    if (voice) out.emplace_back(speaker, std::move(*voice));
  }
  return out;
}

// Adds up segment lengths per speaker: 0–1000 and 1500–1800 give 1300. A speaker without segments
// is absent from the map, not present with 0.
std::expected<std::map<std::int64_t, std::uint64_t>, DbError> speech_by_speaker(db::Connection& conn,
                                                                                std::int64_t id) {
  auto rows = db::query_all(
      conn,
      "SELECT speaker_id, SUM(end_ms - start_ms) FROM transcript_segments "
      "WHERE recording_id = ?1 AND speaker_id IS NOT NULL GROUP BY speaker_id",
      [](const db::Statement& s) { return std::pair{s.int64(0), s.int64(1)}; }, id);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::int64_t, std::uint64_t> out;
  // A negative sum is set to 0 before the cast, since as an unsigned number it would turn into a
  // huge one.
  for (const auto& [speaker, ms] : *rows) out[speaker] = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  return out;
}

std::expected<Recording, DbError> create(db::Connection& conn, std::int64_t case_id, std::string_view name,
                                         std::string_view path, std::int64_t duration_ms,
                                         std::string_view recorded_at, std::string_view added_at) {
  // Status, mode and the other columns not named here take the table's defaults. get then reads
  // them strictly, so those defaults must have the types map expects.
  auto inserted = db::execute(
      conn, "INSERT INTO recordings (case_id, name, path, duration_ms, recorded_at, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      case_id, trimmed(name), path, duration_ms, recorded_at, added_at);
  if (!inserted) return std::unexpected(inserted.error());
  return get(conn, conn.last_insert_rowid());
}

std::expected<Recording, DbError> update(db::Connection& conn, std::int64_t id, std::string_view name,
                                         std::string_view recorded_at) {
  if (auto changed = db::execute(conn, "UPDATE recordings SET name = ?2, recorded_at = ?3 WHERE id = ?1", id,
                                 trimmed(name), recorded_at);
      !changed)
    return std::unexpected(changed.error());
  return get(conn, id);
}

std::expected<void, DbError> remove(db::Connection& conn, std::int64_t id) {
  return done(db::execute(conn, "DELETE FROM recordings WHERE id = ?1", id));
}

// Stores the status as given, without checking it, and replaces the error text too, so an empty
// error clears an earlier one.
std::expected<void, DbError> set_status(db::Connection& conn, std::int64_t id, std::string_view status,
                                        std::string_view error) {
  return done(db::execute(conn, "UPDATE recordings SET status = ?2, error = ?3 WHERE id = ?1", id, status, error));
}

std::expected<Recording, DbError> set_source(db::Connection& conn, std::int64_t id, std::string_view source) {
  if (auto changed = db::execute(conn, "UPDATE recordings SET source = ?2 WHERE id = ?1", id, source); !changed)
    return std::unexpected(changed.error());
  return get(conn, id);
}

// Sets the options and puts the recording in the queue. With fresh, the transcript, speakers and
// progress are wiped first; without it they stay, and append adds to what is there.
std::expected<Recording, DbError> queue(db::Connection& conn, std::int64_t id, std::string_view mode,
                                        std::int64_t speakers_hint, std::string_view dictionary, bool fresh) {
  if (fresh) {
    // Segments go before speakers, so that no segment is left pointing at a deleted speaker
    // between the statements.
    for (const char* sql : {"DELETE FROM transcript_segments WHERE recording_id = ?1",
                            "DELETE FROM recording_speakers WHERE recording_id = ?1",
                            "UPDATE recordings SET progress_ms = 0, finished_at = '' WHERE id = ?1"}) {
      if (auto changed = db::execute(conn, sql, id); !changed) return std::unexpected(changed.error());
    }
  }
  // Whatever isn't exactly "fast", an empty mode included, is stored as "accurate".
  const std::string_view stored_mode = mode == "fast" ? "fast" : "accurate";
  // A hint of -3 is stored as 0 and one of 50 as 20.
  const std::int64_t hint = std::clamp<std::int64_t>(speakers_hint, 0, 20);
  if (auto changed = db::execute(conn,
                                 "UPDATE recordings SET status = 'queued', error = '', mode = ?2, speakers_hint = ?3, "
                                 "dictionary = ?4 WHERE id = ?1",
                                 id, stored_mode, hint, trimmed(dictionary));
      !changed)
    return std::unexpected(changed.error());
  return get(conn, id);
}

// Answers the new speaker's row id, not the label. The label is one above the highest in the
// recording: 1 for the first speaker, 5 after labels 1, 2 and 4. Gaps stay until finish renumbers.
std::expected<std::int64_t, DbError> add_speaker(db::Connection& conn, std::int64_t id,
                                                 const std::optional<Voice>& voice) {
  auto label = db::query_row(conn, "SELECT COALESCE(MAX(label), 0) + 1 FROM recording_speakers WHERE recording_id = ?1",
                             first_int, id);
  if (!label) return std::unexpected(label.error());
  std::optional<std::vector<std::uint8_t>> bytes;
  // Without a voice the embedding is NULL, and voices passes over the speaker.
  if (voice) bytes = voice_bytes(*voice);
  if (auto inserted = db::execute(conn, "INSERT INTO recording_speakers (recording_id, label, embedding) VALUES (?1, ?2, ?3)",
                                  id, *label, bytes);
      !inserted)
    return std::unexpected(inserted.error());
  return conn.last_insert_rowid();
}

std::expected<void, DbError> set_voice(db::Connection& conn, std::int64_t speaker_id, const Voice& voice) {
  return done(db::execute(conn, "UPDATE recording_speakers SET embedding = ?2 WHERE id = ?1", speaker_id,
                          voice_bytes(voice)));
}


std::expected<void, DbError> append(db::Connection& conn, std::int64_t id, std::span<const Reply> replies,
                                    std::uint32_t progress_ms) {
  // Keeps the answer per speaker, so a speaker with many replies in one call is looked up once.
  std::map<std::int64_t, bool> known;  // speaker id -> still exists
  for (const Reply& reply : replies) {
    std::optional<std::int64_t> speaker = reply.speaker;
    if (speaker) {
      // fresh is true just for the first reply of a speaker; the false put in is then replaced by
      // the real answer.
      auto [at, fresh] = known.try_emplace(*speaker, false);
      if (fresh) {
        auto there = speaker_exists(conn, *speaker);
        if (!there) return std::unexpected(there.error());
        at->second = *there;
      }
      // The speaker may have been merged away since the reply was made. The reply is kept, without
      // a speaker.
      if (!at->second) speaker.reset();
    }
    // The segment spans from the start of the first word to the end of the last. A reply without
    // words is still stored, as 0 to 0.
    const std::int64_t start = reply.words.empty() ? 0 : reply.words.front().start;
    const std::int64_t end = reply.words.empty() ? 0 : reply.words.back().end;
    if (auto inserted = db::execute(conn,
                                    "INSERT INTO transcript_segments (recording_id, speaker_id, start_ms, end_ms, text, "
                                    "words) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                    id, speaker, start, end, text::join(reply.words), text::words_json(reply.words));
        !inserted)
      return std::unexpected(inserted.error());
  }
  // The mark is an absolute position, not an increment. It is written last, so a failed insert
  // leaves it where it was.
  return done(db::execute(conn, "UPDATE recordings SET progress_ms = ?2 WHERE id = ?1", id, std::int64_t{progress_ms}));
}

std::expected<void, DbError> merge_speakers(db::Connection& conn, std::int64_t from, std::int64_t into) {
  // Without this the steps below would move the segments onto the same speaker and then delete
  // that speaker.
  if (from == into) return {};
  // Yields 1 for one recording, 0 for two, and NULL when either speaker is missing; the last two
  // are refused alike.
  auto same = db::query_row(conn,
                            "SELECT (SELECT recording_id FROM recording_speakers WHERE id = ?1) = "
                            "(SELECT recording_id FROM recording_speakers WHERE id = ?2)",
                            [](const db::Statement& s) { return s.optional_int64(0); }, from, into);
  if (!same) return std::unexpected(same.error());
  if (same->value_or(0) != 1) return std::unexpected(DbError::message(kSpeakersOfTwoRecordings));
  // The segments move before the speaker goes, so none refers to a row that no longer exists.
  if (auto moved = db::execute(conn, "UPDATE transcript_segments SET speaker_id = ?2 WHERE speaker_id = ?1", from, into);
      !moved)
    return std::unexpected(moved.error());
  return done(db::execute(conn, "DELETE FROM recording_speakers WHERE id = ?1", from));
}

// Closes a recording once its replies are stored. Merging comes before gluing, as glues compares
// speaker ids and two speakers found to be one could not be joined otherwise. Labels come after
// both, when it is settled who still speaks.
std::expected<void, DbError> finish(db::Connection& conn, std::int64_t id,
                                    std::span<const std::pair<std::int64_t, std::int64_t>> merges,
                                    std::string_view finished_at) {
  for (const auto& [from, into] : merges) {
    // The user may have merged a speaker away while the last window was recognised.
    auto from_there = speaker_exists(conn, from);
    if (!from_there) return std::unexpected(from_there.error());
    auto into_there = speaker_exists(conn, into);
    if (!into_there) return std::unexpected(into_there.error());
    // Pairs run in order, so one that names a speaker already merged away is passed over: after
    // {2, 1}, the pair {3, 2} leaves speaker 3 as it is.
    if (!*from_there || !*into_there) continue;
    if (auto merged = merge_speakers(conn, from, into); !merged) return merged;
  }

  auto all = db::query_all(conn, kSegmentsOfRecording, map_raw_segment, id);
  if (!all) return std::unexpected(all.error());
  if (auto glued = glue(conn, std::move(*all)); !glued) return glued;

  // The speakers in the order of their first words. If speaker 7 starts at 0 and speaker 3 at
  // 4000, they get labels 1 and 2 below.
  auto order = db::query_all(conn,
                             "SELECT speaker_id FROM transcript_segments WHERE recording_id = ?1 AND speaker_id IS NOT NULL "
                             "GROUP BY speaker_id ORDER BY MIN(start_ms)",
                             first_int, id);
  if (!order) return std::unexpected(order.error());
  // Removes speakers left without a segment. The IS NOT NULL in the subquery is needed: with a
  // NULL in the list, NOT IN is not true for a missing id, and nothing would be deleted.
  if (auto dropped = db::execute(conn,
                                 "DELETE FROM recording_speakers WHERE recording_id = ?1 AND id NOT IN "
                                 "(SELECT speaker_id FROM transcript_segments WHERE recording_id = ?1 AND speaker_id IS NOT NULL)",
                                 id);
      !dropped)
    return std::unexpected(dropped.error());
  // Labels become 1, 2, 3 without gaps. The embedding is cleared in the same statement, while a
  // name given by the user stays.
  for (std::size_t i = 0; i < order->size(); ++i) {
    if (auto labelled = db::execute(conn, "UPDATE recording_speakers SET label = ?2, embedding = NULL WHERE id = ?1",
                                    (*order)[i], static_cast<std::int64_t>(i + 1));
        !labelled)
      return std::unexpected(labelled.error());
  }
  // The progress is set to the full duration, wherever the last append left it.
  return done(db::execute(conn,
                          "UPDATE recordings SET status = 'done', error = '', progress_ms = duration_ms, finished_at = ?2 "
                          "WHERE id = ?1",
                          id, finished_at));
}

// Stores new wording for a segment. Its start and end don't change, and edited is set even when
// the text is the same as before.
std::expected<TranscriptSegment, DbError> edit_segment(db::Connection& conn, std::int64_t segment_id,
                                                       std::string_view new_text) {
  // The old words and bounds are what realign works from, and an unknown id fails here, before
  // anything is written.
  auto old = segment(conn, segment_id);
  if (!old) return std::unexpected(old.error());
  const auto words = text::realign(old->words, static_cast<std::uint32_t>(old->start_ms),
                                   static_cast<std::uint32_t>(old->end_ms), new_text);
  // The text is joined from the realigned words instead of taken from new_text, so the two columns
  // agree.
  if (auto changed = db::execute(conn, "UPDATE transcript_segments SET text = ?2, words = ?3, edited = 1 WHERE id = ?1",
                                 segment_id, text::join(words), text::words_json(words));
      !changed)
    return std::unexpected(changed.error());
  return segment(conn, segment_id);
}

// Replaces both marks together, so a caller changing one must pass the other's present value; an
// empty note clears it. An important segment is also kept apart by glues.
std::expected<TranscriptSegment, DbError> mark_segment(db::Connection& conn, std::int64_t segment_id, bool important,
                                                       std::string_view note) {
  if (auto changed = db::execute(conn, "UPDATE transcript_segments SET important = ?2, note = ?3 WHERE id = ?1",
                                 segment_id, important, trimmed(note));
      !changed)
    return std::unexpected(changed.error());
  return segment(conn, segment_id);
}

std::expected<TranscriptSegment, DbError> set_segment_speaker(db::Connection& conn, std::int64_t segment_id,
                                                              std::optional<std::int64_t> speaker_id) {
  if (speaker_id) {
    // True just when both rows exist and share a recording. An unknown speaker or segment thus
    // gets the same message as a speaker of another recording.
    auto same = db::query_row(conn,
                              "SELECT EXISTS(SELECT 1 FROM recording_speakers sp JOIN transcript_segments s "
                              "ON s.recording_id = sp.recording_id WHERE sp.id = ?1 AND s.id = ?2)",
                              [](const db::Statement& s) { return s.int64(0) != 0; }, *speaker_id, segment_id);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(DbError::message(kOtherRecordingSpeaker));
  }
  // No speaker is stored as NULL and skips the check above; an unknown segment then shows up in
  // the read below.
  if (auto changed = db::execute(conn, "UPDATE transcript_segments SET speaker_id = ?2 WHERE id = ?1", segment_id,
                                 speaker_id);
      !changed)
    return std::unexpected(changed.error());
  return segment(conn, segment_id);
}

std::expected<void, DbError> rename_speaker(db::Connection& conn, std::int64_t speaker_id, std::string_view name) {
  return done(db::execute(conn, "UPDATE recording_speakers SET name = ?2 WHERE id = ?1", speaker_id, trimmed(name)));
}

// Finds a case's segments that match the query, recording by recording and in time order within
// one. Matching is done here and not in SQL, so the rows are stepped through until the limit is
// reached or they run out.
std::expected<std::vector<TranscriptHit>, DbError> search(db::Connection& conn, std::int64_t case_id,
                                                          std::string_view query, std::size_t limit) {
  const std::vector<std::string> wanted = text::query_keys(query);
  std::vector<TranscriptHit> hits;
  // A query that gives no keys finds nothing, rather than matching the whole case.
  if (wanted.empty() || limit == 0) return hits;
  auto stmt = conn.prepare(
      "SELECT r.id, r.name, s.id, s.start_ms, s.text FROM transcript_segments s "
      "JOIN recordings r ON r.id = s.recording_id WHERE r.case_id = ?1 ORDER BY r.id, s.start_ms");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(case_id);
  while (hits.size() < limit) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The text is matched in place; only a hit copies its columns.
    const auto* stored = reinterpret_cast<const char*>(sqlite3_column_text(stmt->raw(), 4));
    // The length is asked for after the text, so it is the byte count of the UTF-8 form. The view
    // lasts until the next step, and a NULL text becomes an empty one.
    const std::string_view segment_text(stored != nullptr ? stored : "",
                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt->raw(), 4)));
    if (!text::holds_prefixes(segment_text, wanted)) continue;
    Columns c(*stmt);
    // Braced initialisers are evaluated left to right and before finish is entered, so finish sees
    // an error from any of the five columns.
    auto found = c.finish(TranscriptHit{c.integer(0), c.text(1), c.integer(2), c.integer(3), c.text(4)});
    if (!found) return std::unexpected(found.error());
    hits.push_back(std::move(*found));
  }
  return hits;
}

}  // namespace dumvel::repository::recordings
