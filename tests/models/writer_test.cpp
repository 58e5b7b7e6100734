// Record texts as the front end receives them, byte for byte.
#include <gtest/gtest.h>

#include "db/models/models.hpp"

namespace dumvel::db::models {
namespace {

using Json = nlohmann::ordered_json;

// Both writers (straight to text, and through the tree) must give the same bytes.
template <class T>
void expect_text(const T& value, std::string_view expected) {
  EXPECT_EQ(to_text(value), expected);
  // The tree type keeps keys in the order they were inserted, so the order of the fields is
  // checked on this path too.
  EXPECT_EQ(to_text(Json(value)), expected);
}

// A case with client_id, opponent and deadline left unset and opponent_lawyer set to an empty
// string, so that the expected text can show how each kind of absence is written.
Case full_case() {
  Case c;
  c.id = 12;
  c.number = "А-12/2024";
  c.client = "Иванов Иван";
  c.client_phone = "—";
  c.type = "civil";
  c.title = "Иск \"о долге\"\n2";
  c.status = "active";
  c.court = "Тверской районный суд";
  c.judge = "Петрова";
  // Present but empty: the key is written with "", whereas the unset opponent gets no key.
  c.opponent_lawyer = "";
  c.deadline_note = "срок\t1";
  c.priority = "high";
  c.created = "2024-01-15";
  c.fee = "50 000 ₽";
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single character 0x1b instead of 0x01 and then b.
  c.description = std::string("a\x01") + "b\\c";
  // The first document has no path and its key disappears from the text; the second has one, and
  // its key comes last.
  c.documents = {
      {1, "Иск.docx", "docx", "12 КБ", "2024-01-15", "Иски", std::nullopt},
      {2, "scan.pdf", "pdf", "1 МБ", "2024-01-16", "", "/home/u/scan.pdf"},
  };
  c.reminders = {{3, "Позвонить", "2024-02-01", "", false, "medium"}};
  c.events = {
      {4, "filing", "Подан иск", "2024-01-15", std::nullopt, std::nullopt},
      {5, "note", "Заметка", "2024-01-20", "10:30", "описание"},
  };
  c.hearings = {
      {6, "2024-03-01", std::nullopt, "зал 5", std::nullopt, ""},
      {7, "2024-04-01", "14:00", "зал 2", "взять паспорт", "отложено"},
  };
  c.file_categories = {"Иски", "Ходатайства"};
  return c;
}

// Unset fields follow two rules here. clientId and deadline stay as null, while opponent, a
// document's path, and an event's or hearing's optional fields vanish with their keys. Changing a
// field from one rule to the other changes the text the front end gets.
TEST(RecordText, CaseWithAllListsLeftOutAndNullKeys) {
  // In these raw strings a backslash is a real character of the JSON, so \n below is two
  // characters, the escape for the newline in the title. The adjacent pieces join into one text
  // with no breaks. Cyrillic and the slashes in a path are expected unescaped.
  expect_text(full_case(),
              R"({"id":12,"number":"А-12/2024","clientId":null,"client":"Иванов Иван","clientPhone":"—",)"
              R"("type":"civil","title":"Иск \"о долге\"\n2","status":"active","court":"Тверской районный суд",)"
              R"("judge":"Петрова","lowerCourt":"","lowerJudge":"","lowerNumber":"","opponentLawyer":"",)"
              R"("deadline":null,"deadlineNote":"срок\t1","priority":"high","created":"2024-01-15",)"
              R"("fee":"50 000 ₽","description":"a\u0001b\\c",)"
              R"("documents":[{"id":1,"name":"Иск.docx","type":"docx","size":"12 КБ","uploaded":"2024-01-15","category":"Иски"},)"
              R"({"id":2,"name":"scan.pdf","type":"pdf","size":"1 МБ","uploaded":"2024-01-16","category":"","path":"/home/u/scan.pdf"}],)"
              R"("reminders":[{"id":3,"title":"Позвонить","date":"2024-02-01","time":"","done":false,"priority":"medium"}],)"
              R"("events":[{"id":4,"type":"filing","title":"Подан иск","date":"2024-01-15"},)"
              R"({"id":5,"type":"note","title":"Заметка","date":"2024-01-20","time":"10:30","description":"описание"}],)"
              R"("hearings":[{"id":6,"date":"2024-03-01","location":"зал 5","result":""},)"
              R"({"id":7,"date":"2024-04-01","time":"14:00","location":"зал 2","note":"взять паспорт","result":"отложено"}],)"
              R"("fileCategories":["Иски","Ходатайства"]})");
}

// The counterpart of the full case: empty lists are written as [] and not dropped, and plain
// strings never set come out as "".
TEST(RecordText, EmptyCaseWritesEveryListAndLinkedClient) {
  Case c;
  c.id = 1;
  c.client_id = 9;
  c.opponent = "ООО \"Ромашка\"";
  // An empty deadline is a value and is written as "", unlike deadline_note, which stays unset and
  // is written as null.
  c.deadline = "";
  expect_text(c,
              R"({"id":1,"number":"","clientId":9,"client":"","clientPhone":"","type":"","title":"","status":"",)"
              R"("court":"","judge":"","lowerCourt":"","lowerJudge":"","lowerNumber":"","opponent":"ООО \"Ромашка\"",)"
              R"("deadline":"","deadlineNote":null,"priority":"","created":"","fee":"","description":"",)"
              R"("documents":[],"reminders":[],"events":[],"hearings":[],"fileCategories":[]})");
}

TEST(RecordText, ClientNoteLeftOutOnlyWhenAbsent) {
  Client with_note{5, "company", "Ромашка", "+7 900", "a@b.ru", "Москва", "", "7701", ""};
  Client without = with_note;
  without.id = 6;
  without.kind = "person";
  // Only reset() removes the key. The copy started with an empty note, which with_note still
  // writes as "note":"".
  without.note.reset();
  expect_text(with_note,
              R"({"id":5,"kind":"company","name":"Ромашка","phone":"+7 900","email":"a@b.ru",)"
              R"("address":"Москва","passport":"","inn":"7701","note":""})");
  // The same two clients inside a list keep the same rule: the first shows its empty note, the
  // second has no note key.
  ClientReviewItem item{"Иванов", "—", {3, 4}, {with_note, without}};
  expect_text(item,
              R"({"name":"Иванов","phone":"—","caseIds":[3,4],"candidates":[)"
              R"({"id":5,"kind":"company","name":"Ромашка","phone":"+7 900","email":"a@b.ru","address":"Москва","passport":"","inn":"7701","note":""},)"
              R"({"id":6,"kind":"person","name":"Ромашка","phone":"+7 900","email":"a@b.ru","address":"Москва","passport":"","inn":"7701"}]})");
  // An empty list carries no element to show its type, so the type is spelled out; the text must
  // be [] and not null.
  expect_text(std::vector<ClientReviewItem>{}, "[]");
}

// The records are built by position, so each expected text also pins which field a value lands in.
// Numbers and booleans are written without quotes, and the slashes and ampersand in the url stay
// as they are.
TEST(RecordText, SmallRecords) {
  expect_text(Category{2, "document", "Доверенности"}, R"({"id":2,"kind":"document","name":"Доверенности"})");
  expect_text(JudicialAct{3, "2024-05-01", "Решение", "https://x/a?b=1&c", true, ""},
              R"({"id":3,"date":"2024-05-01","title":"Решение","url":"https://x/a?b=1&c","fromCourt":true,"note":""})");
  expect_text(CaseInstance{4, "Первая инстанция", "77RS0001", "Суд", "2-1/2024", "2024-01-01", "иск удовлетворён", ""},
              R"({"id":4,"instanceLabel":"Первая инстанция","courtCode":"77RS0001","courtName":"Суд",)"
              R"("instanceNumber":"2-1/2024","date":"2024-01-01","result":"иск удовлетворён","resultUrl":""})");
  expect_text(Speaker{8, 2, ""}, R"({"id":8,"label":2,"name":""})");
  expect_text(TranscriptHit{1, "Встреча", 40, 125000, "добрый день"},
              R"({"recordingId":1,"recordingName":"Встреча","segmentId":40,"startMs":125000,"text":"добрый день"})");
  expect_text(TemplateSummary{3, "Иск", "isk.docx", "2024-01-01 10:00:00"},
              R"({"id":3,"name":"Иск","fileName":"isk.docx","createdAt":"2024-01-01 10:00:00"})");
}

TEST(RecordText, CaseSourceOptionalKeysAndNoSource) {
  // The two unset optionals are card_url and last_sync_at; both keys are missing from the text
  // rather than null.
  CaseSource bare{1, 2, "gas_pravosudie", std::nullopt, "77RS0001", "2-1/2024", "", "", "", std::nullopt};
  expect_text(bare,
              R"({"id":1,"caseId":2,"provider":"gas_pravosudie","courtCode":"77RS0001",)"
              R"("externalNumber":"2-1/2024","uid":"","lastStatus":"","lastMessage":""})");
  // Once set, cardUrl takes its place between provider and courtCode and lastSyncAt goes at the
  // end, so an optional key has a fixed position and is not appended.
  CaseSource full = bare;
  full.card_url = "https://mos-gorsud.ru/x";
  full.last_sync_at = "2024-06-01 08:00:00";
  expect_text(full,
              R"({"id":1,"caseId":2,"provider":"gas_pravosudie","cardUrl":"https://mos-gorsud.ru/x","courtCode":"77RS0001",)"
              R"("externalNumber":"2-1/2024","uid":"","lastStatus":"","lastMessage":"","lastSyncAt":"2024-06-01 08:00:00"})");
  // At the top level an absent record is the text null, and a present one reads exactly as it
  // would without the optional around it.
  expect_text(std::optional<CaseSource>{}, "null");
  expect_text(std::optional<CaseSource>{bare}, to_text(bare));
}

TEST(RecordText, ProposalPayloadKeysAscendAtEveryDepth) {
  SyncProposal p;
  p.id = 1;
  p.case_id = 2;
  p.source_id = 3;
  p.kind = "hearing_add";
  p.dedup_key = "h:2024-05-01";
  p.summary = "Новое заседание";
  // Keys sort by their bytes: "A" comes before "date", and "Б", whose first byte is above ASCII,
  // comes after "z". The object inside the array is sorted as well, {"b":1,"a":2} becoming
  // {"a":2,"b":1}, but array elements keep their order.
  p.payload = SortedJson(Json::parse(R"({"z":1,"time":"10:00","date":{"y":2024,"m":5,"d":[{"b":1,"a":2}]},"Б":0,"A":null})"));
  p.state = "pending";
  p.created_at = "2024-05-01 06:00:00";
  // Kept in a variable because the run report below must contain this same text for its nested
  // proposal.
  const std::string proposal =
      R"({"id":1,"caseId":2,"sourceId":3,"kind":"hearing_add","dedupKey":"h:2024-05-01","summary":"Новое заседание",)"
      R"("payload":{"A":null,"date":{"d":[{"a":2,"b":1}],"m":5,"y":2024},"time":"10:00","z":1,"Б":0},)"
      R"("state":"pending","createdAt":"2024-05-01 06:00:00"})";
  expect_text(p, proposal);

  SyncProposal resolved = p;
  // A default payload is written as null with its key kept, while resolvedAt shows up only now
  // that it is set; in the first text the key is missing.
  resolved.payload = SortedJson();
  resolved.state = "accepted";
  resolved.resolved_at = "2024-05-02 07:00:00";
  expect_text(resolved,
              R"({"id":1,"caseId":2,"sourceId":3,"kind":"hearing_add","dedupKey":"h:2024-05-01","summary":"Новое заседание",)"
              R"("payload":null,"state":"accepted","createdAt":"2024-05-01 06:00:00","resolvedAt":"2024-05-02 07:00:00"})");

  // The count is the largest 32-bit unsigned value, 2^32 - 1. Passing through a signed 32-bit type
  // would turn it into -1.
  SyncRunReport report{"ok", "Найдено: 1", {p}, {"hearing_add"}, 4294967295u};
  expect_text(report, R"({"status":"ok","message":"Найдено: 1","proposals":[)" + proposal +
                          R"(],"newKinds":["hearing_add"],"newActs":4294967295})");
}

TEST(RecordText, TranscriptWithWordArrays) {
  // The path holds single backslashes in memory, and the writer doubles each one in the JSON.
  Recording r{1, 2, "Встреча", "C:\\rec\\a.m4a", 61000, "", "2024-01-01 10:00:00", "done", "accurate",
              0, "Иванов\nПетров", 61000, "", "2024-01-01 10:05:00", ""};
  const std::string recording =
      R"({"id":1,"caseId":2,"name":"Встреча","path":"C:\\rec\\a.m4a","durationMs":61000,"recordedAt":"",)"
      R"("addedAt":"2024-01-01 10:00:00","status":"done","mode":"accurate","speakersHint":0,)"
      R"("dictionary":"Иванов\nПетров","progressMs":61000,"error":"","finishedAt":"2024-01-01 10:05:00","source":""})";
  expect_text(r, recording);

  // Words are written as bare arrays by position, without keys, which makes their field order part
  // of the format. An unset speaker_id stays as null. The word times here lie outside the
  // segment's 0 to 1500 and still come out unchanged, as the writer does not compare them.
  TranscriptSegment s{10, std::nullopt, 0, 1500, "Привет, мир", {{10000, 10420, "Привет,", 80}, {10500, 11000, "мир", 100}},
                      false, true, ""};
  const std::string segment =
      R"({"id":10,"speakerId":null,"startMs":0,"endMs":1500,"text":"Привет, мир",)"
      R"("words":[[10000,10420,"Привет,",80],[10500,11000,"мир",100]],"edited":false,"important":true,"note":""})";
  expect_text(s, segment);

  // The copy covers the opposite cases: a known speaker is written as a number, and an empty word
  // list as [] with its key kept.
  TranscriptSegment spoken = s;
  spoken.speaker_id = 4;
  spoken.words.clear();
  Transcript t{r, {{4, 1, "Судья"}}, {s, spoken}};
  // Built from the two texts checked above, so a record must read the same nested in a transcript
  // as it does alone.
  expect_text(t, R"({"recording":)" + recording + R"(,"speakers":[{"id":4,"label":1,"name":"Судья"}],"segments":[)" +
                     segment +
                     R"(,{"id":10,"speakerId":4,"startMs":0,"endMs":1500,"text":"Привет, мир","words":[],)"
                     R"("edited":false,"important":true,"note":""}]})");
}

TEST(RecordText, ListsOfRecords) {
  // The pair separates absent from empty inside a list: the first hearing loses its time and note
  // keys, the second keeps both with "".
  std::vector<Hearing> hearings{{1, "2024-01-01", std::nullopt, "", std::nullopt, ""},
                                {2, "2024-01-02", "", "зал", "", "x"}};
  expect_text(hearings,
              R"([{"id":1,"date":"2024-01-01","location":"","result":""},)"
              R"({"id":2,"date":"2024-01-02","time":"","location":"зал","note":"","result":"x"}])");
  expect_text(std::vector<Case>{}, "[]");
}

}  // namespace
}  // namespace dumvel::db::models
