// Drawing the laid-out pages into a PDF: cairo's PDF surface, with the words shaped by
// HarfBuzz and both faces loaded from memory, so no system font can stand in.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcript_export/export.hpp"
#include "transcript_export/pdf_layout.hpp"

namespace dumvel::transcript_export {

struct PdfFiles {
  std::span<const std::uint8_t> regular;
  std::span<const std::uint8_t> bold;
};

struct PdfMetadata {
  std::string title;
  std::string language;  // a language tag such as "ru"
  std::string creator;
};

// Every page with its placed words, then "i из n" under each page when there are several.
// Fails with "шрифт не загрузился" or "PDF не собрался: {}".
std::expected<Bytes, std::string> draw_pdf(const std::vector<Page>& pages, PdfFiles fonts,
                                           const PdfMetadata& metadata);

// Adds /Lang to the document catalog of a finished PDF with an incremental update: a new
// catalog object, an xref section for it and a trailer pointing back to the old one.
// Fails with a description when the file has no classic xref table and trailer.
std::expected<void, std::string> add_catalog_language(Bytes& pdf, std::string_view language);

}  // namespace dumvel::transcript_export
