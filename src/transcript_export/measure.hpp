// Text measurement for the PDF layout: a font's character map and advance widths, read
// once through FreeType. No kerning, ligatures or shaping take part.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dumvel::transcript_export {

class MeasureFont {
 public:
  // Reads a font file's character map and advances; a file FreeType cannot read is a
  // fault of the build (the fonts are fixed data) and ends the process.
  explicit MeasureFont(std::span<const std::uint8_t> file);

  // The advance of `c` in font units, or a negative value when the font lacks it.
  std::int32_t advance(char32_t c) const;
  float units_per_em() const { return units_per_em_; }

  // PT Serif Regular and Bold, read once for the whole run.
  static const MeasureFont& regular();
  static const MeasureFont& bold();

 private:
  static constexpr char32_t kDense = 0x3000;  // Latin, Cyrillic and punctuation in one table
  float units_per_em_ = 1000;
  std::vector<std::int32_t> dense_;
  std::unordered_map<char32_t, std::int32_t> sparse_;
};

// The sum over the characters of advance × size / units per em, with half the size for a
// character the font lacks.
float width(const MeasureFont& font, std::string_view text, float size);

}  // namespace dumvel::transcript_export
