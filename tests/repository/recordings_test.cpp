/*
 * Checks how recordings, their speakers and their transcript segments are stored, calling the
 * repository functions directly on a database connection. The tests follow a recording's life:
 * create and queue it, add speakers and append replies while it is recognised, then finish it,
 * which merges speakers, glues neighbouring segments and renumbers labels. Later tests cover
 * editing, marking and searching what is stored. Each test gets its own connection and case from
 * the fixture; the rollback test opens a separate database on disk, because it needs the write
 * call around append.
 */
#include "repository/recordings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "records_fixture.hpp"
#include "repository/bookkeeping.hpp"

namespace dumvel::repository::recordings {
namespace {

using records_test::ok;
using records_test::scalar;
using Word = transcripts::text::Word;
using Merges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// case_id is initialised by inserting through conn, so conn has to be declared first.
class Recordings : public ::testing::Test {
 protected:
  db::Connection conn = records_test::fresh();
  std::int64_t case_id = records_test::add_case(conn, {"Иванов", ""});

  // The duration matters to tests that finish the recording, since finish sets the progress to it.
  std::int64_t recording(const std::string& path = "/home/u/a.mp3", std::int64_t duration = 60000) {
    return ok(create(conn, case_id, "Запись", path, duration, "", "2024-05-01")).id;
  }

  // A segment inserted directly, with its words column as given.
  std::int64_t seg(std::int64_t rec, std::optional<std::int64_t> speaker, std::int64_t start, std::int64_t end,
                   const std::string& text, bool important = false, bool edited = false) {
    // The whole text is stored as a single word spanning the segment. append works the other way
    // round and derives text and times from the words, so this helper can plant states append
    // would not produce, such as blank text or an end before the start.
    const std::vector<Word> words = {{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), text, 90}};
    ok(db::execute(conn,
                   "INSERT INTO transcript_segments (recording_id, speaker_id, start_ms, end_ms, text, words, important, "
                   "edited) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   rec, speaker, start, end, text, transcripts::text::words_json(words), important, edited));
    return conn.last_insert_rowid();
  }

  // The table name is joined into the SQL because SQLite cannot bind an identifier as a parameter.
  std::int64_t count(const std::string& table) { return scalar(conn, "SELECT count(*) FROM " + table); }

  // Success becomes "ok", so a test can compare one string and see the message when a call
  // unexpectedly fails.
  std::string error_of(const std::expected<void, DbError>& r) { return r ? "ok" : r.error().display(); }
  template <class T>
  std::string error_of(const std::expected<T, DbError>& r) {
    return r ? "ok" : r.error().display();
  }
};

TEST_F(Recordings, CreateReadsBackDefaultsAndTrimsTheName) {
  const Recording r = ok(create(conn, case_id, "  Допрос \n", "/x/a.mp3", 5000, "2024-04-30", "2024-05-01T10:00:00"));
  // Compares the whole record, so the defaults are pinned too: status new, mode accurate, and zero
  // or empty for the rest.
  EXPECT_EQ(r, (Recording{r.id, case_id, "Допрос", "/x/a.mp3", 5000, "2024-04-30", "2024-05-01T10:00:00", "new",
                          "accurate", 0, "", 0, "", "", ""}));
  EXPECT_EQ(ok(update(conn, r.id, " Опрос ", "")).name, "Опрос");
  // find reports a missing row as an empty optional, while get and update turn the same case into
  // an error.
  EXPECT_EQ(ok(find(conn, r.id + 1)), std::nullopt);
  EXPECT_EQ(error_of(get(conn, r.id + 1)), "sqlite error: Query returned no rows");
  EXPECT_EQ(error_of(update(conn, r.id + 1, "x", "")), "sqlite error: Query returned no rows");
  // rfind with position 0 is a starts-with test, which leaves the rest of SQLite's message open.
  EXPECT_EQ(error_of(create(conn, case_id + 99, "x", "/y", 0, "", "")).rfind("sqlite error: FOREIGN KEY", 0), 0u)
      << "a missing case";
}

TEST_F(Recordings, LookupsBySourcePathCaseAndStatus) {
  const std::int64_t a = recording("/home/u/A.mp3");
  const std::int64_t b = recording("/home/u/b.mp3");
  // An empty source finds nothing, even though both rows have one.
  EXPECT_EQ(ok(find_by_source(conn, "")), std::nullopt);
  EXPECT_EQ(ok(set_source(conn, b, "file-7")).source, "file-7");
  EXPECT_EQ(ok(find_by_source(conn, "file-7"))->id, b);
  EXPECT_EQ(ok(find_by_source(conn, "file-8")), std::nullopt);

  EXPECT_TRUE(ok(is_registered_path(conn, "/home/u/A.mp3")));
  // Differs from a registered path only in the case of one letter, so the comparison must be
  // exact.
  EXPECT_FALSE(ok(is_registered_path(conn, "/home/u/a.mp3")));

  const auto listed = ok(list_for_case(conn, case_id));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, a);

  ok(set_status(conn, a, "running", ""));
  ok(set_status(conn, b, "failed", "нет звука"));
  EXPECT_EQ(ok(get(conn, b)).error, "нет звука");
  // A running recording counts as unfinished; a failed one does not.
  EXPECT_EQ(ok(unfinished(conn)), std::vector<std::int64_t>{a});
}

TEST_F(Recordings, QueueNormalisesModeHintAndDictionary) {
  const std::int64_t id = recording();
  struct Case {
    const char* mode;
    std::int64_t hint;
    const char* dictionary;
    const char* stored_mode;
    std::int64_t stored_hint;
    const char* stored_dictionary;
  };
  // The mode must match exactly, so "FAST" falls back to accurate. The hint is clamped to 0..20:
  // -3 becomes 0 and 25 becomes 20. The dictionary loses its outer whitespace but keeps the blank
  // line between its entries.
  const std::vector<Case> cases = {
      {"fast", 2, "Иванов", "fast", 2, "Иванов"},
      {"FAST", -3, "\n  Петров\n\nСидоров \n\n", "accurate", 0, "Петров\n\nСидоров"},
      {"", 25, "", "accurate", 20, ""},
  };
  // The same row is queued again for each case, so every call also has to overwrite the values
  // left by the one before.
  for (const auto& c : cases) {
    const Recording r = ok(queue(conn, id, c.mode, c.hint, c.dictionary, false));
    EXPECT_EQ(r.mode, c.stored_mode) << c.mode;
    EXPECT_EQ(r.speakers_hint, c.stored_hint) << c.hint;
    EXPECT_EQ(r.dictionary, c.stored_dictionary);
    EXPECT_EQ(r.status, "queued");
  }
  EXPECT_EQ(error_of(queue(conn, id + 5, "fast", 0, "", true)), "sqlite error: Query returned no rows");
}

TEST_F(Recordings, FreshQueueStartsOverAResumedOneKeepsTheWork) {
  const std::int64_t id = recording();
  const std::int64_t speaker = ok(add_speaker(conn, id, Voice{{1, 2}, 3}));
  seg(id, speaker, 0, 1000, "Здравствуйте.");
  ok(finish(conn, id, {}, "2024-05-01T12:00:00"));
  // finish has just cleared the voices, so one is put back to show that resuming keeps it.
  ok(set_voice(conn, speaker, Voice{{4, 5}, 6}));
  ok(set_status(conn, id, "canceled", "остановлено"));

  // With the last argument false, queue clears the error but leaves progress, finish time,
  // segments and voices alone. The progress is 60000 because finish set it to the duration.
  const Recording resumed = ok(queue(conn, id, "accurate", 0, "", false));
  EXPECT_EQ(resumed.progress_ms, 60000);
  EXPECT_EQ(resumed.error, "");
  EXPECT_EQ(resumed.finished_at, "2024-05-01T12:00:00");
  EXPECT_EQ(ok(segments(conn, id)).size(), 1u);
  EXPECT_EQ(ok(voices(conn, id)).size(), 1u);

  // With true, the segments and speakers are deleted and the progress and finish time are reset.
  const Recording fresh = ok(queue(conn, id, "accurate", 0, "", true));
  EXPECT_EQ(fresh.progress_ms, 0);
  EXPECT_EQ(fresh.finished_at, "");
  EXPECT_EQ(fresh.status, "queued");
  EXPECT_EQ(count("transcript_segments"), 0);
  EXPECT_EQ(count("recording_speakers"), 0);
}

TEST_F(Recordings, AddSpeakerTakesTheNextLabel) {
  const std::int64_t id = recording();
  const std::int64_t other = recording("/b");
  const std::int64_t first = ok(add_speaker(conn, id, std::nullopt));
  EXPECT_EQ(ok(speakers(conn, id)), (std::vector<Speaker>{{first, 1, ""}}));
  const std::int64_t second = ok(add_speaker(conn, id, std::nullopt));
  // The gap tells the two ways of numbering apart: two speakers exist, so counting would give 3,
  // while the highest label plus one gives 4.
  ok(db::execute(conn, "UPDATE recording_speakers SET label = 3 WHERE id = ?1", second));  // labels 1 and 3
  const std::int64_t fourth = ok(add_speaker(conn, id, std::nullopt));
  EXPECT_EQ(ok(speakers(conn, id)).back(), (Speaker{fourth, 4, ""}));
  // Numbering is per recording, so the other one starts at 1 again.
  ok(add_speaker(conn, other, std::nullopt));
  EXPECT_EQ(ok(speakers(conn, other)).front().label, 1);
}

TEST_F(Recordings, AppendStoresRepliesAndProgress) {
  const std::int64_t id = recording();
  // A window without replies still has to move the progress forward.
  ok(append(conn, id, {}, 1500));
  EXPECT_EQ(ok(get(conn, id)).progress_ms, 1500);
  EXPECT_EQ(count("transcript_segments"), 0);

  const std::int64_t kept = ok(add_speaker(conn, id, std::nullopt));
  const std::int64_t gone = ok(add_speaker(conn, id, std::nullopt));
  ok(merge_speakers(conn, gone, kept));  // the user merges while a window is recognised
  // The second reply names a speaker that no longer exists. It must be kept without a speaker,
  // since failing here would lose the recognised text.
  const std::vector<Reply> replies = {
      {kept, {{100, 400, "Добрый", 90}, {400, 800, "день.", 80}}},
      {gone, {{900, 1200, "Да", 70}}},
      {std::nullopt, {}},
  };
  // The largest 32-bit unsigned value must come back as the same positive number, not wrapped to a
  // negative one.
  ok(append(conn, id, replies, 4294967295u));
  const auto stored = ok(segments(conn, id));
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].start_ms, 0);  // the empty reply: start 0, end 0, text ''
  EXPECT_EQ(stored[0].text, "");
  EXPECT_EQ(stored[1].speaker_id, kept);
  // The text is not passed in; append joins the words with single blanks.
  EXPECT_EQ(stored[1].text, "Добрый день.");
  EXPECT_EQ(stored[1].words, replies[0].words);
  EXPECT_EQ(stored[2].speaker_id, std::nullopt);
  EXPECT_EQ(ok(get(conn, id)).progress_ms, 4294967295);
}

TEST_F(Recordings, SegmentWordsRoundTripThroughTheColumnByteForByte) {
  const std::int64_t id = recording();
  // The second word contains a quote, a backslash and a tab, the characters that JSON must escape,
  // while Cyrillic and « » are to be stored as they are.
  const std::vector<Word> words = {{10000, 10420, "«Привет»,", 80}, {10560, 10860, "\"как\"\\\t", 95}};
  ok(append(conn, id, std::vector<Reply>{{std::nullopt, words}}, 0));
  const std::string column = records_test::text(conn, "SELECT words FROM transcript_segments WHERE recording_id = ?1", id);
  EXPECT_EQ(column, "[[10000,10420,\"«Привет»,\",80],[10560,10860,\"\\\"как\\\"\\\\\\t\",95]]");
  const auto back = ok(segments(conn, id));
  EXPECT_EQ(back[0].words, words);
  // Writing the parsed words again gives the same bytes, so a read followed by a save does not
  // alter the column.
  EXPECT_EQ(transcripts::text::words_json(back[0].words), column);
}

TEST_F(Recordings, UnreadableWordsReadAsNone) {
  const std::int64_t id = recording();
  // The four are a word with three elements instead of four, text that is not JSON, an object
  // instead of an array, and a last element of 300. Each costs the segment its words but not its
  // text.
  for (const char* bad : {"[[1,2,\"a\"]]", "oops", "{}", "[[1,2,\"a\",300]]"}) {
    ok(db::execute(conn, "INSERT INTO transcript_segments (recording_id, start_ms, end_ms, text, words) VALUES (?1, 1, 2, 'a', ?2)",
                   id, bad));
  }
  for (const auto& s : ok(segments(conn, id))) {
    EXPECT_TRUE(s.words.empty());
    EXPECT_EQ(s.text, "a");
  }
  // Other columns substitute nothing: a NULL text fails the read with the type error.
  ok(conn.exec("CREATE TABLE t AS SELECT * FROM transcript_segments"));
  ok(conn.exec("UPDATE t SET text = NULL"));
  auto row = db::query_row(conn, "SELECT id, speaker_id, start_ms, end_ms, text, edited, words, important, note FROM t",
                           map_segment);
  // The index counts from zero in the column order of the SELECT above, where text is fifth.
  EXPECT_EQ(error_of(row), "sqlite error: Invalid column type Null at index: 4, name: text");
}

// The exports' read: the same recording, speakers and segments in the same order, only the
// word lists left empty; a words column of the wrong type still fails the read.
TEST_F(Recordings, TranscriptWithoutWordsIsTheTranscriptLessItsWordLists) {
  const std::int64_t id = recording();
  const std::int64_t speaker = ok(add_speaker(conn, id, std::nullopt));
  // Inserted later-first, so equal results also mean that both reads sort by start.
  seg(id, speaker, 5000, 6000, "второй");
  seg(id, std::nullopt, 1000, 2000, "первый", true);
  auto full = ok(transcript(conn, id));
  // Without words in the full transcript, the comparison below would hold even if both reads
  // returned the same thing.
  ASSERT_FALSE(full.segments[0].words.empty());
  for (auto& s : full.segments) s.words.clear();
  const auto bare = ok(transcript_without_words(conn, id));
  EXPECT_EQ(bare, full);

  // A blob is a wrong column type, not merely bad JSON, so it does not fall back to an empty list.
  // Both reads must report it with the same error.
  ok(conn.exec("UPDATE transcript_segments SET words = x'00'"));
  EXPECT_EQ(error_of(transcript_without_words(conn, id)), error_of(transcript(conn, id)));
  EXPECT_NE(error_of(transcript(conn, id)), "ok");
}

TEST_F(Recordings, VoicesAndSpeechBySpeaker) {
  const std::int64_t id = recording();
  const std::int64_t none = ok(add_speaker(conn, id, std::nullopt));
  // With no vector, only the 4-byte number is stored; voices leaves such a speaker out.
  const std::int64_t short_one = ok(add_speaker(conn, id, Voice{{}, 1}));  // 4 bytes
  const std::int64_t ten = ok(add_speaker(conn, id, std::nullopt));
  auto bytes = voice_bytes(Voice{{1.0f, -1.0f}, 2.5f});
  // The full value is 12 bytes: the number 2.5, then the floats 1.0 and -1.0. Cut to 10, it holds
  // the number, one whole float and 2 spare bytes, which are ignored, so 1.0 alone remains of the
  // vector.
  bytes.resize(10);
  ok(db::execute(conn, "UPDATE recording_speakers SET embedding = ?2 WHERE id = ?1", ten, bytes));
  EXPECT_EQ(ok(voices(conn, id)), (std::vector<std::pair<std::int64_t, Voice>>{{ten, Voice{{1.0f}, 2.5f}}}));
  (void)short_one;

  seg(id, none, 1000, 3000, "a");
  seg(id, none, 5000, 5500, "b");
  seg(id, ten, 8000, 2000, "c");  // a negative length
  seg(id, std::nullopt, 0, 100000, "d");
  // The first speaker has 2000 + 500 = 2500 ms. A segment that ends before it starts counts as 0
  // instead of wrapping around in the unsigned sum, yet its speaker is still listed. Speech
  // without a speaker is left out.
  EXPECT_EQ(ok(speech_by_speaker(conn, id)), (std::map<std::int64_t, std::uint64_t>{{none, 2500}, {ten, 0}}));
}

TEST_F(Recordings, FinishGlueRules) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> speaker_a, speaker_b;  // 1 and 2 name the two speakers
    const char* text_a;
    // Milliseconds from the end of the first segment to the start of the second; a negative value
    // means they overlap.
    std::int64_t gap;
    bool important_a, important_b;
    // Segments remaining after finish: 1 if the pair was glued, 2 if not.
    std::size_t left;
  };
  // Two neighbours are glued when the speaker is the same, the gap is below 1500 ms, neither is
  // marked important and the earlier text does not end a sentence. Trailing blanks do not hide a
  // full stop, blank earlier text does not block gluing, and two missing speakers count as the
  // same.
  const std::vector<Case> cases = {
      {"gap 1499 glues", 1, 1, "слово", 1499, false, false, 1},
      {"gap 1500 does not", 1, 1, "слово", 1500, false, false, 2},
      {"overlap of 200 glues", 1, 1, "слово", -200, false, false, 1},
      {"full stop", 1, 1, "конец.", 10, false, false, 2},
      {"full stop and a blank", 1, 1, "конец. ", 10, false, false, 2},
      {"ellipsis", 1, 1, "конец…", 10, false, false, 2},
      {"question", 1, 1, "да?", 10, false, false, 2},
      {"empty earlier text", 1, 1, "", 10, false, false, 1},
      {"blank earlier text", 1, 1, "  ", 10, false, false, 1},
      {"speaker and none", 1, std::nullopt, "слово", 10, false, false, 2},
      {"two speakers", 1, 2, "слово", 10, false, false, 2},
      {"none and none", std::nullopt, std::nullopt, "слово", 10, false, false, 1},
      {"important first", 1, 1, "слово", 10, true, false, 2},
      {"important second", 1, 1, "слово", 10, false, true, 2},
  };
  for (const auto& c : cases) {
    // finish rewrites segments and speakers, so each case gets its own recording.
    const std::int64_t id = recording();
    const std::int64_t s1 = ok(add_speaker(conn, id, std::nullopt));
    const std::int64_t s2 = ok(add_speaker(conn, id, std::nullopt));
    const auto who = [&](std::optional<std::int64_t> n) -> std::optional<std::int64_t> {
      if (!n) return std::nullopt;
      return *n == 1 ? s1 : s2;
    };
    seg(id, who(c.speaker_a), 0, 1000, c.text_a, c.important_a);
    seg(id, who(c.speaker_b), 1000 + c.gap, 2000 + c.gap, "дальше", c.important_b);
    ok(finish(conn, id, {}, "t"));
    EXPECT_EQ(ok(segments(conn, id)).size(), c.left) << c.name;
  }
}

TEST_F(Recordings, FinishGluesRunsRenumbersAndEndsDone) {
  const std::int64_t id = recording("/a", 90000);
  const std::int64_t late = ok(add_speaker(conn, id, Voice{{1, 0}, 5}));   // label 1, speaks second
  const std::int64_t early = ok(add_speaker(conn, id, Voice{{0, 1}, 5}));  // label 2, speaks first
  const std::int64_t silent = ok(add_speaker(conn, id, Voice{{1, 1}, 5}));
  const std::int64_t merged = ok(add_speaker(conn, id, Voice{{1, 1}, 5}));
  ok(rename_speaker(conn, late, "Судья"));

  // The first two segments are 300 ms apart and the first has no sentence end, so they become one
  // from 100 to 1000 ms. The third follows after just 200 ms but stays apart.
  const std::int64_t a = seg(id, early, 100, 400, "Итак", false, false);
  ok(mark_segment(conn, a, false, "заметка"));
  seg(id, early, 700, 1000, "начнём.", false, true);
  seg(id, early, 1200, 1500, "Слушается");
  seg(id, merged, 5000, 5600, "дело");
  seg(id, late, 9000, 9500, "Прошу.");

  // The first pair moves the segment of merged to early and deletes merged, so the second pair
  // names a missing speaker and is skipped.
  ok(finish(conn, id, Merges{{merged, early}, {merged, late}}, "2024-05-01T12:00:00"));

  const Transcript t = ok(transcript(conn, id));
  ASSERT_EQ(t.segments.size(), 4u);
  const TranscriptSegment& glued = t.segments[0];
  // The glued segment keeps the id and note of the first one, and counts as edited because the
  // second one was.
  EXPECT_EQ(glued.id, a);
  EXPECT_EQ(glued.start_ms, 100);
  EXPECT_EQ(glued.end_ms, 1000);
  EXPECT_EQ(glued.text, "Итак начнём.");
  EXPECT_TRUE(glued.edited);
  EXPECT_EQ(glued.note, "заметка");
  EXPECT_EQ(glued.words.size(), 2u);
  EXPECT_EQ(t.segments[1].text, "Слушается");  // the sentence end stopped the run
  EXPECT_EQ(t.segments[2].speaker_id, early);  // moved by the merge, 3.5 s later: not glued
  // Labels follow the order of first speech, so early goes from 2 to 1 and late from 1 to 2,
  // keeping its name. The speaker without segments is removed.
  EXPECT_EQ(t.speakers, (std::vector<Speaker>{{early, 1, ""}, {late, 2, "Судья"}}));
  EXPECT_EQ(ok(voices(conn, id)), (std::vector<std::pair<std::int64_t, Voice>>{}));
  // voices skips values that are too short, so an empty result there does not prove that the
  // column is NULL; this query does.
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM recording_speakers WHERE embedding IS NOT NULL"), 0);
  EXPECT_EQ(t.recording.status, "done");
  EXPECT_EQ(t.recording.progress_ms, 90000);
  EXPECT_EQ(t.recording.finished_at, "2024-05-01T12:00:00");
  (void)silent;
}

TEST_F(Recordings, MergeRefusalsAndTheSkippedPairsOfFinish) {
  const std::int64_t id = recording();
  const std::int64_t other = recording("/b");
  const std::int64_t s1 = ok(add_speaker(conn, id, std::nullopt));
  const std::int64_t s2 = ok(add_speaker(conn, id, std::nullopt));
  const std::int64_t foreign = ok(add_speaker(conn, other, std::nullopt));
  seg(id, s1, 0, 100, "a.");
  seg(id, s2, 5000, 5100, "b.");

  EXPECT_EQ(error_of(merge_speakers(conn, s1, foreign)), "говорящие из разных записей");
  // A speaker that does not exist is refused with the same message as one from another recording.
  EXPECT_EQ(error_of(merge_speakers(conn, s1, s2 + 100)), "говорящие из разных записей");
  ok(merge_speakers(conn, s1, s1));
  // Merging into itself deleted nothing: two speakers here and one in the other recording.
  EXPECT_EQ(count("recording_speakers"), 3);

  // A pair naming a speaker that an earlier pair deleted is skipped.
  ok(finish(conn, id, Merges{{s2, s1}, {s2, s1}}, "t"));
  const auto after = ok(speakers(conn, id));
  EXPECT_EQ(after, (std::vector<Speaker>{{s1, 1, ""}}));
  // Speakers of two existing recordings still refuse.
  const std::int64_t s3 = ok(add_speaker(conn, id, std::nullopt));
  // finish skips a pair whose speaker is gone, but a pair across two existing recordings is an
  // error for the whole call.
  EXPECT_EQ(error_of(finish(conn, id, Merges{{s3, foreign}}, "t")), "говорящие из разных записей");
}

TEST_F(Recordings, AFailedWriteLeavesNothingBehind) {
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "dumvel-rec-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  auto database = ok(db::Database::open(dir, platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
  const std::int64_t id = ok(database->write([&](db::Connection& c) -> std::expected<std::int64_t, DbError> {
    const std::int64_t cid = records_test::add_case(c, {"Петров", ""});
    // The trigger makes one particular insert fail on demand, in the middle of an append.
    ok(c.exec("CREATE TRIGGER boom BEFORE INSERT ON transcript_segments WHEN NEW.text = 'сбой' "
              "BEGIN SELECT RAISE(ABORT, 'сбой вставки'); END"));
    auto r = create(c, cid, "Запись", "/a", 1000, "", "");
    if (!r) return std::unexpected(r.error());
    return r->id;
  }));
  // The first reply is inserted before the second hits the trigger, so there is something to roll
  // back.
  const std::vector<Reply> replies = {{std::nullopt, {{0, 10, "раз", 90}}}, {std::nullopt, {{10, 20, "сбой", 90}}}};
  auto failed = database->write([&](db::Connection& c) { return append(c, id, replies, 500); });
  EXPECT_EQ(error_of(failed), "sqlite error: сбой вставки");
  // Neither the first reply nor the new progress of 500 may remain, because append runs as one
  // unit inside the write call.
  EXPECT_EQ(ok(database->read([&](db::Connection& c) { return segments(c, id); })).size(), 0u);
  EXPECT_EQ(ok(database->read([&](db::Connection& c) { return get(c, id); })).progress_ms, 0);
  // The database is closed before its directory is deleted.
  database.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(Recordings, Cascades) {
  const std::int64_t id = recording();
  const std::int64_t s = ok(add_speaker(conn, id, std::nullopt));
  seg(id, s, 0, 10, "a");
  ok(remove(conn, id));
  // Counts cannot be negative, so a sum of zero means that each table is empty.
  EXPECT_EQ(count("recording_speakers") + count("transcript_segments"), 0);

  const std::int64_t again = recording();
  seg(again, ok(add_speaker(conn, again, std::nullopt)), 0, 10, "a");
  // Deleting the case has to reach segments and speakers through the recording.
  ok(db::execute(conn, "DELETE FROM cases WHERE id = ?1", case_id));
  EXPECT_EQ(count("recordings") + count("recording_speakers") + count("transcript_segments"), 0);
}

TEST_F(Recordings, EditSegmentRealignsAndJoins) {
  const std::int64_t id = recording();
  const std::vector<Word> words = {{0, 480, "Добрый", 97}, {480, 900, "день", 88}};
  ok(append(conn, id, std::vector<Reply>{{std::nullopt, words}}, 900));
  const std::int64_t seg_id = ok(segments(conn, id))[0].id;
  ok(mark_segment(conn, seg_id, true, "важно"));

  // Saving unchanged text keeps the words with their original last values, 97 and 88, but still
  // marks the segment as edited.
  const TranscriptSegment same = ok(edit_segment(conn, seg_id, "Добрый день"));
  EXPECT_EQ(same.words, words);
  EXPECT_TRUE(same.edited);

  const TranscriptSegment edited = ok(edit_segment(conn, seg_id, "  добрый   день,\tколлеги "));
  EXPECT_EQ(edited.text, "добрый день, коллеги");
  // Changed words keep the times of the words they replace and get 100. The added third word has
  // no counterpart and is placed at 900 to 901, one millisecond past the last word, while the
  // segment's own end stays 900.
  EXPECT_EQ(edited.words, (std::vector<Word>{{0, 480, "добрый", 100}, {480, 900, "день,", 100}, {900, 901, "коллеги", 100}}));
  EXPECT_EQ(edited.start_ms, 0);
  EXPECT_EQ(edited.end_ms, 900);
  EXPECT_TRUE(edited.important);
  EXPECT_EQ(edited.note, "важно");

  // At this level blank text is valid: it empties both the text and the words, and the column
  // holds an empty array rather than NULL.
  const TranscriptSegment empty = ok(edit_segment(conn, seg_id, " \n "));
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.words.empty());
  EXPECT_EQ(records_test::text(conn, "SELECT words FROM transcript_segments WHERE id = ?1", seg_id), "[]");

  EXPECT_EQ(error_of(edit_segment(conn, seg_id + 1, "x")), "sqlite error: Query returned no rows");
}

TEST_F(Recordings, MarkSpeakerAndRename) {
  const std::int64_t id = recording();
  const std::int64_t other = recording("/b");
  const std::int64_t mine = ok(add_speaker(conn, id, std::nullopt));
  const std::int64_t theirs = ok(add_speaker(conn, other, std::nullopt));
  const std::int64_t s = seg(id, mine, 0, 100, "a");

  const TranscriptSegment marked = ok(mark_segment(conn, s, true, "  \t "));
  EXPECT_TRUE(marked.important);
  EXPECT_EQ(marked.note, "");
  EXPECT_EQ(ok(mark_segment(conn, s, false, " суть ")).note, "суть");
  EXPECT_EQ(error_of(mark_segment(conn, s + 1, true, "")), "sqlite error: Query returned no rows");

  // One speaker belongs to another recording and the other does not exist; both get the same
  // refusal.
  for (std::int64_t bad : {theirs, theirs + 100}) {
    EXPECT_EQ(error_of(set_segment_speaker(conn, s, bad)), "говорящий из другой записи");
  }
  // With a speaker given, a missing segment also ends in this refusal. When the speaker is being
  // cleared, as below, it is reported as no rows.
  EXPECT_EQ(error_of(set_segment_speaker(conn, s + 1, mine)), "говорящий из другой записи");
  EXPECT_EQ(ok(segment(conn, s)).speaker_id, mine);
  EXPECT_EQ(ok(set_segment_speaker(conn, s, std::nullopt)).speaker_id, std::nullopt);
  EXPECT_EQ(ok(set_segment_speaker(conn, s, mine)).speaker_id, mine);
  EXPECT_EQ(error_of(set_segment_speaker(conn, s + 1, std::nullopt)), "sqlite error: Query returned no rows");

  ok(rename_speaker(conn, mine, "  Истец "));
  EXPECT_EQ(ok(speakers(conn, id))[0].name, "Истец");
  // A blank name is not refused; it clears the name.
  ok(rename_speaker(conn, mine, "   "));
  EXPECT_EQ(ok(speakers(conn, id))[0].name, "");
  // Renaming a speaker that does not exist is not an error.
  ok(rename_speaker(conn, mine + 100, "x"));
}

TEST_F(Recordings, SearchFoldsBothSidesAndMatchesWordPrefixes) {
  // Created first to get the lower id, so its hits must come before those of the recording below,
  // whatever the paths or insertion order.
  const std::int64_t b = recording("/b");
  const std::int64_t a = recording("/a");
  seg(a, std::nullopt, 500, 600, "Ёлочка горит");
  seg(a, std::nullopt, 100, 200, "Договор аренды ПОДПИСАН.");
  seg(b, std::nullopt, 0, 10, "аренды договор");
  seg(a, std::nullopt, 700, 800, "переподписан договор");
  const std::int64_t other_case = records_test::add_case(conn, {"Другой", ""});
  const std::int64_t foreign = ok(create(conn, other_case, "Чужая", "/c", 0, "", "")).id;
  // Matches the queries but belongs to another case, so it must not turn up in the results.
  seg(foreign, std::nullopt, 0, 10, "договор аренды");

  const auto texts = [&](std::string_view query, std::size_t limit = 200) {
    std::vector<std::string> out;
    for (const auto& hit : ok(search(conn, case_id, query, limit))) out.push_back(hit.text);
    return out;
  };
  // Any order, by recording id then start; one segment word may serve two query words.
  EXPECT_EQ(texts("аренд ДОГ"), (std::vector<std::string>{"аренды договор", "Договор аренды ПОДПИСАН."}));
  EXPECT_EQ(texts("дог до"), (std::vector<std::string>{"аренды договор", "Договор аренды ПОДПИСАН.", "переподписан договор"}));
  EXPECT_EQ(texts("подпис"), (std::vector<std::string>{"Договор аренды ПОДПИСАН."}));  // not inside a word
  // Folding covers ё and е as well as letter case.
  EXPECT_EQ(texts("елочк"), (std::vector<std::string>{"Ёлочка горит"}));
  // Every query word must be found; "аренды" alone is not enough.
  EXPECT_EQ(texts("аренды иск"), std::vector<std::string>{});
  // The limit cuts the ordered list, so the first hits are the ones kept.
  EXPECT_EQ(texts("дог", 2), (std::vector<std::string>{"аренды договор", "Договор аренды ПОДПИСАН."}));

  const auto hit = ok(search(conn, case_id, "горит", 200));
  EXPECT_EQ(hit, (std::vector<TranscriptHit>{{a, "Запись", hit[0].segment_id, 500, "Ёлочка горит"}}));

  // The stored text is searched, not the words.
  const std::int64_t s = seg(a, std::nullopt, 900, 950, "старый");
  ok(edit_segment(conn, s, "новый текст"));
  EXPECT_EQ(texts("нов"), std::vector<std::string>{"новый текст"});
  EXPECT_EQ(texts("стар"), std::vector<std::string>{});

  // A query without words reads nothing: with the table gone it still answers no hits.
  ok(conn.exec("PRAGMA foreign_keys = OFF; DROP TABLE transcript_segments"));
  // Punctuation alone gives no words to look for, so the search returns before touching the
  // database.
  EXPECT_EQ(ok(search(conn, case_id, " «—» ... ", 200)), std::vector<TranscriptHit>{});
  // A query with a word does fail now, which shows that the table is really gone and the empty
  // answer above did not come from reading it.
  EXPECT_FALSE(search(conn, case_id, "дог", 200).has_value());
}

}  // namespace
}  // namespace dumvel::repository::recordings
