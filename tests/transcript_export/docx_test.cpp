// The Word package: five Deflate entries, the fixed parts, and document.xml built from the
// paragraph table.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "util/text.hpp"
#include "templates/docx_fixture.hpp"
#include "transcript_export/docx.hpp"
#include "transcript_export/docx_expect.hpp"

namespace dumvel::transcript_export {
namespace {

using templates_test::read_zip;
using namespace std::string_literals;
using namespace transcript_export_test::docx_expect;

// Checks the Word export from its smallest piece up: the constant parts, the escaping of text,
// then whole packages unzipped and compared entry by entry. Exact bytes are the main measure, with
// the expected XML put together by the docx_expect helpers. Parsing is a second check that the
// same bytes are well-formed XML, and it also serves where only the visible text matters.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Whitespace-only text and the XML declaration are kept as nodes, which pugixml drops by default.
// A parse error is reported with EXPECT_TRUE because the ASSERT macros need a function returning
// void; the caller still gets a document after a failure.
pugi::xml_document parsed(std::string_view xml) {
  pugi::xml_document doc;
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration);
  EXPECT_TRUE(result) << result.description() << " at " << result.offset;
  return doc;
}

TEST(DocxParts, FixedPartsAreWellFormedAndPinnedBySize) {
  struct Row {
    std::string_view bytes;
    std::size_t size;
    const char* root;
    const char* xmlns_attribute;
    const char* xmlns;
  };
  const Row rows[] = {
      {docx::kContentTypes, 557, "Types", "xmlns", "http://schemas.openxmlformats.org/package/2006/content-types"},
      {docx::kPackageRels, 298, "Relationships", "xmlns", "http://schemas.openxmlformats.org/package/2006/relationships"},
      {docx::kDocumentRels, 283, "Relationships", "xmlns", "http://schemas.openxmlformats.org/package/2006/relationships"},
      {docx::kStyles, 498, "w:styles", "xmlns:w", kW},
  };
  for (const auto& row : rows) {
    // The size is pinned as well as the content checks below, so an edit to a fixed part must also
    // change the number in its row.
    EXPECT_EQ(row.bytes.size(), row.size) << row.root;
    EXPECT_TRUE(row.bytes.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<"));
    // Equal first and last positions mean a single line feed. Two npos results would also be
    // equal, but the check above fails when there is none.
    EXPECT_EQ(row.bytes.find('\n'), row.bytes.rfind('\n')) << "one line feed, after the declaration";
    auto doc = parsed(row.bytes);
    EXPECT_STREQ(doc.document_element().name(), row.root);
    EXPECT_STREQ(doc.document_element().attribute(row.xmlns_attribute).value(), row.xmlns);
  }
  // Nodes live only as long as their document: each document is kept while it is read.
  const auto types = parsed(docx::kContentTypes);
  // A missing element or attribute gives a null handle in pugixml whose value is an empty string,
  // so a lost entry shows as a failed comparison and not as a crash.
  EXPECT_STREQ(types.document_element()
                   .find_child_by_attribute("Override", "PartName", "/word/styles.xml")
                   .attribute("ContentType")
                   .value(),
               "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml");
  const auto package_rels = parsed(docx::kPackageRels);
  EXPECT_STREQ(package_rels.document_element().child("Relationship").attribute("Type").value(),
               "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument");
  const auto document_rels = parsed(docx::kDocumentRels);
  EXPECT_STREQ(document_rels.document_element().child("Relationship").attribute("Type").value(),
               "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles");
}

TEST(DocxEscape, FourEntitiesInOrderAndForbiddenCharactersDropped) {
  // Input is raw text, never markup: the ampersand of an existing &amp; is escaped again, giving
  // &amp;amp;. The apostrophe passes unchanged.
  EXPECT_EQ(docx::escape("a&b<c>d\"e'f &amp;"), "a&amp;b&lt;c&gt;d&quot;e'f &amp;amp;");
  // Tab, line feed and carriage return are the only characters below U+0020 that XML 1.0 allows,
  // so they stay while the others vanish without a replacement.
  EXPECT_EQ(docx::escape("x\x01y\x0b\x0c\x1f\tz\n\r"s), "xy\tz\n\r");
  // The s suffix keeps the text after the zero byte; as a plain C string the input would end at
  // "a".
  EXPECT_EQ(docx::escape("a\0b"s), "ab");
  // Broken bytes are replaced, not dropped: 0xFF is never valid in UTF-8, and 0xC3 is a lead byte
  // cut off by the end of the text.
  EXPECT_EQ(docx::escape("a\xff&\xc3"s), "a\uFFFD&amp;\uFFFD");
  EXPECT_EQ(docx::run("t", ""), "<w:r><w:rPr></w:rPr><w:t xml:space=\"preserve\">t</w:t></w:r>");
}

// The escape copies untouched stretches whole and decodes only what is not plain Cyrillic
// or ASCII; it must give what the three steps one after another give, on every mix of
// broken and well-formed UTF-8, and a label must escape alone as it does with ": " after it.
TEST(DocxEscape, SameAsRepairThenDropThenReplace) {
  // Repair comes first so that the drop step sees whole characters. Replacing byte by byte is then
  // sound, since every byte of a multi-byte UTF-8 character is 0x80 or above and cannot match the
  // four ASCII cases.
  const auto reference = [](std::string_view raw) {
    std::string out;
    for (char c : util::drop_xml_forbidden(well_formed_utf8(raw))) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
      }
    }
    return out;
  };
  // Among the pieces are truncated sequences, overlong forms (C0 AF), a surrogate (ED A0 80), a
  // value above U+10FFFF (F4 90 80 80), and U+FFFE and U+FFFF, which are well-formed UTF-8 but
  // forbidden in XML.
  const std::string pieces[] = {"", "a&b<c>d\"e'f", "x\x01y\x1f\t\n\r", "\xff\xfe", "\xc3", "\xc3(", "\xe2\x82",
                                "\xed\xa0\x80", "\xef\xbf\xbd", "\xf4\x90\x80\x80", "\xc0\xaf", "\xc1\xbf",
                                "\xe0\x80\x80", "\xf0\x9d\x84\x9e", "\xef\xbf\xbe", "\xef\xbf\xbf", "тест", "Ёё€", "\xd0", "\x80\xbf", "nul\0"s};
  for (const auto& a : pieces)
    for (const auto& b : pieces) {
      // Joining two pieces also tests the seam: "\xc3" followed by "\x80\xbf" becomes one valid
      // character, C3 80, and a stray BF.
      const std::string text = a + b;
      EXPECT_EQ(docx::escape(text), reference(text)) << testing::PrintToString(text);
      // A lead byte cut off at the end of a label must not swallow the colon that follows it.
      EXPECT_EQ(docx::escape(text) + ": ", docx::escape(text + ": ")) << testing::PrintToString(text);
    }
}

TEST(Docx, PackageOfFiveEntriesWithTheTableBody) {
  Header header{"А40-1 — Иск", "Беседа", "2024-05-01", 600'000};
  std::vector<Line> lines{
      {"Анна", "Здравствуйте & \"добрый\" <день>", "", 61'000, false},
      {"", "Важно", "проверить", 62'000, true},
      {"Говорящий 2", "", "", 63'000, true},
  };
  const std::string head = p(kHeaderProps, r("Дело: А40-1 — Иск")) + p(kHeaderProps, r("Запись: Беседа")) +
                           p(kHeaderProps, r("Дата записи: 01.05.2024")) + p(kHeaderProps, r("Длительность: 10:00")) +
                           kDisclaimerParagraph;
  const std::string& grey = kGrey;
  const std::string& bold = kBold;
  const std::string& yellow = kYellow;

  auto entries = read_zip(to_docx(header, lines, true));
  // Fatal on a mismatch, because the lines below index the entries directly.
  ASSERT_EQ(entries.size(), 5u);
  const char* names[] = {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/document.xml",
                         "word/styles.xml"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << names[i];
  }
  EXPECT_EQ(entries[0].bytes, docx::kContentTypes);
  EXPECT_EQ(entries[1].bytes, docx::kPackageRels);
  EXPECT_EQ(entries[2].bytes, docx::kDocumentRels);
  EXPECT_EQ(entries[4].bytes, docx::kStyles);
  // The first line starts at 61,000 ms, hence "[01:01] ". The second has no speaker and so no bold
  // run, and its note becomes a paragraph of its own. The third has empty text yet still gets a
  // highlighted run, while its empty note adds no paragraph.
  EXPECT_EQ(entries[3].bytes,
            document(head +
                              p(kLineProps, r("[01:01] ", grey) + r("Анна: ", bold) +
                                                r("Здравствуйте &amp; &quot;добрый&quot; &lt;день&gt;")) +
                              p(kLineProps, r("[01:02] ", grey) + r("Важно", yellow)) + note("проверить") +
                              p(kLineProps, r("[01:03] ", grey) + r("Говорящий 2: ", bold) + r("", yellow))));
  // Called for the expectation inside it; the returned document is not needed.
  parsed(entries[3].bytes);

  // Without time codes a segment paragraph has at most the label and the text.
  auto plain = read_zip(to_docx(header, lines, false))[3].bytes;
  EXPECT_EQ(plain, document(head + p(kLineProps, r("Анна: ", bold) + r("Здравствуйте &amp; &quot;добрый&quot; &lt;день&gt;")) +
                                     p(kLineProps, r("Важно", yellow)) + note("проверить") +
                                     p(kLineProps, r("Говорящий 2: ", bold) + r("", yellow))));
}

TEST(Docx, EmptyTranscriptAndControlCharactersStillParse) {
  Header header{"", "за\x01пись"s, "", 0};
  auto empty = read_zip(to_docx(header, {}, true));
  ASSERT_EQ(empty.size(), 5u);
  // An empty case line and an empty date each leave out their header line, while a zero duration
  // is still written as 00:00.
  EXPECT_EQ(empty[3].bytes, document(p(kHeaderProps, r("Запись: запись")) +
                                              p(kHeaderProps, r("Длительность: 00:00")) + kDisclaimerParagraph));

  std::vector<Line> lines{{"Ан\x02на"s, "текст\x0b\x1b с\tтабом"s, "\x08заметка"s, 0, true}};
  // load_buffer copies its input, so the document outlives the temporary entry it was read from.
  auto doc = parsed(read_zip(to_docx(header, lines, true))[3].bytes);
  auto body = doc.document_element().child("w:body");
  std::string text;
  // Label and text lie in separate runs, so the texts are joined before searching across them.
  // pugixml does not resolve namespaces, and "w:t" is matched as the literal element name.
  for (auto t : body.select_nodes("//w:t")) text += t.node().text().get();
  EXPECT_NE(text.find("Анна: текст с\tтабом"), std::string::npos) << text;
  EXPECT_NE(text.find("Отметка: заметка"), std::string::npos) << text;
}

}  // namespace
}  // namespace dumvel::transcript_export
