// The PDF export's own layout: words measured with the fonts' advances, lines broken at
// white space, pages broken at a fixed bottom. Positions are in points from the page's
// top-left corner, y growing downward; a text item's y is its baseline.
#pragma once

#include <string>
#include <vector>

#include "transcript_export/measure.hpp"

namespace dumvel::transcript_export {

inline constexpr float kPageWidth = 595;
inline constexpr float kPageHeight = 842;
inline constexpr float kColumnLeft = 70;
inline constexpr float kColumnWidth = 475;
inline constexpr float kTop = 56;
inline constexpr float kBottom = 782;  // no baseline below this
inline constexpr float kPageNumberBaseline = 812;

enum class Face { Regular, Bold, Grey };

struct Run {
  Face face = Face::Regular;
  std::string text;
};

struct Placed {
  float x = 0;
  float y = 0;
  Face face = Face::Regular;
  std::string text;  // one word
  float size = 0;
};

using Page = std::vector<Placed>;

float line_height(float size);

// The page builder: paragraphs append their words to the last page, opening pages as the
// cursor reaches the bottom. There is always at least one page.
class Pdf {
 public:
  Pdf(const MeasureFont& regular, const MeasureFont& bold);

  void paragraph(const std::vector<Run>& runs, float size, float indent, float space_after);
  void skip(float points) { cursor += points; }

  std::vector<Page> pages;
  float cursor = kTop;

 private:
  struct Piece {
    float x;
    Face face;
    std::string word;
  };
  void place(Face face, std::string word, float w);
  void flush();

  const MeasureFont& regular_;
  const MeasureFont& bold_;
  // The paragraph being laid out.
  float size_ = 0;
  float indent_ = 0;
  float available_ = 0;
  float gap_ = 0;
  float x_ = 0;
  std::vector<Piece> line_;
};

}  // namespace dumvel::transcript_export
