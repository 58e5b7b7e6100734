#include "transcript_export/docx.hpp"

#include <zip.h>

#include <memory>

#include "transcript_export/invariant.hpp"
#include "util/text.hpp"

namespace dumvel::transcript_export {

namespace docx {

#define DUMVEL_XML_DECLARATION "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
#define DUMVEL_W_NAMESPACE "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
#define DUMVEL_RELS_NAMESPACE "http://schemas.openxmlformats.org/package/2006/relationships"
#define DUMVEL_RELATIONSHIP_TYPE "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"

const std::string_view kContentTypes =
    DUMVEL_XML_DECLARATION
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "</Types>";

const std::string_view kPackageRels =
    DUMVEL_XML_DECLARATION
    "<Relationships xmlns=\"" DUMVEL_RELS_NAMESPACE "\">"
    "<Relationship Id=\"rId1\" Type=\"" DUMVEL_RELATIONSHIP_TYPE "officeDocument\" Target=\"word/document.xml\"/>"
    "</Relationships>";

const std::string_view kDocumentRels =
    DUMVEL_XML_DECLARATION
    "<Relationships xmlns=\"" DUMVEL_RELS_NAMESPACE "\">"
    "<Relationship Id=\"rId1\" Type=\"" DUMVEL_RELATIONSHIP_TYPE "styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// Times New Roman 12 pt for every script, Russian, no space after paragraphs, 1.15 lines.
const std::string_view kStyles =
    DUMVEL_XML_DECLARATION
    "<w:styles xmlns:w=\"" DUMVEL_W_NAMESPACE "\">"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Times New Roman\" w:hAnsi=\"Times New Roman\" w:cs=\"Times New Roman\" "
    "w:eastAsia=\"Times New Roman\"/>"
    "<w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/><w:lang w:val=\"ru-RU\"/>"
    "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
    "<w:spacing w:after=\"0\" w:line=\"276\" w:lineRule=\"auto\"/>"
    "</w:pPr></w:pPrDefault></w:docDefaults>"
    "</w:styles>";

namespace {

constexpr std::string_view kDocumentOpen =
    DUMVEL_XML_DECLARATION "<w:document xmlns:w=\"" DUMVEL_W_NAMESPACE "\"><w:body>";
// A4 portrait; margins 2 cm top and bottom, 3 cm left, 1.5 cm right.
constexpr std::string_view kDocumentClose =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1134\" w:right=\"850\" w:bottom=\"1134\" w:left=\"1701\" w:header=\"709\" w:footer=\"709\" "
    "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

#undef DUMVEL_XML_DECLARATION
#undef DUMVEL_W_NAMESPACE
#undef DUMVEL_RELS_NAMESPACE
#undef DUMVEL_RELATIONSHIP_TYPE

constexpr std::string_view kTitleProps = "<w:jc w:val=\"center\"/><w:spacing w:after=\"240\"/>";
constexpr std::string_view kTitleRun = "<w:b/><w:sz w:val=\"28\"/>";
constexpr std::string_view kHeaderProps = "<w:spacing w:after=\"0\"/>";
constexpr std::string_view kDisclaimerProps = "<w:spacing w:before=\"240\" w:after=\"240\"/>";
constexpr std::string_view kDisclaimerRun = "<w:i/><w:color w:val=\"6E6E6E\"/>";
constexpr std::string_view kLineProps = "<w:spacing w:after=\"120\"/>";
constexpr std::string_view kStampRun = "<w:color w:val=\"6E6E6E\"/>";
constexpr std::string_view kLabelRun = "<w:b/>";
constexpr std::string_view kImportantRun = "<w:highlight w:val=\"yellow\"/>";
constexpr std::string_view kNoteProps = "<w:ind w:left=\"567\"/><w:spacing w:after=\"120\"/>";
constexpr std::string_view kNoteRun = "<w:i/>";

void paragraph(std::string& out, std::string_view properties, std::string_view runs) {
  out.append("<w:p><w:pPr>").append(properties).append("</w:pPr>").append(runs).append("</w:p>");
}

}  // namespace

std::string escape(std::string_view raw) {
  const std::string text = util::drop_xml_forbidden(well_formed_utf8(raw));
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string run(std::string_view text, std::string_view properties) {
  std::string out = "<w:r><w:rPr>";
  out.append(properties).append("</w:rPr><w:t xml:space=\"preserve\">").append(escape(text)).append("</w:t></w:r>");
  return out;
}

std::string document_xml(const Header& header, const std::vector<Line>& lines, bool timecodes) {
  std::string out(kDocumentOpen);
  paragraph(out, kTitleProps, run(kTitle, kTitleRun));
  for (const auto& line : header_lines(header)) paragraph(out, kHeaderProps, run(line, {}));
  paragraph(out, kDisclaimerProps, run(kDisclaimer, kDisclaimerRun));
  std::string runs;
  for (const auto& line : lines) {
    runs.clear();
    if (auto s = stamp(line.start_ms, header.duration_ms, timecodes); !s.empty()) runs += run(s, kStampRun);
    if (!line.speaker_label.empty()) runs += run(line.speaker_label + ": ", kLabelRun);
    runs += run(line.text, line.important ? kImportantRun : std::string_view{});
    paragraph(out, kLineProps, runs);
    if (!line.note.empty()) paragraph(out, kNoteProps, run("Отметка: " + line.note, kNoteRun));
  }
  out.append(kDocumentClose);
  return out;
}

}  // namespace docx

namespace {

struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Writing into memory fails only without memory or through a fault of ours.
void must(bool ok) {
  if (!ok) invariant_broken("in-memory zip");
}

Bytes read_back(zip_source_t* source) {
  must(zip_source_open(source) == 0);
  Bytes out;
  must(zip_source_seek(source, 0, SEEK_END) == 0);
  auto size = zip_source_tell(source);
  must(size >= 0 && zip_source_seek(source, 0, SEEK_SET) == 0);
  out.resize(static_cast<std::size_t>(size));
  must(zip_source_read(source, out.data(), out.size()) == size);
  zip_source_close(source);
  return out;
}

}  // namespace

Bytes to_docx(const Header& header, const std::vector<Line>& lines, bool timecodes) {
  const std::string document = docx::document_xml(header, lines, timecodes);
  const std::pair<const char*, std::string_view> parts[] = {
      {"[Content_Types].xml", docx::kContentTypes},
      {"_rels/.rels", docx::kPackageRels},
      {"word/_rels/document.xml.rels", docx::kDocumentRels},
      {"word/document.xml", document},
      {"word/styles.xml", docx::kStyles},
  };

  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  zip_error_fini(&error);
  must(target != nullptr);
  zip_source_keep(target.get());  // ours, for reading back after the archive lets go
  zip_error_init(&error);
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  zip_error_fini(&error);
  if (!archive) zip_source_free(target.get());  // the reference the archive did not take
  must(archive != nullptr);
  for (const auto& [name, bytes] : parts) {
    zip_source_t* data = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    must(data != nullptr);
    auto index = zip_file_add(archive.get(), name, data, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(data);
    must(index >= 0);
    must(zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) == 0);
  }
  // The parts are compressed and written only here; their buffers live until then.
  must(zip_close(archive.get()) == 0);
  archive.release();
  return read_back(target.get());
}

}  // namespace dumvel::transcript_export
