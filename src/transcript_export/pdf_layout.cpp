/*
 * Breaks runs of text into words, words into lines and lines into pages. paragraph() sets the
 * state for one paragraph and passes each word to place(), which collects a line and calls flush()
 * when the next word does not fit. flush() moves the cursor down and turns the collected words
 * into page items with absolute positions.
 */
#include "transcript_export/pdf_layout.hpp"

#include <unicode/uchar.h>

#include "util/unicode.hpp"

namespace dumvel::transcript_export {

namespace {

bool is_mark(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// A word wider than the column, cut between characters into pieces that fit (a character
// keeps its combining marks; a lone character wider than the column is a piece alone).
std::vector<std::string> pieces(const MeasureFont& font, std::string_view word, float size, float available) {
  std::vector<std::string> out;
  std::string piece;
  float piece_width = 0;
  auto points = util::unicode::code_points(word);
  for (auto it = points.begin(); it != points.end();) {
    auto from = it.offset();
    ++it;
    while (it != points.end() && is_mark(*it)) ++it;
    auto character = word.substr(from, it.offset() - from);
    float w = width(font, character, size);
    // The emptiness test lets a character wider than the column start a piece without first
    // emitting an empty one.
    if (!piece.empty() && piece_width + w > available) {
      out.push_back(std::move(piece));
      piece.clear();
      piece_width = 0;
    }
    piece += character;
    piece_width += w;
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace

float line_height(float size) { return size * 15.5f / 11.0f; }

Pdf::Pdf(const MeasureFont& regular, const MeasureFont& bold) : pages(1), regular_(regular), bold_(bold) {}

void Pdf::paragraph(const std::vector<Run>& runs, float size, float indent, float space_after) {
  size_ = size;
  indent_ = indent;
  available_ = kColumnWidth - indent;
  // The gap comes from the regular face for all runs, so bold and grey words are spaced alike.
  gap_ = width(regular_, " ", size);
  x_ = 0;
  line_.clear();
  for (const auto& run : runs) {
    const MeasureFont& font = run.face == Face::Bold ? bold_ : regular_;
    for (auto word : util::unicode::split_white_space(run.text)) {
      float w = width(font, word, size);
      if (w <= available_) {
        place(run.face, std::string(word), w);
        continue;
      }
      for (auto& piece : pieces(font, word, size, available_)) {
        // Measured before the call, because the piece is moved from among the arguments and their
        // evaluation order is unspecified.
        float piece_width = width(font, piece, size);
        place(run.face, std::move(piece), piece_width);
      }
    }
  }
  if (!line_.empty()) flush();
  cursor += space_after;
}

void Pdf::place(Face face, std::string word, float w) {
  // The trailing gap is not counted: with 475 available, x_ at 450 and a word of 25 still fits.
  // The first word of a line is placed without this test.
  if (x_ > 0 && x_ + w > available_) {
    flush();
    x_ = 0;
  }
  line_.push_back({x_, face, std::move(word)});
  x_ = x_ + w + gap_;
}

void Pdf::flush() {
  float h = line_height(size_);
  // At size 11 a line takes 15.5 points, so 46 lines from the top reach 769; the next would reach
  // 784.5, past 782, and opens a page with its baseline at 71.5.
  if (cursor + h > kBottom) {
    pages.emplace_back();
    cursor = kTop;
  }
  cursor += h;
  auto& page = pages.back();
  for (auto& piece : line_) page.push_back({kColumnLeft + indent_ + piece.x, cursor, piece.face, std::move(piece.word), size_});
  line_.clear();
}

}  // namespace dumvel::transcript_export
