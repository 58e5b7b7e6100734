/*
 * Lays out the title, header lines, disclaimer and segments in reading order, then hands the
 * finished pages to the drawing step. Layout measures with the same two font files that drawing
 * embeds, so line breaks match the drawn faces.
 */
#include <fmt/format.h>

#include "transcript_export/fonts.hpp"
#include "transcript_export/pdf_layout.hpp"
#include "transcript_export/pdf_writer.hpp"

namespace dumvel::transcript_export {

std::expected<Bytes, std::string> to_pdf(const Header& header, const std::vector<Line>& lines, bool timecodes) {
  Pdf pdf(MeasureFont::regular(), MeasureFont::bold());
  pdf.paragraph({{Face::Bold, std::string(kTitle)}}, 14, 0, 10);
  for (auto& line : header_lines(header)) pdf.paragraph({{Face::Regular, well_formed_utf8(line)}}, 11, 0, 0);
  pdf.skip(8);
  pdf.paragraph({{Face::Grey, std::string(kDisclaimer)}}, 9.5f, 0, 12);
  std::vector<Run> runs;
  for (const auto& line : lines) {
    runs.clear();
    if (auto s = stamp(line.start_ms, header.duration_ms, timecodes); !s.empty()) runs.push_back({Face::Grey, std::move(s)});
    // No blank after the colon: words are set apart by the gap.
    if (!line.speaker_label.empty()) runs.push_back({Face::Bold, well_formed_utf8(line.speaker_label) + ":"});
    // Pushed even when the text is empty; a paragraph whose runs hold no words draws no line but
    // still adds its trailing space.
    runs.push_back({Face::Regular, well_formed_utf8(line.text)});
    pdf.paragraph(runs, 11, 0, 5);
    // A note is a paragraph of its own, so a page break may separate it from its segment.
    if (!line.note.empty()) pdf.paragraph({{Face::Grey, "Отметка: " + well_formed_utf8(line.note)}}, 10, 24, 5);
  }
  return draw_pdf(pdf.pages, {fonts::pt_serif_regular(), fonts::pt_serif_bold()},
                  {fmt::format("Расшифровка — {}", well_formed_utf8(header.recording_name)), "ru", "Dumvel"});
}

}  // namespace dumvel::transcript_export
