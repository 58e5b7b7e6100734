// The PDF layout: measuring, the line break rule at its edge, white space, page breaks and
// words wider than the column.
#include <gtest/gtest.h>

#include "transcript_export/pdf_layout.hpp"

namespace dumvel::transcript_export {
namespace {

const MeasureFont& regular() { return MeasureFont::regular(); }
const MeasureFont& bold() { return MeasureFont::bold(); }

// At size 125 every advance of a 1000-unit font scales to a multiple of 1/8, which a
// float holds exactly, so edge cases can be built to the last bit.
constexpr float kExact = 125;

TEST(PdfWidth, AdvancesScaledAndHalfTheSizeForMissingCharacters) {
  ASSERT_EQ(regular().units_per_em(), 1000);
  auto a = regular().advance(U'Д');
  ASSERT_GT(a, 0);
  EXPECT_FLOAT_EQ(width(regular(), "Д", 11), a * 11 / 1000.0f);
  EXPECT_LT(regular().advance(U'\uE000'), 0);                    // private use: not in PT Serif
  EXPECT_FLOAT_EQ(width(regular(), "\uE000\uE000", 10), 10.0f);  // half the size each
  EXPECT_FLOAT_EQ(width(regular(), "Д\uE000", 11), a * 11 / 1000.0f + 5.5f);
  EXPECT_GT(width(bold(), "Д", 11), width(regular(), "Д", 11));
  EXPECT_EQ(width(regular(), "", 11), 0);
}

TEST(PdfLayout, AWordThatFitsExactlyStaysOnItsLine) {
  float a = width(regular(), "Да", kExact), b = width(regular(), "нет", kExact), gap = width(regular(), " ", kExact);
  float exact = kColumnWidth - (a + gap + b);
  ASSERT_EQ(kColumnWidth - exact, a + gap + b);  // the available width is the sum, exactly
  for (auto [indent, same_line] : {std::pair{exact, true}, std::pair{exact + 0.125f, false}}) {
    Pdf pdf(regular(), bold());
    pdf.paragraph({{Face::Regular, "Да нет"}}, kExact, indent, 0);
    const auto& items = pdf.pages.at(0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].y == items[1].y, same_line) << indent;
    EXPECT_EQ(items[1].x, same_line ? kColumnLeft + indent + a + gap : kColumnLeft + indent);
  }
}

TEST(PdfLayout, RunsShareLinesAndWhiteSpaceIsOneGap) {
  Pdf pdf(regular(), bold());
  pdf.paragraph({{Face::Grey, "[00:01] "}, {Face::Bold, "Анна:"}, {Face::Regular, "  раз\t\nдва\u00a0\u3000три \r\n"}}, 11,
                0, 5);
  const auto& items = pdf.pages.at(0);
  ASSERT_EQ(items.size(), 5u);
  float gap = width(regular(), " ", 11);
  float x = kColumnLeft;
  const std::pair<Face, const char*> expected[] = {
      {Face::Grey, "[00:01]"}, {Face::Bold, "Анна:"}, {Face::Regular, "раз"}, {Face::Regular, "два"}, {Face::Regular, "три"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].face, expected[i].first);
    EXPECT_EQ(items[i].text, expected[i].second);
    EXPECT_FLOAT_EQ(items[i].x, x);
    EXPECT_FLOAT_EQ(items[i].y, kTop + 15.5f);
    EXPECT_EQ(items[i].size, 11);
    x += width(expected[i].first == Face::Bold ? bold() : regular(), expected[i].second, 11) + gap;
  }
  EXPECT_FLOAT_EQ(pdf.cursor, kTop + 15.5f + 5);
}

TEST(PdfLayout, AParagraphWithoutWordsTakesOnlyItsSpaceAfter) {
  Pdf pdf(regular(), bold());
  pdf.paragraph({{Face::Regular, " \n\t "}}, 11, 0, 5);
  EXPECT_TRUE(pdf.pages.at(0).empty());
  EXPECT_EQ(pdf.cursor, kTop + 5);
}

TEST(PdfLayout, LineHeights) {
  for (auto [size, height] : {std::pair{14.0f, 19.727f}, {11.0f, 15.5f}, {10.0f, 14.091f}, {9.5f, 13.386f}})
    EXPECT_NEAR(line_height(size), height, 0.0005f) << size;
}

TEST(PdfLayout, PageBreakAtTheBottomBaseline) {
  // A baseline exactly on the bottom still fits; a little below goes to a new page.
  for (auto [cursor, new_page] : {std::pair{kBottom - 15.5f, false}, std::pair{kBottom - 15.5f + 0.01f, true}}) {
    Pdf pdf(regular(), bold());
    pdf.cursor = cursor;
    pdf.paragraph({{Face::Regular, "слово"}}, 11, 0, 5);
    ASSERT_EQ(pdf.pages.size(), new_page ? 2u : 1u);
    EXPECT_EQ(pdf.pages.back().at(0).y, new_page ? kTop + 15.5f : kBottom);
    EXPECT_EQ(pdf.cursor, (new_page ? kTop + 15.5f : kBottom) + 5);
  }
  // A long paragraph splits across pages; its space after comes at its end.
  Pdf pdf(regular(), bold());
  std::string text;
  for (int i = 0; i < 800; ++i) text += "слово ";
  pdf.paragraph({{Face::Regular, text}}, 11, 0, 5);
  ASSERT_GE(pdf.pages.size(), 2u);
  for (const auto& page : pdf.pages)
    for (const auto& item : page) EXPECT_LE(item.y, kBottom);
  EXPECT_EQ(pdf.pages[1].front().y, kTop + 15.5f);
  EXPECT_EQ(pdf.cursor, pdf.pages.back().back().y + 5);
}

TEST(PdfLayout, AWordWiderThanTheColumnIsCutIntoPiecesThatFit) {
  const std::string long_word(300, 'W');
  // A combining breve after each и must stay with its letter.
  std::string marked;
  for (int i = 0; i < 120; ++i) marked += "и\u0306";
  for (auto [indent, word] : {std::pair{0.0f, long_word}, std::pair{24.0f, marked}}) {
    Pdf pdf(regular(), bold());
    pdf.paragraph({{Face::Regular, "начало " + word + " конец"}}, 11, indent, 0);
    const auto& items = pdf.pages.at(0);
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(items.front().text, "начало");
    EXPECT_EQ(items.back().text, "конец");
    std::string joined;
    for (std::size_t i = 1; i + 1 < items.size(); ++i) {
      joined += items[i].text;
      EXPECT_EQ(items[i].x, kColumnLeft + indent) << "each piece starts a line";
      EXPECT_LE(items[i].x + width(regular(), items[i].text, 11), kColumnLeft + kColumnWidth);
      EXPECT_FALSE(items[i].text.starts_with("\u0306"));
    }
    EXPECT_EQ(joined, word);
    EXPECT_EQ(items.back().y, items[items.size() - 2].y) << "the next word follows the last piece";
  }
}

}  // namespace
}  // namespace dumvel::transcript_export
