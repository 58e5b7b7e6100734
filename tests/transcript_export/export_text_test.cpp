// The content every export format shares, and the plain-text file byte for byte.
#include <gtest/gtest.h>

#include "transcript_export/export.hpp"

namespace dumvel::transcript_export {
namespace {

using db::models::Case;
using db::models::Recording;
using db::models::Speaker;
using db::models::Transcript;
using db::models::TranscriptSegment;

// Pins the steps the export goes through before any format-specific work, then the text file made
// from them. A case and a recording become a header and its printed lines, and a transcript
// becomes a list of lines with speaker labels and clamped times. The sample transcript gathers the
// awkward inputs once and feeds both the label test and the byte comparison.
TEST(ExportHeader, CaseLineJoinsOnlyWhatIsThere) {
  struct Row {
    const char* number;
    const char* title;
    const char* case_line;
  };
  for (auto [number, title, expected] : {Row{"А40-1/2024", "О взыскании", "А40-1/2024 — О взыскании"},
                                         Row{"", "О взыскании", "О взыскании"}, Row{"А40-1/2024", "", "А40-1/2024"},
                                         Row{"", "", ""}}) {
    Case c;
    c.number = number;
    c.title = title;
    EXPECT_EQ(make_header(Recording{}, c).case_line, expected) << number << "|" << title;
  }
}

TEST(ExportHeader, Lines) {
  struct Row {
    Header header;
    std::vector<std::string> lines;
  };
  // Durations are cut to whole seconds, so 3,599,999 ms gives 59:59, and the hour field appears
  // from 3,600,000 ms. Of the dates, "2024-05-01" is turned round, and so is "2024--01" with its
  // empty middle part. A two-digit year, a fourth part or dots leave the date as it came. An empty
  // recording name still gets its line.
  const Row rows[] = {
      {{"А40-1 — Иск", "Запись 1", "2024-05-01", 0},
       {"Дело: А40-1 — Иск", "Запись: Запись 1", "Дата записи: 01.05.2024", "Длительность: 00:00"}},
      {{"", "x", "", 3'599'999}, {"Запись: x", "Длительность: 59:59"}},
      {{"", "x", "01.05.2024", 3'600'000}, {"Запись: x", "Дата записи: 01.05.2024", "Длительность: 1:00:00"}},
      {{"", "x", "24-05-01", 36'000'000}, {"Запись: x", "Дата записи: 24-05-01", "Длительность: 10:00:00"}},
      {{"", "x", "2024-05-01-02", 61'999}, {"Запись: x", "Дата записи: 2024-05-01-02", "Длительность: 01:01"}},
      {{"", "", "2024--01", 0}, {"Запись: ", "Дата записи: 01..2024", "Длительность: 00:00"}},
  };
  for (const auto& row : rows) EXPECT_EQ(header_lines(row.header), row.lines) << row.header.recorded_at;
}

TEST(ExportHeader, MillisecondsAreClampedAndHeldIn32Bits) {
  EXPECT_EQ(export_ms(-5), 0u);
  // 4,294,967,296 is 2 to the power 32, so a value beyond 32 bits wraps to its remainder, here 7,
  // and is not capped at the maximum.
  EXPECT_EQ(export_ms(4'294'967'296 + 7), 7u);
  Recording r;
  r.duration_ms = -1;
  EXPECT_EQ(header_lines(make_header(r, Case{})).back(), "Длительность: 00:00");
}

TEST(ExportStamp, FormFollowsTheTotalDuration) {
  struct Row {
    std::uint32_t start, duration;
    bool timecodes;
    const char* stamp;
  };
  // The total duration picks the form, not the start. A start of 3,725,000 ms is 62 minutes 5
  // seconds and prints as [62:05] under a total of 3,599,999 ms, while 187,999 ms gets an hour
  // field of 0 once the total reaches 3,600,000 ms.
  for (auto [start, duration, timecodes, expected] : {
           Row{187'000, 600'000, true, "[03:07] "},
           Row{3'725'000, 3'599'999, true, "[62:05] "},  // minutes not reduced under an hour
           Row{187'999, 3'600'000, true, "[0:03:07] "},
           Row{3'787'000, 7'200'000, true, "[1:03:07] "},
           Row{187'000, 600'000, false, ""},
       })
    EXPECT_EQ(stamp(start, duration, timecodes), expected) << start << "/" << duration;
}

Transcript sample_transcript() {
  Transcript t;
  t.recording.name = "Беседа";
  t.recording.duration_ms = 600'000;
  // Two speakers share id 10, and the speaker with id 11 has no name, only the number 3.
  t.speakers = {{10, 1, "Анна"}, {11, 3, ""}, {10, 2, "второй с тем же id"}};
  auto segment = [](std::optional<std::int64_t> speaker, std::int64_t start, std::string text, std::string note,
                    bool important) {
    TranscriptSegment s;
    s.speaker_id = speaker;
    s.start_ms = start;
    s.text = std::move(text);
    s.note = std::move(note);
    s.important = important;
    return s;
  };
  // Besides the plain first case, these cover a note with the important flag, no speaker with a
  // negative start and a line break in the text, and id 99, which matches no speaker.
  t.segments = {segment(10, 1'000, "Здравствуйте.", "", false), segment(11, 65'000, "Добрый день", "проверить", true),
                segment(std::nullopt, -3, "без говорящего\nвторая строка", "", false),
                segment(99, 70'000, "чужой говорящий", "", false)};
  return t;
}

TEST(ExportLines, SpeakerLabelsAndFields) {
  auto got = lines(sample_transcript());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].speaker_label, "Анна");  // the first speaker with the id
  // The fallback label is built from the speaker's number, 3, and not from the id 11 or the place
  // in the list.
  EXPECT_EQ(got[1].speaker_label, "Говорящий 3");
  EXPECT_EQ(got[2].speaker_label, "");
  // An id that matches no speaker gives the same empty label as having no speaker at all.
  EXPECT_EQ(got[3].speaker_label, "");
  EXPECT_EQ(got[1].note, "проверить");
  EXPECT_TRUE(got[1].important);
  EXPECT_EQ(got[2].start_ms, 0u);
}

TEST(ExportTxt, ByteForByte) {
  auto t = sample_transcript();
  Header header{"А40-1 — Иск", "Беседа", "2024-05-01", 600'000};
  const std::string head =
      "РАСШИФРОВКА АУДИОЗАПИСИ\n\n"
      "Дело: А40-1 — Иск\nЗапись: Беседа\nДата записи: 01.05.2024\nДлительность: 10:00\n"
      "\nРасшифровка сделана автоматически программой Dumvel и может содержать ошибки — сверяйте её с "
      "аудиозаписью.\n\n";
  // Lines keep the order of the segments, so [00:00] follows [01:05]. A line break inside a
  // segment is written as it is, without indent or a second stamp, and the important flag leaves
  // no trace in plain text.
  EXPECT_EQ(to_txt(header, lines(t), true), head +
                                                "[00:01] Анна: Здравствуйте.\n"
                                                "[01:05] Говорящий 3: Добрый день\n"
                                                "    Отметка: проверить\n"
                                                "[00:00] без говорящего\nвторая строка\n"
                                                "[01:10] чужой говорящий\n");
  EXPECT_EQ(to_txt(header, lines(t), false), head +
                                                 "Анна: Здравствуйте.\n"
                                                 "Говорящий 3: Добрый день\n"
                                                 "    Отметка: проверить\n"
                                                 "без говорящего\nвторая строка\n"
                                                 "чужой говорящий\n");
  // With no lines the file is the head alone, its closing blank line included.
  EXPECT_EQ(to_txt(header, {}, true), head);
  // The size counts UTF-8 bytes: 85 Cyrillic letters at two each, three for the dash, and 20 for
  // the ASCII letters, spaces and full stop.
  EXPECT_EQ(kDisclaimer.size(), 193u);
}

}  // namespace
}  // namespace dumvel::transcript_export
