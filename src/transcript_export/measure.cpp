/*
 * Turns a font file into advance tables and sums text widths from them. The constructor does the
 * FreeType work and drops the face at its end, so later lookups read only the tables. The regular
 * and bold fonts are built on first use and then shared as constants.
 */
#include "transcript_export/measure.hpp"

#include <memory>

#include "transcript_export/fonts.hpp"
#include "transcript_export/freetype.hpp"
#include "transcript_export/invariant.hpp"
#include "util/unicode.hpp"

namespace dumvel::transcript_export {

namespace {

constexpr std::int32_t kMissing = -1;

struct FaceDone {
  void operator()(FT_Face face) const { freetype_done_face(face); }
};

}  // namespace

MeasureFont::MeasureFont(std::span<const std::uint8_t> file) : dense_(kDense, kMissing) {
  std::unique_ptr<FT_FaceRec_, FaceDone> face(freetype_memory_face(file));
  if (!face) invariant_broken("a font for measuring did not load");
  if (face->units_per_EM > 0) units_per_em_ = static_cast<float>(face->units_per_EM);
  if (!face->charmap) return;  // no usable character map: every character counts as missing
  // Walk the character map once; measuring then needs no FreeType call.
  FT_UInt glyph = 0;
  // FreeType reports the end of the map by setting the glyph index to 0.
  for (FT_ULong c = FT_Get_First_Char(face.get(), &glyph); glyph != 0; c = FT_Get_Next_Char(face.get(), c, &glyph)) {
    FT_Fixed units = 0;
    // With no scaling the advance comes in font units; a glyph that fails here leaves its
    // character missing.
    if (FT_Get_Advance(face.get(), glyph, FT_LOAD_NO_SCALE, &units) != 0) continue;
    auto advance = static_cast<std::int32_t>(units);
    if (c < kDense) {
      dense_[c] = advance;
    } else {
      sparse_.emplace(static_cast<char32_t>(c), advance);
    }
  }
}

std::int32_t MeasureFont::advance(char32_t c) const {
  if (c < kDense) return dense_[c];
  auto it = sparse_.find(c);
  return it == sparse_.end() ? kMissing : it->second;
}

const MeasureFont& MeasureFont::regular() {
  static const MeasureFont font(fonts::pt_serif_regular());
  return font;
}

const MeasureFont& MeasureFont::bold() {
  static const MeasureFont font(fonts::pt_serif_bold());
  return font;
}

float width(const MeasureFont& font, std::string_view text, float size) {
  float total = 0;
  for (char32_t c : util::unicode::code_points(text)) {
    auto advance = font.advance(c);
    // At size 11 with 1000 units per em, an advance of 600 adds 6.6 points, and a missing
    // character adds 5.5.
    total += advance < 0 ? size * 0.5f : static_cast<float>(advance) * size / font.units_per_em();
  }
  return total;
}

}  // namespace dumvel::transcript_export
