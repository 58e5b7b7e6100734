#include "transcript_export/docx.hpp"

#include <zip.h>

#include <memory>

#include "transcript_export/invariant.hpp"
#include "util/unicode.hpp"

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

constexpr std::string_view kNotePrefix = "Отметка: ";

// Appends `text` escaped, or returns false at the first ill-formed UTF-8 sequence, having
// appended part of it. Only ASCII bytes are escaped or dropped, and none of them is part of
// a well-formed multibyte sequence, so runs of bytes that stay are copied whole.
bool append_escaped_well_formed(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b >= 0x80) {
      // Two-byte sequences (Cyrillic) inline; the rest through the decoder, which tells a
      // U+FFFD written in the text from one it stands in for.
      if (b >= 0xC2 && b <= 0xDF && pos + 1 < text.size() && (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80) {
        pos += 2;
        continue;
      }
      const auto at = pos;
      const auto code = util::unicode::next(text, pos);
      if (code == util::unicode::kReplacement && text.substr(at, pos - at) != "\uFFFD") return false;
      // U+FFFE and U+FFFF are not XML characters either: Word and LibreOffice refuse the part.
      if (code == U'\uFFFE' || code == U'\uFFFF') {
        out.append(text.substr(plain, at - plain));
        plain = pos;
      }
      continue;
    }
    std::string_view entity;
    switch (b) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\t':
      case '\n':
      case '\r': ++pos; continue;
      default:
        if (b >= 0x20) {
          ++pos;
          continue;
        }
        // an XML-forbidden control character: dropped
    }
    out.append(text.substr(plain, pos - plain)).append(entity);
    plain = ++pos;
  }
  out.append(text.substr(plain));
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  const auto size = out.size();
  if (append_escaped_well_formed(out, text)) return;
  out.resize(size);
  const bool repaired = append_escaped_well_formed(out, well_formed_utf8(text));
  if (!repaired) invariant_broken("well-formed UTF-8");
}

void open_run(std::string& out, std::string_view properties) {
  out.append("<w:r><w:rPr>").append(properties).append("</w:rPr><w:t xml:space=\"preserve\">");
}

void close_run(std::string& out) { out.append("</w:t></w:r>"); }

void append_run(std::string& out, std::string_view text, std::string_view properties) {
  open_run(out, properties);
  append_escaped(out, text);
  close_run(out);
}

void open_paragraph(std::string& out, std::string_view properties) {
  out.append("<w:p><w:pPr>").append(properties).append("</w:pPr>");
}

void close_paragraph(std::string& out) { out.append("</w:p>"); }

void append_paragraph(std::string& out, std::string_view properties, std::string_view text,
                      std::string_view run_properties) {
  open_paragraph(out, properties);
  append_run(out, text, run_properties);
  close_paragraph(out);
}

// Enough for the whole part unless many characters become entities, so the text is
// written into one block instead of being copied at every doubling.
std::size_t expected_size(const Header& header, const std::vector<Line>& lines) {
  constexpr std::size_t kMarkupPerLine = 320;  // a segment's paragraph, its runs and a stamp
  std::size_t size = kDocumentOpen.size() + kDocumentClose.size() + 2048 + header.case_line.size() +
                     header.recording_name.size() + header.recorded_at.size();
  for (const auto& line : lines) {
    size += kMarkupPerLine + line.speaker_label.size() + line.text.size();
    if (!line.note.empty()) size += kMarkupPerLine + line.note.size();
  }
  return size + size / 16;
}

}  // namespace

std::string escape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_escaped(out, raw);
  return out;
}

std::string run(std::string_view text, std::string_view properties) {
  std::string out;
  append_run(out, text, properties);
  return out;
}

std::string document_xml(const Header& header, const std::vector<Line>& lines, bool timecodes) {
  std::string out;
  out.reserve(expected_size(header, lines));
  out.append(kDocumentOpen);
  append_paragraph(out, kTitleProps, kTitle, kTitleRun);
  for (const auto& line : header_lines(header)) append_paragraph(out, kHeaderProps, line, {});
  append_paragraph(out, kDisclaimerProps, kDisclaimer, kDisclaimerRun);
  for (const auto& line : lines) {
    open_paragraph(out, kLineProps);
    if (auto s = stamp(line.start_ms, header.duration_ms, timecodes); !s.empty()) append_run(out, s, kStampRun);
    if (!line.speaker_label.empty()) {
      // Escaping the label and ": " apart gives what escaping them together gives: the
      // blank and colon cannot complete a sequence the label leaves open.
      open_run(out, kLabelRun);
      append_escaped(out, line.speaker_label);
      out.append(": ");
      close_run(out);
    }
    append_run(out, line.text, line.important ? kImportantRun : std::string_view{});
    close_paragraph(out);
    if (!line.note.empty()) {
      open_paragraph(out, kNoteProps);
      open_run(out, kNoteRun);
      out.append(kNotePrefix);
      append_escaped(out, line.note);
      close_run(out);
      close_paragraph(out);
    }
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

// zip's own default. libzip takes 0 for its best, level 9, which took 2.8 times as long as
// this for an output 4 % smaller.
constexpr zip_uint32_t kDeflateLevel = 6;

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
    must(zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kDeflateLevel) == 0);
  }
  // The parts are compressed and written only here; their buffers live until then.
  must(zip_close(archive.get()) == 0);
  archive.release();
  return read_back(target.get());
}

}  // namespace dumvel::transcript_export
