// The recording and transcript commands through the headless bridge, on a planted database.
#include <gtest/gtest.h>

#include "case_fixture.hpp"
#include "framework/json.hpp"
#include "repository/recordings.hpp"

namespace dumvel::records_test {
namespace {

using framework::Json;
namespace rec = repository::recordings;

// The rows are built through the repository on a plain connection first, and each test then works
// through app.call, so the expectations cover what the commands accept and print. dir has to stay
// above app: app is constructed from its path and, as members die in reverse order, is destroyed
// before it.
class RecordingCommands : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::AppSession app{dir.path()};
  std::int64_t case_id = 0, first = 0, second = 0, judge = 0, witness = 0, stranger = 0, seg_a = 0, seg_b = 0;

  void SetUp() override {
    auto conn = fresh();
    // The values are picked for the dictionary test: a quoted name inside the title, generic words
    // in the court, and a lower_court that repeats the client's surname in lower case.
    ok(db::execute(conn,
                   "INSERT INTO cases (number, client, type, title, court, judge, lower_court, created) VALUES "
                   "('', 'Иванов Пётр', 'Гражданское', 'Иск к ООО «Север-Юг»', 'Тверской районный суд', "
                   "'Смирнова', 'иванов', '2026-01-01')"));
    case_id = conn.last_insert_rowid();
    first = ok(rec::create(conn, case_id, "Заседание", "/a.m4a", 60000, "2026-01-10", "2026-01-11")).id;
    second = ok(rec::create(conn, case_id, "Опрос", "/b.m4a", 1000, "", "")).id;
    judge = ok(rec::add_speaker(conn, first, std::nullopt));
    witness = ok(rec::add_speaker(conn, first, std::nullopt));
    // Belongs to the second recording, so the tests can offer it where a speaker of the first is
    // required and expect a refusal.
    stranger = ok(rec::add_speaker(conn, second, std::nullopt));
    // The two words of the first reply become one segment, 0 to 900 ms, with the text "Добрый
    // день."; the transcript test compares against exactly that.
    const std::vector<rec::Reply> replies = {{judge, {{0, 480, "Добрый", 97}, {480, 900, "день.", 88}}},
                                             {witness, {{5000, 5400, "Здравствуйте", 90}}}};
    // The 6000 passed here is what list_recordings later reports as progressMs.
    ok(rec::append(conn, first, replies, 6000));
    const auto segs = ok(rec::segments(conn, first));
    seg_a = segs[0].id;
    seg_b = segs[1].id;
    std::vector<rec::Reply> many;
    // 201 matching replies are one more than the 200 hits the search test expects, so the cap
    // shows.
    for (std::uint32_t i = 0; i < 201; ++i) many.push_back({std::nullopt, {{i * 10, i * 10 + 5, "договор", 90}}});
    ok(rec::append(conn, second, many, 1000));
    plant(app, dir.path(), conn);
  }

  test_support::Answer call(const std::string& cmd, const Json& args) { return app.call(cmd, args); }
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  std::string refusal(const std::string& cmd, const Json& args) {
    auto r = call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.error();
  }
  Json value(const std::string& cmd, const Json& args) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
    return r.value;
  }
};

TEST_F(RecordingCommands, ListAndUpdateRecordings) {
  const Json listed = value("list_recordings", {{"caseId", case_id}});
  ASSERT_EQ(listed.size(), 2u);
  // The progress of 6000 comes from append in SetUp; status, mode and the empty fields are the
  // defaults left by create.
  EXPECT_EQ(listed[0].dump(),
            Json::parse(R"({"id":)" + std::to_string(first) + R"(,"caseId":)" + std::to_string(case_id) +
                        R"(,"name":"Заседание","path":"/a.m4a","durationMs":60000,"recordedAt":"2026-01-10",)"
                        R"("addedAt":"2026-01-11","status":"new","mode":"accurate","speakersHint":0,"dictionary":"",)"
                        R"("progressMs":6000,"error":"","finishedAt":"","source":""})")
                .dump());
  // An id with no case behind it gives an empty list, not an error.
  EXPECT_EQ(value("list_recordings", {{"caseId", case_id + 1}}), Json::array());

  EXPECT_EQ(refusal("update_recording", {{"id", first}, {"name", " \t "}, {"recordedAt", ""}}), "Укажите название записи");
  const Json updated = value("update_recording", {{"id", first}, {"name", "  Допрос "}, {"recordedAt", ""}});
  EXPECT_EQ(updated["name"], "Допрос");
  // An empty date is accepted and replaces the stored 2026-01-10, whereas a blank name is refused.
  EXPECT_EQ(updated["recordedAt"], "");
  EXPECT_EQ(refusal("update_recording", {{"id", 999}, {"name", "x"}, {"recordedAt", ""}}), kNoRows);
}

TEST_F(RecordingCommands, TranscriptEditing) {
  const Json t = value("get_transcript", {{"id", first}});
  EXPECT_EQ(t["speakers"].size(), 2u);
  // Compared as raw text, so the key order, the spacing and the form of a word as a four-element
  // array are part of what is checked.
  EXPECT_EQ(t["segments"][0].dump(),
            R"({"id":)" + std::to_string(seg_a) + R"(,"speakerId":)" + std::to_string(judge) +
                R"(,"startMs":0,"endMs":900,"text":"Добрый день.","words":[[0,480,"Добрый",97],[480,900,"день.",88]],)"
                R"("edited":false,"important":false,"note":""})");
  EXPECT_EQ(refusal("get_transcript", {{"id", 999}}), kNoRows);

  // The blank text is refused by the command; the repository's edit_segment would store it as an
  // empty segment.
  EXPECT_EQ(refusal("update_transcript_segment", {{"id", seg_a}, {"text", "  "}}), "Реплика не может быть пустой");
  const Json edited = value("update_transcript_segment", {{"id", seg_a}, {"text", " Добрый  день, коллеги "}});
  EXPECT_EQ(edited["text"], "Добрый день, коллеги");
  EXPECT_EQ(edited["edited"], true);
  EXPECT_EQ(refusal("update_transcript_segment", {{"id", 999}, {"text", "x"}}), kNoRows);

  const Json marked = value("mark_transcript_segment", {{"id", seg_a}, {"important", true}, {"note", "   "}});
  EXPECT_EQ(marked["important"], true);
  EXPECT_EQ(marked["note"], "");

  EXPECT_EQ(refusal("set_segment_speaker", {{"id", seg_a}, {"speakerId", stranger}}), "говорящий из другой записи");
  EXPECT_EQ(value("set_segment_speaker", {{"id", seg_a}, {"speakerId", nullptr}})["speakerId"], nullptr);
  EXPECT_EQ(value("set_segment_speaker", {{"id", seg_a}, {"speakerId", witness}})["speakerId"], witness);
  // Leaving speakerId out acts like null. The witness was set just before, so the null here is a
  // real change.
  EXPECT_EQ(value("set_segment_speaker", {{"id", seg_a}})["speakerId"], nullptr);
}

TEST_F(RecordingCommands, SpeakersRenameAndMerge) {
  const Json renamed = value("rename_speaker", {{"id", judge}, {"recordingId", first}, {"name", " Судья "}});
  // Only the name is trimmed and replaced; the label stays 1.
  EXPECT_EQ(renamed[0].dump(), R"({"id":)" + std::to_string(judge) + R"(,"label":1,"name":"Судья"})");
  // A missing speaker changes nothing; the list of the named recording comes back all the same.
  EXPECT_EQ(value("rename_speaker", {{"id", 999}, {"recordingId", first}, {"name", "x"}}).size(), 2u);

  EXPECT_EQ(refusal("merge_speakers", {{"from", witness}, {"into", stranger}, {"recordingId", first}}),
            "говорящие из разных записей");
  // Merging a speaker into itself succeeds and must not delete it.
  EXPECT_EQ(value("merge_speakers", {{"from", judge}, {"into", judge}, {"recordingId", first}})["speakers"].size(), 2u);
  const Json merged = value("merge_speakers", {{"from", witness}, {"into", judge}, {"recordingId", first}});
  EXPECT_EQ(merged["speakers"].size(), 1u);
  // The second segment was the witness's, so it has to follow the merge to the judge.
  EXPECT_EQ(merged["segments"][1]["speakerId"], judge);
}

TEST_F(RecordingCommands, SearchAndDictionary) {
  // The upper-case prefix has to match "договор" in lower case.
  const Json hits = value("search_transcripts", {{"caseId", case_id}, {"query", "ДОГОВ"}});
  ASSERT_EQ(hits.size(), 200u);
  // Ids run on from SetUp's first append, so the first reply of the second recording is seg_b + 1.
  EXPECT_EQ(hits[0].dump(), R"({"recordingId":)" + std::to_string(second) + R"(,"recordingName":"Опрос","segmentId":)" +
                                std::to_string(seg_b + 1) + R"(,"startMs":0,"text":"договор"})");
  EXPECT_EQ(value("search_transcripts", {{"caseId", case_id}, {"query", " … "}}), Json::array());

  // Surnames and proper names stay, while "районный", "суд", "Иск" and "ООО" are dropped. The
  // lower-case "иванов" adds no second entry.
  EXPECT_EQ(value("case_dictionary", {{"caseId", case_id}}),
            (Json{"Иванов", "Пётр", "Смирнова", "Тверской", "Север-Юг"}));
  EXPECT_EQ(refusal("case_dictionary", {{"caseId", 999}}), kNoRows);
}

}  // namespace
}  // namespace dumvel::records_test
