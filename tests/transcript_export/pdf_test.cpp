// The finished PDF as poppler reads it: metadata, fonts, text order, page numbers, word
// positions, and the language entry added by the incremental update.
#include <gtest/gtest.h>

#include <algorithm>

#include "transcript_export/fonts.hpp"
#include "transcript_export/pdf_writer.hpp"
#include "transcript_export/pdf_tools.hpp"

namespace dumvel::transcript_export {
namespace {

using transcript_export_test::PdfFile;

// The last field is the length in milliseconds: 600'000 is printed as "10:00", and the ISO date
// comes out as 01.05.2024.
Header sample_header() { return {"А40-1/2024 — О взыскании", "Беседа с клиентом", "2024-05-01", 600'000}; }

// The index goes into each text, so a test can look the lines up by number and check their order.
// Odd lines have a speaker, every fifth a note, so labelled, unlabelled and annotated lines
// alternate.
std::vector<Line> many_lines(int count) {
  std::vector<Line> out;
  for (int i = 0; i < count; ++i)
    out.push_back({i % 2 ? "Анна" : "", "Реплика номер " + std::to_string(i) + " о сроках и доказательствах по делу.",
                   i % 5 == 0 ? "важно" : "", static_cast<std::uint32_t>(i) * 1000, false});
  return out;
}

// Takes a string because a letter such as "Ж" is two bytes in UTF-8, which the std::string(n,
// char) constructor cannot repeat.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// pdftotext's own paragraph guesses aside: words and their order.
std::string words_of(std::string text) {
  // Runs are collapsed first, so at most one blank is left at either end for the second pattern to
  // trim.
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  return std::regex_replace(text, std::regex("^ | $"), "");
}

Bytes pdf_of(const Header& header, const std::vector<Line>& lines, bool timecodes = true) {
  auto pdf = to_pdf(header, lines, timecodes);
  // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
  // caller goes on with empty bytes.
  EXPECT_TRUE(pdf.has_value()) << (pdf ? "" : pdf.error());
  return pdf.value_or(Bytes{});
}

TEST(Pdf, OnePageWithMetadataFontsAndTextInOrder) {
  std::vector<Line> lines{{"Анна", "Добрый день.", "проверить", 65'000, true}, {"", "Ответ без говорящего.", "", 70'000, false}};
  PdfFile file(pdf_of(sample_header(), lines));
  auto info = file.info();
  EXPECT_NE(info.find("Title:           Расшифровка — Беседа с клиентом\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         Dumvel\n"), std::string::npos) << info;
  EXPECT_EQ(file.pages(), 1);
  EXPECT_NE(info.find("595 x 842 pts (A4)"), std::string::npos);

  auto fonts = file.fonts();
  // The three "yes" columns of pdffonts say that the face is embedded, is a subset and has a
  // ToUnicode map. A search, not a full match, lets the subset tag stand before the name.
  for (const char* face : {"PTSerif-Regular", "PTSerif-Bold"})
    EXPECT_TRUE(std::regex_search(fonts, std::regex(std::string(face) + R"(\s+.*\s+yes\s+yes\s+yes)"))) << fonts;

  // 65'000 ms gives [01:05]. A note follows its line under its own label, and the line with an
  // empty speaker has neither name nor colon.
  EXPECT_EQ(words_of(file.text()),
            "РАСШИФРОВКА АУДИОЗАПИСИ "
            "Дело: А40-1/2024 — О взыскании Запись: Беседа с клиентом Дата записи: 01.05.2024 Длительность: 10:00 "
            "Расшифровка сделана автоматически программой Dumvel и может содержать ошибки — сверяйте её с "
            "аудиозаписью. "
            "[01:05] Анна: Добрый день. "
            "Отметка: проверить "
            "[01:10] Ответ без говорящего.");
}

TEST(Pdf, WithoutTimecodesLinesStartWithTheLabelOrTheText) {
  std::vector<Line> lines{{"Анна", "Добрый день.", "", 65'000, false}, {"", "Ответ.", "", 70'000, false}};
  auto text = PdfFile(pdf_of(sample_header(), lines, false)).text();
  // Starting from the last word of the notice shows that nothing is printed between it and the
  // first line.
  EXPECT_TRUE(words_of(text).ends_with("аудиозаписью. Анна: Добрый день. Ответ.")) << text;
  EXPECT_EQ(text.find('['), std::string::npos);
}

TEST(Pdf, EveryPageIsNumberedWhenThereAreSeveral) {
  PdfFile file(pdf_of(sample_header(), many_lines(150)));
  int n = file.pages();
  // More than two pages, so that at least one is neither the first nor the last.
  ASSERT_GT(n, 2);
  for (int i = 1; i <= n; ++i) {
    auto text = file.text(i);
    auto number = std::to_string(i) + " из " + std::to_string(n);
    // The line break after the total matters: without it "1 из 1" would also be found in "1 из
    // 12".
    EXPECT_NE(text.find(number + "\n"), std::string::npos) << "page " << i << ": " << text.substr(text.size() - 40);
  }
  // The segments come out in order, across the pages.
  auto all = file.text();
  std::size_t at = 0;
  for (int i = 0; i < 150; ++i) {
    // The blank after the number keeps 1 from matching 10. Each search starts at the previous hit,
    // so a line out of order is not found.
    auto next = all.find("Реплика номер " + std::to_string(i) + " ", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
}

TEST(Pdf, WordsStayInsideTheColumnWhereTheLayoutPutThem) {
  auto lines = many_lines(3);
  // An unbroken run of 300 wide letters, and below it a long word in a note, are too wide for one
  // line and have to be split.
  lines.push_back({"", "до " + std::string(200, 'W') + std::string(100, 'm') + " после", "", 9'000, false});
  lines.push_back({"", "", "примечание " + repeat("Ж", 120), 9'500, false});
  PdfFile file(pdf_of(sample_header(), lines));
  auto words = file.words();
  ASSERT_FALSE(words.empty());
  for (const auto& w : words) {
    EXPECT_LE(w.x_max, kColumnLeft + kColumnWidth + 0.01) << w.text;
    EXPECT_GE(w.x_min, kColumnLeft - 0.01) << w.text;
  }
  std::string pieces;
  // Collects the fragments made only of W and m. A lost letter, a swapped fragment or an added
  // hyphen would make the joined string differ from the original run.
  for (const auto& w : words)
    if (w.text.find_first_not_of("Wm") == std::string::npos) pieces += w.text;
  EXPECT_EQ(pieces, std::string(200, 'W') + std::string(100, 'm'));

  // The drawn words are the placed words, at the layout's x.
  Pdf layout(MeasureFont::regular(), MeasureFont::bold());
  // Laying out the title alone gives the expected x of its first two words, which are then
  // compared with what poppler measures in the drawn file.
  layout.paragraph({{Face::Bold, std::string(kTitle)}}, 14, 0, 10);
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0].text, "РАСШИФРОВКА");
  EXPECT_NEAR(words[0].x_min, layout.pages[0][0].x, 0.05);
  EXPECT_NEAR(words[1].x_min, layout.pages[0][1].x, 0.05);
}

// Follows startxref to the last xref section and the catalog object it names.
std::string last_catalog(const Bytes& pdf) {
  std::string file(pdf.begin(), pdf.end());
  // An incremental update appends its own xref section and startxref and leaves the earlier ones
  // in place, so the search runs from the end. The 9 skips the keyword itself, and stoul skips the
  // line break.
  auto xref = std::stoul(file.substr(file.rfind("startxref") + 9));
  EXPECT_EQ(file.compare(xref, 4, "xref"), 0);
  std::smatch m;
  // Kept in a named string because the match results hold iterators into it.
  std::string tail = file.substr(xref);
  EXPECT_TRUE(std::regex_search(tail, m, std::regex(R"(/Root (\d+) 0 R)")));
  // Copied out before m is reused by the next search.
  auto root = m[1].str();
  // The updated section has to open with a subsection of one entry, the catalog: a ten-digit byte
  // offset, generation 00000 and n for in use.
  EXPECT_TRUE(std::regex_search(tail, m, std::regex("xref\n" + root + R"( 1\n(\d{10}) 00000 n \n)"))) << tail;
  auto at = std::stoul(m[1]);
  // The 6 is the length of " 0 obj"; for root "12" eight characters are compared.
  EXPECT_EQ(file.compare(at, root.size() + 6, root + " 0 obj"), 0);
  return file.substr(at, file.find("endobj", at) - at);
}

TEST(Pdf, LanguageEntryInAnIncrementalUpdate) {
  auto pdf = pdf_of(sample_header(), {});
  auto catalog = last_catalog(pdf);
  EXPECT_NE(catalog.find("/Lang (ru)"), std::string::npos) << catalog;
  // The new catalog object replaces the old one whole, so its former entries must be carried over
  // along with the language.
  EXPECT_NE(catalog.find("/Type /Catalog"), std::string::npos) << catalog;
  EXPECT_NE(catalog.find("/Pages "), std::string::npos) << catalog;
  std::string file(pdf.begin(), pdf.end());
  // Objects that the update does not repeat are reached through /Prev, which points to the earlier
  // xref section.
  EXPECT_NE(file.find("/Prev "), std::string::npos);
  // poppler reads the amended file without complaint.
  PdfFile amended(pdf);
  // Run directly and not through info(), which looks at stderr only when the exit status is wrong;
  // a warning with status 0 would pass unnoticed there.
  test_support::Child info("/usr/bin/pdfinfo", {amended.path()});
  info.close_stdin();
  while (info.read_line()) {
  }
  EXPECT_EQ(info.wait(), 0);
  EXPECT_EQ(info.read_stderr(), "");
}

TEST(Pdf, IllFormedUtf8IsDrawnAsReplacementCharacters) {
  // 0xFF never occurs in UTF-8, and 0xC3 needs a continuation byte where a blank follows. Each
  // stray byte becomes one U+FFFD, and the letters around it stay.
  auto text = PdfFile(pdf_of(sample_header(), {{"Ан\xffна", "до\xc3 после", "", 0, false}})).text();
  // The font has no glyph for U+FFFD, so its drawn width may differ from the measured one.
  text = std::regex_replace(text, std::regex("\\s+"), "");
  EXPECT_TRUE(text.ends_with("Ан\uFFFDна:до\uFFFDпосле")) << text;
}

TEST(Pdf, UnreadableFontsAndBrokenFiles) {
  const std::uint8_t junk[] = {1, 2, 3, 4};
  std::vector<Page> pages(1);
  // The junk takes each font's place in turn, so both faces are shown to be checked.
  EXPECT_EQ(draw_pdf(pages, {junk, fonts::pt_serif_bold()}, {"t", "ru", "Dumvel"}).error(), "шрифт не загрузился");
  EXPECT_EQ(draw_pdf(pages, {fonts::pt_serif_regular(), junk}, {"t", "ru", "Dumvel"}).error(), "шрифт не загрузился");

  std::string not_pdf = "%PDF-1.5\nno table here\n";
  Bytes bytes(not_pdf.begin(), not_pdf.end());
  EXPECT_FALSE(add_catalog_language(bytes, "ru").has_value());
  // A failed call leaves the caller's buffer as it was.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), not_pdf);
}

}  // namespace
}  // namespace dumvel::transcript_export
