// The Word form of a transcript export: a minimal WordprocessingML package of five parts,
// of which only word/document.xml depends on the transcript. Every paragraph and run
// carries its formatting directly; the styles part holds only document defaults.
#pragma once

#include <string>
#include <string_view>

#include "transcript_export/export.hpp"

namespace dumvel::transcript_export::docx {

// The four fixed parts, byte for byte.
extern const std::string_view kContentTypes;
extern const std::string_view kPackageRels;
extern const std::string_view kDocumentRels;
extern const std::string_view kStyles;

// `& < > "` as entities, XML-forbidden control characters dropped, ill-formed UTF-8 as
// U+FFFD; the rest unchanged.
std::string escape(std::string_view text);
// One run: the properties fragment as it is, then the escaped text.
std::string run(std::string_view text, std::string_view properties);
// The whole word/document.xml.
std::string document_xml(const Header& header, const std::vector<Line>& lines, bool timecodes);

}  // namespace dumvel::transcript_export::docx
