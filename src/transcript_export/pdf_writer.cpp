/*
 * Draws placed words into a PDF held in memory and adds the document language at the end. Each
 * font file is loaded twice, as a cairo face for drawing and a HarfBuzz font for shaping. For each
 * word the painter shapes, converts the glyph positions to page points and passes glyphs and text
 * to cairo together. cairo streams its output into a byte vector, which is complete only once the
 * surface is finished; the language update needs that complete file.
 */
#include "transcript_export/pdf_writer.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <hb.h>

#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "transcript_export/freetype.hpp"
#include "transcript_export/invariant.hpp"

namespace dumvel::transcript_export {

namespace {

// Makes a C destroy function part of the deleter's type, so the smart pointers below store no
// function pointer.
template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_destroy>>;
using ContextPtr = std::unique_ptr<cairo_t, Deleter<cairo_destroy>>;
using CairoFacePtr = std::unique_ptr<cairo_font_face_t, Deleter<cairo_font_face_destroy>>;
using OptionsPtr = std::unique_ptr<cairo_font_options_t, Deleter<cairo_font_options_destroy>>;
using HbFontPtr = std::unique_ptr<hb_font_t, Deleter<hb_font_destroy>>;
using HbBufferPtr = std::unique_ptr<hb_buffer_t, Deleter<hb_buffer_destroy>>;

constexpr double kGrey = 110.0 / 255.0;
constexpr float kPageNumberSize = 9;

// One face as the writer uses it: cairo draws and embeds it, HarfBuzz shapes with it.
struct DrawFont {
  CairoFacePtr cairo;
  HbFontPtr shaper;
  float units_per_em = 1000;
};

// cairo identifies user data by the key's address, so the contents do not matter but the object
// must have static lifetime.
const cairo_user_data_key_t kFreetypeFaceKey{};

std::optional<DrawFont> make_font(std::span<const std::uint8_t> file) {
  FT_Face ft = freetype_memory_face(file);
  if (!ft) return std::nullopt;
  // cairo may keep the face past this export; it frees the FreeType face when it lets go.
  CairoFacePtr cairo(cairo_ft_font_face_create_for_ft_face(ft, 0));
  // Once the user data is attached, cairo owns the FreeType face and frees it through the
  // callback. If either step fails the face still belongs to this function.
  if (cairo_font_face_status(cairo.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_font_face_set_user_data(cairo.get(), &kFreetypeFaceKey, ft,
                                    [](void* face) { freetype_done_face(static_cast<FT_Face>(face)); }) !=
          CAIRO_STATUS_SUCCESS) {
    // The cairo face refers to the FreeType face, so it is let go first.
    cairo.reset();
    freetype_done_face(ft);
    return std::nullopt;
  }
  // HarfBuzz reads the same bytes on its own, without FreeType.
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(file.data()), static_cast<unsigned>(file.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  // The HarfBuzz face holds its own reference to the blob, as the font does to the face below, so
  // the local references can be dropped at once.
  hb_blob_destroy(blob);
  unsigned glyphs = hb_face_get_glyph_count(face);
  auto upem = static_cast<int>(hb_face_get_upem(face));
  HbFontPtr shaper(hb_font_create(face));
  hb_face_destroy(face);
  // HarfBuzz reports no error for bytes it cannot read; it gives an empty face, which shows as
  // zero glyphs. The FreeType face is then freed through the cairo face's user data.
  if (glyphs == 0) return std::nullopt;
  // With the scale equal to the units per em, shaping results come in font units, which draw()
  // converts to points.
  hb_font_set_scale(shaper.get(), upem, upem);
  return DrawFont{std::move(cairo), std::move(shaper), static_cast<float>(upem)};
}

// Called from cairo's C code, which an exception must not cross. A failed allocation becomes a
// write error that later shows in the surface's status.
cairo_status_t append_to(void* closure, const unsigned char* data, unsigned int length) {
  try {
    auto* out = static_cast<Bytes*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
}

// Draws words through one cairo context, shaping each with HarfBuzz and telling cairo
// which bytes each glyph stands for, so the text can be copied back out of the PDF.
class WordPainter {
 public:
  // The context is borrowed: it must outlive the painter.
  explicit WordPainter(cairo_t* cr) : cr_(cr), buffer_(hb_buffer_create()) {}

  void fill(bool grey) {
    double level = grey ? kGrey : 0.0;
    cairo_set_source_rgba(cr_, level, level, level, 1.0);
  }

  void draw(const DrawFont& font, float size, float x, float y, std::string_view word) {
    // Fonts are compared by address, so a DrawFont must stay in place while the painter is in use.
    if (&font != font_ || size != size_) {
      cairo_set_font_face(cr_, font.cairo.get());
      cairo_set_font_size(cr_, size);
      font_ = &font;
      size_ = size;
    }
    hb_buffer_t* buffer = buffer_.get();
    // Also clears the direction, script and language of the previous word; the guess below fills
    // in only what is unset.
    hb_buffer_reset(buffer);
    // Adding UTF-8 makes each cluster value a byte offset into `word`, which clusters_of() relies
    // on.
    hb_buffer_add_utf8(buffer, word.data(), static_cast<int>(word.size()), 0, static_cast<int>(word.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font.shaper.get(), buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);

    // At size 11 with 1000 units per em the scale is 0.011, so an advance of 600 moves the pen 6.6
    // points.
    const double scale = size / font.units_per_em;
    glyphs_.resize(count);
    double pen_x = x, pen_y = y;
    for (unsigned i = 0; i < count; ++i) {
      // HarfBuzz counts y upward and cairo downward, hence the subtractions for y.
      glyphs_[i] = {infos[i].codepoint, pen_x + positions[i].x_offset * scale, pen_y - positions[i].y_offset * scale};
      pen_x += positions[i].x_advance * scale;
      pen_y -= positions[i].y_advance * scale;
    }
    bool backward = HB_DIRECTION_IS_BACKWARD(hb_buffer_get_direction(buffer));
    if (clusters_of(infos, count, word.size(), backward)) {
      cairo_show_text_glyphs(cr_, word.data(), static_cast<int>(word.size()), glyphs_.data(), static_cast<int>(count),
                             clusters_.data(), static_cast<int>(clusters_.size()),
                             backward ? CAIRO_TEXT_CLUSTER_FLAG_BACKWARD : cairo_text_cluster_flags_t{});
    } else {
      // The same glyphs at the same places, but without the word's bytes attached.
      cairo_show_glyphs(cr_, glyphs_.data(), static_cast<int>(count));
    }
  }

 private:
  // Groups of glyphs with one cluster value, in logical order; false when the shaper's
  // clusters do not rise monotonically, which cairo would refuse.
  bool clusters_of(const hb_glyph_info_t* infos, unsigned count, std::size_t bytes, bool backward) {
    clusters_.clear();
    // HarfBuzz returns right-to-left glyphs in visual order, so they are read from the end to get
    // logical order.
    auto at = [&](unsigned k) { return infos[backward ? count - 1 - k : k].cluster; };
    unsigned k = 0;
    // cairo wants the clusters to cover the whole text, so the first must start at byte 0. An
    // empty word also ends here.
    if (count == 0 || at(0) != 0) return false;
    while (k < count) {
      unsigned start = at(k), end = k;
      while (end < count && at(end) == start) ++end;
      // For a 4-byte word with glyph clusters 0, 0, 2 the first group spans 2 bytes and 2 glyphs,
      // and the second the remaining 2 bytes and 1 glyph.
      std::size_t next = end < count ? at(end) : bytes;
      if (next <= start) return false;
      clusters_.push_back({static_cast<int>(next - start), static_cast<int>(end - k)});
      k = end;
    }
    return true;
  }

  cairo_t* cr_;
  HbBufferPtr buffer_;
  std::vector<cairo_glyph_t> glyphs_;
  std::vector<cairo_text_cluster_t> clusters_;
  const DrawFont* font_ = nullptr;
  float size_ = 0;
};

std::string not_built(cairo_status_t status) { return fmt::format("PDF не собрался: {}", cairo_status_to_string(status)); }

// Glyph positions come from the layout; hinting must not move them.
void unhinted(cairo_t* cr) {
  OptionsPtr options(cairo_font_options_create());
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, options.get());
}

}  // namespace

std::expected<Bytes, std::string> draw_pdf(const std::vector<Page>& pages, PdfFiles fonts,
                                           const PdfMetadata& metadata) {
  auto regular = make_font(fonts.regular);
  auto bold = make_font(fonts.bold);
  if (!regular || !bold) return std::unexpected("шрифт не загрузился");

  // Declared before the surface, so on an early return the surface is destroyed first and anything
  // it still writes reaches a live vector.
  Bytes out;
  // The surface is finished before `out` is read; the fonts outlive the surface's use of them.
  SurfacePtr surface(cairo_pdf_surface_create_for_stream(append_to, &out, kPageWidth, kPageHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) invariant_broken("the PDF page size was refused");
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, metadata.title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, metadata.creator.c_str());
  {
    // The inner scope releases the painter and then the context before the surface is finished.
    ContextPtr cr(cairo_create(surface.get()));
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
    unhinted(cr.get());
    WordPainter painter(cr.get());
    const auto& measure = MeasureFont::regular();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      for (const auto& item : pages[i]) {
        painter.fill(item.face == Face::Grey);
        painter.draw(item.face == Face::Bold ? *bold : *regular, item.size, item.x, item.y, item.text);
      }
      if (pages.size() > 1) {
        auto number = fmt::format("{} из {}", i + 1, pages.size());
        // Centres the number by its unshaped width: a width of 35 puts its left edge at 280.
        float w = width(measure, number, kPageNumberSize);
        painter.fill(true);
        painter.draw(*regular, kPageNumberSize, (kPageWidth - w) * 0.5f, kPageNumberBaseline, number);
      }
      // Emits the page and clears the surface for the next; a page without words is still emitted.
      cairo_show_page(cr.get());
    }
    // A cairo context keeps its first error and ignores later drawing, so one check after the loop
    // covers all pages.
    if (auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) return std::unexpected(not_built(status));
  }
  // Finishing writes the rest of the file through append_to(), so write errors can first appear
  // here and the status is read again.
  cairo_surface_finish(surface.get());
  if (auto status = cairo_surface_status(surface.get()); status != CAIRO_STATUS_SUCCESS)
    return std::unexpected(not_built(status));
  surface.reset();
  // Must follow the finish, because the update looks for the trailer at the end of the file.
  if (auto added = add_catalog_language(out, metadata.language); !added)
    return std::unexpected(fmt::format("PDF не собрался: {}", added.error()));
  return out;
}

}  // namespace dumvel::transcript_export
