/*
 * Checks the template code at two levels: first the string functions for dates, case values,
 * visible text, paragraph filling and the well-formedness check, then `render_docx` on whole
 * archives. The package tests build a zip in memory, render it and read single entries back, so a
 * wrong byte shows up in a comparison of text or entry contents. Filling has two passes: a
 * placeholder held by one text element is replaced where it stands, and one spread over several
 * runs has its text gathered into the first of them. The later tests hold the renderer to limits
 * of time, memory, entry count and unpacked size, and to the error each kind of bad input gives.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>

#include "docx_fixture.hpp"
#include "support/child.hpp"
#include "templates/templates.hpp"

namespace dumvel::templates {
namespace {

using templates_test::document_xml;
using templates_test::entry;
using templates_test::make_docx;
using templates_test::make_zip;
using templates_test::read_zip;

// One placeholder cut between a bold and an italic run, after ordinary text. Once filled, the
// value has to take the bold of the run where the placeholder begins, and the italic run has
// nothing left to hold.
const std::string kSplitClient =
    "<w:p w:rsidR=\"1\"><w:pPr><w:jc w:val=\"center\"/></w:pPr>"
    "<w:r><w:rPr><w:b/></w:rPr><w:t>Клиент: {{КЛИ</w:t></w:r>"
    "<w:r><w:rPr><w:i/></w:rPr><w:t>ЕНТ}}</w:t></w:r></w:p>";

// The pieces between hyphens are reversed and joined with dots only when there are exactly three
// of them; otherwise the input comes back as it was. The pieces are not checked for being numbers:
// "2024-05-01 10:00:00" has the third piece "01 10:00:00", which therefore moves to the front
// whole, and "--" is three empty pieces, hence "..".
TEST(FormatRuDate, ReordersExactlyThreePieces) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01", "01.05.2024"}, {"a-b-c", "c.b.a"}, {"2024-05-01 10:00:00", "01 10:00:00.05.2024"},
      {"2023-11", "2023-11"},       {"", ""},           {"1-2-3-4", "1-2-3-4"},
      {"--", ".."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(format_ru_date(in), out) << in;
}

// A field the case leaves unset still gets a key with an empty value, so its placeholder
// disappears from the document instead of staying there in braces.
TEST(ValuesForCase, FillsAllThirteenFromTheCase) {
  db::models::Case c;
  c.client = " Иванов ";
  c.client_phone = "+7 900";
  c.number = "A-1";
  c.created = "2023-11-07";
  auto values = values_for_case(c, "2024-01-02");
  // Counted before the lookups by `operator[]` below; the loop after it then names the placeholder
  // that has no value.
  ASSERT_EQ(values.size(), 13u);
  for (const auto& p : PLACEHOLDERS) EXPECT_TRUE(values.contains(p.text)) << p.text;
  EXPECT_EQ(values["{{КЛИЕНТ}}"], " Иванов ");  // as stored, not trimmed
  EXPECT_EQ(values["{{ТЕЛЕФОН_КЛИЕНТА}}"], "+7 900");
  EXPECT_EQ(values["{{НОМЕР_ДЕЛА}}"], "A-1");
  EXPECT_EQ(values["{{ОППОНЕНТ}}"], "");
  EXPECT_EQ(values["{{ПРЕДСТАВИТЕЛЬ_ОППОНЕНТА}}"], "");
  // Both dates go through the day-first reordering. Today's date is an argument, so the expected
  // text does not depend on the clock.
  EXPECT_EQ(values["{{ДАТА_ОТКРЫТИЯ}}"], "07.11.2023");
  EXPECT_EQ(values["{{СЕГОДНЯ}}"], "02.01.2024");
  EXPECT_STREQ(PLACEHOLDERS[0].text, "{{КЛИЕНТ}}");
  EXPECT_STREQ(PLACEHOLDERS[0].description, "ФИО / наименование клиента");
}

// Tabs, breaks and empty elements add nothing, not even a space, and deleted text and field codes
// are left out. Character references are decoded: `&#1046;` and `&#x416;` are the same letter,
// since 0x416 is 1046. An element with an unknown entity, a surrogate code or a bare ampersand is
// dropped whole, which is why "bad" is missing along with its `&nbsp;`.
TEST(VisibleText, JoinsTextElementsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"<w:r><w:t>a</w:t></w:r><w:r><w:t xml:space=\"preserve\"> b</w:t></w:r>", "a b"},
      {"<w:t>x</w:t><w:tab/><w:br/><w:t/><w:t>y</w:t>", "xy"},
      {"<w:tbl><w:t>&lt;&amp;&gt;&quot;&apos;&#1046;&#x416;</w:t></w:tbl>", "<&>\"'ЖЖ"},
      {"<w:t>ok</w:t><w:t>&nbsp;bad</w:t><w:t>&#xD800;</w:t><w:t>a & b</w:t>", "ok"},
      {"<w:delText>gone</w:delText><w:instrText>FIELD</w:instrText><w:t>kept</w:t>", "kept"},
      {"<w:t\n>no</w:t><w:t>unterminated", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(visible_text(in), out) << in;
}

// The in-place pass leaves everything but the placeholder's own characters alone: the text element
// gains no `xml:space` attribute, unlike one rewritten by the split pass.
TEST(FillPart, PlaceholderInOneRunIsReplacedInPlace) {
  std::string xml = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Клиент {{КЛИЕНТ}}.</w:t></w:r><w:r><w:tab/></w:r></w:p>";
  EXPECT_EQ(fill_part(xml, {{"{{КЛИЕНТ}}", "Иванов"}}),
            "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Клиент Иванов.</w:t></w:r><w:r><w:tab/></w:r></w:p>");
}

// The value joins the text already in the first run, "Клиент: ", and the second run is removed
// together with its italic. The rewritten element is marked `preserve`, without which a reader may
// drop spaces at its ends. The paragraph that follows must come out byte for byte.
TEST(FillPart, SplitPlaceholderRebuildsItsParagraph) {
  std::string xml = "<w:body>" + kSplitClient + "<w:p><w:r><w:t>other</w:t></w:r></w:p></w:body>";
  EXPECT_EQ(fill_part(xml, {{"{{КЛИЕНТ}}", "Иванов"}}),
            "<w:body><w:p w:rsidR=\"1\"><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
            "<w:t xml:space=\"preserve\">Клиент: Иванов</w:t></w:r></w:p><w:p><w:r><w:t>other</w:t></w:r></w:p>"
            "</w:body>");
}

// A value is plain text, and both passes have to escape it before it enters the markup; otherwise
// a client name with "&" or "<" would make the part unreadable as XML.
TEST(FillPart, ValuesAreEscapedInBothPasses) {
  ValueMap values{{"{{КЛИЕНТ}}", "A & B <\"'>"}};
  EXPECT_EQ(fill_part("<w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p>", values),
            "<w:p><w:r><w:t>A &amp; B &lt;&quot;&apos;&gt;</w:t></w:r></w:p>");
  // The text after the placeholder is the delicate part here: its `&amp;` has to stay escaped
  // exactly once, neither turned into a bare "&" nor into `&amp;amp;`. It also starts with a
  // space, so its element needs `preserve`.
  EXPECT_EQ(fill_part("<w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}} &amp;</w:t></w:r></w:p>", values),
            "<w:p><w:r><w:t xml:space=\"preserve\">A &amp; B &lt;&quot;&apos;&gt;</w:t></w:r>"
            "<w:r><w:t xml:space=\"preserve\"> &amp;</w:t></w:r></w:p>");
}

// Paragraphs as Word writes them around a split placeholder: only the text elements that
// carry it change, and a run left with nothing but its properties goes.
TEST(FillPart, OnlyTheRunsOfASplitPlaceholderChange) {
  // The second value is empty so that one row can show a split placeholder that leaves no text at
  // all, and so no run either.
  const ValueMap values{{"{{КЛИЕНТ}}", "Иванов"}, {"{{СУД}}", ""}};
  // The tracked change nests one `w:rPr` inside another, here a self-closing one. Taking the
  // properties up to the first closing tag happens to work for this string but not for the next.
  const std::string i_rpr = "<w:rPr><w:i/><w:rPrChange w:id=\"2\" w:author=\"A\"><w:rPr/></w:rPrChange></w:rPr>";
  // Here the inner `w:rPr` has a closing tag of its own. Properties cut at the first `</w:rPr>`
  // would end inside `w:rPrChange` and leave its closing tags loose in the run, so the end has to
  // be found by nesting depth.
  const std::string b_rpr =
      "<w:rPr><w:b/><w:rPrChange w:id=\"1\" w:author=\"A\"><w:rPr><w:i/></w:rPr></w:rPrChange></w:rPr>";
  // A field is spread over five runs that only work in this order. Its instruction is not visible
  // text, and its cached result "1" is, but neither belongs to a placeholder.
  const std::string page_field =
      "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"
      "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  // A whole paragraph nested in a run of another paragraph, with a split placeholder of its own.
  // The first `</w:p>` after the outer start closes this inner one, so the outer end must be found
  // by counting.
  const std::string box = "<w:r><w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r>"
                          "<w:t>ЕНТ}}</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></w:r>";
  const std::string filled_box = "<w:r><w:drawing><wps:txbx><w:txbxContent><w:p><w:r><w:t xml:space=\"preserve\">"
                                 "Иванов</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></w:r>";
  // Each row pairs a paragraph with its exact result. The rule they share: the value goes where
  // the placeholder starts, the later pieces lose only the characters that belonged to it, and a
  // run is dropped when nothing but properties would remain in it.
  const std::pair<std::string, std::string> cases[] = {
      // Tracked formatting inside both runs' properties: each taken whole.
      {"<w:p><w:pPr><w:jc w:val=\"right\"/><w:pPrChange w:id=\"3\"><w:pPr/></w:pPrChange></w:pPr><w:r>" + b_rpr +
           "<w:t>{{КЛИ</w:t></w:r><w:r>" + i_rpr + "<w:t>ЕНТ}}</w:t></w:r></w:p>",
       "<w:p><w:pPr><w:jc w:val=\"right\"/><w:pPrChange w:id=\"3\"><w:pPr/></w:pPrChange></w:pPr><w:r>" + b_rpr +
           "<w:t xml:space=\"preserve\">Иванов</w:t></w:r></w:p>"},
      // The text after the placeholder keeps its own run and formatting.
      {"<w:p><w:r>" + b_rpr + "<w:t>{{КЛИ</w:t></w:r><w:r>" + i_rpr +
           "<w:t xml:space=\"preserve\">ЕНТ}} и</w:t></w:r></w:p>",
       "<w:p><w:r>" + b_rpr + "<w:t xml:space=\"preserve\">Иванов</w:t></w:r><w:r>" + i_rpr +
           "<w:t xml:space=\"preserve\"> и</w:t></w:r></w:p>"},
      // Bookmarks, spell-check marks, a tab, a footnote reference, a picture and a PAGE
      // field stay where they were.
      {"<w:p><w:bookmarkStart w:id=\"0\" w:name=\"a\"/><w:r><w:tab/><w:t>{{КЛИ</w:t></w:r>"
       "<w:proofErr w:type=\"spellStart\"/><w:r><w:t>ЕНТ}}</w:t></w:r><w:proofErr w:type=\"spellEnd\"/>"
       "<w:bookmarkEnd w:id=\"0\"/><w:r><w:footnoteReference w:id=\"1\"/></w:r><w:r><w:drawing><wp:inline/>"
       "</w:drawing></w:r>" + page_field + "</w:p>",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"a\"/><w:r><w:tab/><w:t xml:space=\"preserve\">Иванов</w:t></w:r>"
       "<w:proofErr w:type=\"spellStart\"/><w:proofErr w:type=\"spellEnd\"/><w:bookmarkEnd w:id=\"0\"/>"
       "<w:r><w:footnoteReference w:id=\"1\"/></w:r><w:r><w:drawing><wp:inline/></w:drawing></w:r>" + page_field +
           "</w:p>"},
      // A run that holds more than the emptied text stays; a run inside a hyperlink goes alone.
      {"<w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕН</w:t><w:br/></w:r><w:hyperlink r:id=\"r1\"><w:r><w:t>Т}}</w:t>"
       "</w:r></w:hyperlink></w:p>",
       "<w:p><w:r><w:t xml:space=\"preserve\">Иванов</w:t></w:r><w:r><w:t xml:space=\"preserve\"></w:t><w:br/></w:r>"
       "<w:hyperlink r:id=\"r1\"></w:hyperlink></w:p>"},
      // The outer paragraph of a text box is filled around it, and the box inside.
      {"<w:p><w:r><w:t xml:space=\"preserve\">Перед рамкой {{КЛИ</w:t></w:r>" + box +
           "<w:r><w:t xml:space=\"preserve\">ЕНТ}} после</w:t></w:r></w:p>",
       "<w:p><w:r><w:t xml:space=\"preserve\">Перед рамкой Иванов</w:t></w:r>" + filled_box +
           "<w:r><w:t xml:space=\"preserve\"> после</w:t></w:r></w:p>"},
      // An empty value; a self-closing paragraph before stays as it is.
      {"<w:p w:rsidR=\"00A1\"/><w:p>\n<w:r><w:t>{{С</w:t></w:r><w:r><w:t>УД}}</w:t></w:r></w:p>",
       "<w:p w:rsidR=\"00A1\"/><w:p>\n</w:p>"},
      // The paragraph mark's properties are no run's.
      {"<w:p> <w:pPr><w:rPr><w:sz w:val=\"40\"/></w:rPr></w:pPr><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:rPr><w:u/></w:rPr>"
       "<w:t>ЕНТ}}</w:t></w:r></w:p>",
       "<w:p> <w:pPr><w:rPr><w:sz w:val=\"40\"/></w:rPr></w:pPr><w:r><w:t xml:space=\"preserve\">Иванов</w:t></w:r>"
       "</w:p>"},
  };
  // The input is printed on failure, because the rows have no names.
  for (const auto& [in, out] : cases) EXPECT_EQ(fill_part(in, values), out) << in;
}

// Text is joined within one closed paragraph only, and only visible text counts. Halves that lie
// in two paragraphs, in deleted text, or in a paragraph that never ends do not make a placeholder.
// The comparison is with the input itself, so even an added `xml:space` attribute would fail.
TEST(FillPart, ParagraphsWithoutOurPlaceholdersAreCopiedUnchanged) {
  const ValueMap values{{"{{КЛИЕНТ}}", "Иванов"}};
  for (std::string xml : {
           "<w:p><w:r><w:t>a {{КЛИ</w:t></w:r></w:p><w:p><w:r><w:t>ЕНТ}} b</w:t></w:r></w:p>",
           "<w:p><w:r><w:t>}} x {</w:t></w:r><w:r><w:t>{ y</w:t></w:r></w:p>",
           // Another tool's fields and literal braces, split and with a tab between.
           "<w:p><w:r><w:t>г. Москва</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t xml:space=\"preserve\">{{ </w:t></w:r>"
           "<w:r><w:t>date }} года</w:t></w:r><w:r><w:br/></w:r><w:r><w:t>{{X</w:t></w:r><w:r><w:t>Y}}</w:t></w:r></w:p>",
           "<w:p><w:r><w:delText>{{КЛИ</w:delText></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>",  // deleted text
           "<w:pPr><w:t>{{КЛИ</w:t><w:t>ЕНТ}}</w:t></w:pPr>",  // no paragraph start: w:pPr is a longer name
           "<w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r>",  // never closed
       })
    EXPECT_EQ(fill_part(xml, values), xml) << xml;
}

// What XML allows around a text element and no Word writes: read past, never cut.
TEST(FillPart, MarkupThatIsNoTextIsPassedOver) {
  // In the first row a ">" inside an attribute must not end the tag, and the run inside the
  // comment must be neither read nor removed. In the second, the CDATA section holds a `</w:t>`
  // that does not close the element, and since it lies between the two halves the paragraph stays
  // as it is.
  const ValueMap values{{"{{КЛИЕНТ}}", "Иванов"}};
  const std::pair<std::string, std::string> cases[] = {
      {"<w:p><w:r w:x=\"a>b\"><w:t>{{КЛИ</w:t></w:r><!-- <w:r><w:t>x</w:t></w:r> --><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>",
       "<w:p><w:r w:x=\"a>b\"><w:t xml:space=\"preserve\">Иванов</w:t></w:r><!-- <w:r><w:t>x</w:t></w:r> --></w:p>"},
      {"<w:p><w:r><w:t>{{КЛИ<![CDATA[</w:t>]]></w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>",
       "<w:p><w:r><w:t>{{КЛИ<![CDATA[</w:t>]]></w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>"},
  };
  for (const auto& [in, out] : cases) {
    // Proves that the odd markup is real XML, so that the expected output says how valid input is
    // handled.
    ASSERT_TRUE(well_formed(in)) << in;
    EXPECT_EQ(fill_part(in, values), out) << in;
  }
  // pugixml alone would take "<" inside an attribute value.
  EXPECT_FALSE(well_formed("<w:p w:x=\"<w:p>\"/>"));
  // The counterpart of the check above: XML forbids "<" in an attribute value but allows ">".
  EXPECT_TRUE(well_formed("<w:p w:x=\">\"/>"));
  // An empty part has no root element, which XML requires.
  EXPECT_FALSE(well_formed(""));
}

// What the check takes is what a strict reader takes: Word and LibreOffice refuse the rest.
TEST(WellFormed, TakesWhatAStrictParserTakes) {
  // Many rows sit at the edges of what XML allows: U+FFFD is accepted and U+FFFE is not, and
  // U+D7FF and U+E000 are accepted as the neighbours of the surrogate range. A forbidden character
  // is just as forbidden when written as a reference; `&#65535;` is U+FFFF. The declared encoding
  // matters too: the byte 0xFF is a letter in ISO-8859-1 but can never occur in UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a x=\">\">&lt;&amp;&gt;&quot;&apos;"
       "<![CDATA[<&]]><!-- - --><?pi x?></a>",
       true},
      {"<a>&#x10FFFF;\U0010FFFF\uFFFD&#9;\t\r\n&#xD7FF;&#xE000;</a>", true},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xff</a>", true},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>Ж</a>", false},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false},
      {"<a>\uFFFE</a>", false},
      {"<a>\uFFFF</a>", false},
      {"<a>&#xFFFE;</a>", false},
      {"<a b=\"&#65535;\"/>", false},
      {"<a>&#1;</a>", false},
      {std::string("<a>\x01\x0b</a>"), false},
      {"<a>\xff</a>", false},
      {"<a>&nbsp;</a>", false},
      {"<a>a & b</a>", false},
      {"<a b=\"1\" b=\"2\"/>", false},
      {"<a b=\"<\"/>", false},
      {"<a><!-- a -- b --></a>", false},
      {"<a>]]></a>", false},
      {"<a/><b/>", false},
      {"<a>", false},
      {"", false},
  };
  // A row has to satisfy both parsers. If the first check fails, the expectation in the table is
  // wrong; if only the second fails, `well_formed` differs from the outside parser.
  for (const auto& [xml, takes] : cases) {
    EXPECT_EQ(templates_test::xmllint_takes(xml), takes) << xml;  // the table itself is right
    EXPECT_EQ(well_formed(xml), takes) << xml;
  }
}

// Midnight on 1 January 1980 in local time, the earliest moment a zip entry's DOS timestamp can
// hold; that format stores no time zone. `tm_year` counts from 1900, and the month stays 0, which
// is January. With `tm_isdst` at -1, `mktime` works out by itself whether daylight saving applied.
std::time_t dos_epoch_local() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Unchanged means names, order and contents. The packing itself is made uniform: entries that came
// in stored go out deflated, with one constant time and one set of attributes, so none of these
// depend on when or how the template was packed.
TEST(RenderDocx, WithoutPlaceholdersRepacksEveryEntryUnchanged) {
  // The document holds foreign braces around a tab, which must not be taken for a placeholder. The
  // picture has a zero byte in it, so its length is given; a plain literal would stop after four
  // bytes.
  auto input = make_zip({{"[Content_Types].xml", templates_test::kContentTypes},
                         {"word/document.xml", document_xml("<w:p><w:r><w:t>Просто текст</w:t></w:r></w:p>"
                                                            "<w:p><w:r><w:t>{{ name </w:t></w:r><w:r><w:tab/>"
                                                            "</w:r><w:r><w:t>}}</w:t></w:r></w:p>")},
                         {"word/media/image1.png", std::string("\x89PNG\0\1\2", 7)},
                         {"docProps/core.xml", "<core/>"}},
                        {.method = ZIP_CM_STORE});
  auto output = render_docx(input, values_for_case({}, "2024-01-02"));
  ASSERT_TRUE(output.has_value());
  auto before = read_zip(input);
  auto after = read_zip(*output);
  // Has to stop the test on a mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].bytes, before[i].bytes);
    EXPECT_EQ(after[i].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(after[i].mtime, dos_epoch_local());
    EXPECT_EQ(after[i].opsys, ZIP_OPSYS_UNIX);
    // For entries marked as Unix, the upper 16 bits of the external attributes are the file mode:
    // 0100644 is a regular file, readable by all and writable by its owner.
    EXPECT_EQ(after[i].attributes >> 16, 0100644u);
  }
}

// Parts are chosen by their exact name. Footnotes, the relationships of a header and a folder
// spelled "Word" all contain the same placeholder and must keep it.
TEST(RenderDocx, FillsDocumentHeadersAndFootersOnly) {
  const std::string para = "<w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p>";
  // The name of this part, header3, matches, but its bytes 0xFF and 0xFE cannot occur in UTF-8. It
  // has to come back as it was, not be refused or altered. The length is explicit because of the
  // zero bytes.
  std::string utf16("<\0w\0:\0t\0>\0\xff\xfe", 12);
  auto input = make_docx(kSplitClient + para, {{"word/header1.xml", para},
                                               {"word/footer2.xml", para},
                                               {"word/footnotes.xml", para},
                                               {"word/_rels/header1.xml.rels", para},
                                               {"Word/header1.xml", para},
                                               {"word/header3.xml", utf16}});
  auto output = render_docx(input, {{"{{КЛИЕНТ}}", "Петров"}});
  ASSERT_TRUE(output.has_value());
  const std::string filled = "<w:p><w:r><w:t>Петров</w:t></w:r></w:p>";
  auto document = entry(*output, "word/document.xml");
  // The document has both kinds of placeholder: this finds the one split over runs, and the next
  // line the one held in a single run.
  EXPECT_NE(document.find("Клиент: Петров"), std::string::npos);
  EXPECT_NE(document.find(filled), std::string::npos);
  EXPECT_EQ(entry(*output, "word/header1.xml"), filled);
  EXPECT_EQ(entry(*output, "word/footer2.xml"), filled);
  EXPECT_EQ(entry(*output, "word/footnotes.xml"), para);
  EXPECT_EQ(entry(*output, "word/_rels/header1.xml.rels"), para);
  EXPECT_EQ(entry(*output, "Word/header1.xml"), para);
  EXPECT_EQ(entry(*output, "word/header3.xml"), utf16);
}

// Word may split every placeholder of a long paragraph: the work grows with the paragraph,
// not with its square (on a debug build 20,000 took a minute so, and now take about a second).
TEST(RenderDocx, ManySplitPlaceholdersInOneParagraphTakeLinearTime) {
  // The third placeholder does not occur in the text, so the pass also carries a value it never
  // uses.
  const ValueMap values{{"{{КЛИЕНТ}}", "Иванов"}, {"{{СУД}}", "Суд"}, {"{{ОПИСАНИЕ}}", "-"}};
  // Four runs with two split placeholders and text between them and after them, so each repetition
  // makes the pass join runs, insert values and keep a remainder.
  const std::string split = "<w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r>"
                            "<w:r><w:t xml:space=\"preserve\"> {{С</w:t></w:r><w:r><w:t>УД}}; </w:t></w:r>";
  // The second count is a hundred times the first. Work that grew with the square would then take
  // ten thousand times as long and could not stay within a limit only five times higher.
  for (auto [count, limit] : {std::pair{200, std::chrono::seconds(1)}, {20'000, std::chrono::seconds(5)}}) {
    std::string body = "<w:p>";
    std::string text;
    // The expected text grows with the body, so the result is checked in full and speed cannot
    // come from skipped placeholders.
    for (int i = 0; i < count; ++i) body += split, text += "Иванов Суд; ";
    const auto input = make_docx(body + "</w:p>");
    // Processor time of this process and not wall time, so that other programs on a busy machine
    // do not make the test fail.
    const auto cpu = [] { return test_support::cpu_time(::getpid()).value(); };
    const auto started = cpu();
    auto output = render_docx(input, values);
    const auto spent = cpu() - started;
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(visible_text(entry(*output, "word/document.xml")), text);
    EXPECT_LT(spent, limit) << count << " placeholders";
    std::cout << count << " split placeholders in one paragraph: " << spent.count() << " ms\n";
  }
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  // A line looks like "VmRSS:     2048 kB". The colon keeps a field from matching a longer name,
  // `stoull` skips the blanks and stops before the unit, and 2048 becomes 2,097,152 bytes.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  // Reached when the kernel reports no such field.
  return 0;
}

// Sent through a pipe as raw bytes between two copies of the same process, so it must stay a plain
// struct without pointers or owning members.
struct ChildRun {
  std::uint64_t rise = 0;  // how far its resident size rose above where it stood at the start
  bool ok = false;
};

// `run` in a child process of its own, so that nothing this process holds counts: the rise of
// the child's high-water mark while it ran, and what `check` then says of its result.
ChildRun peak_rise_in_child(const std::function<std::expected<Bytes, TemplateError>()>& run,
                            const std::function<bool(const std::expected<Bytes, TemplateError>&)>& check) {
  // Opened before the fork so that both processes hold its ends.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Writing 5 here makes Linux reset the peak resident size to the current one. The temporary
    // stream is closed, and so flushed, at the end of this statement, before the next line takes
    // its reading.
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from now
    const std::size_t before = status_bytes("VmRSS");
    const auto output = run();
    // The peak is read before `check` runs, because `check` may build large data of its own that
    // must not count towards the renderer.
    ChildRun result{status_bytes("VmHWM") - before, false};
    result.ok = check(output);
    // The child then leaves through `_exit`, which skips the parent's exit handlers and does not
    // write out a second copy of output buffers inherited at the fork.
    const bool written = ::write(pipe_fds[1], &result, sizeof result) == sizeof result;
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  ChildRun result;
  // The parent has closed its own writing end by now. If the child dies before it writes, the read
  // therefore returns end of file at once instead of waiting forever.
  const bool read = ::read(pipe_fds[0], &result, sizeof result) == sizeof result;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A short read, a death by signal and a non-zero exit all end in an exception, so that default
  // numbers are never taken for a measurement.
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child failed");
  return result;
}

// A template of a few hundred kilobytes that unpacks to a paragraph of 4 million runs (with
// a split placeholder, so both passes copy the part) is filled in a small multiple of the
// part, where the document model of the check took eight times it.
TEST(RenderDocx, APartOfMillionsOfTinyRunsIsFilledInAFewTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the renderer's";
#endif
  // One split placeholder and one held in a single run, so that neither pass can skip the part.
  const std::string head = "<w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}, дело {{НОМЕР_ДЕЛА}}</w:t></w:r>";
  const std::string tiny = "<w:r><w:t>x</w:t></w:r>";
  // A tiny run is 23 bytes, so four million of them make about 92 MB of markup.
  constexpr std::size_t kRuns = 4'000'000;
  auto paragraph = [&](const std::string& start) {
    std::string out;
    out.reserve(start.size() + kRuns * tiny.size() + 6);
    out += start;
    for (std::size_t i = 0; i < kRuns; ++i) out += tiny;
    return out + "</w:p>";
  };
  std::size_t part = 0;
  // The unpacked body lives only inside this lambda. It is freed before the child is forked, and
  // just its size and the packed template remain.
  const auto input = [&] {
    const auto body = paragraph(head);
    part = document_xml(body).size();
    return make_docx(body);
  }();
  std::cout << "template " << input.size() << " bytes, its part " << part << " bytes\n";
  const ValueMap values{{"{{КЛИЕНТ}}", "Иванов"}, {"{{НОМЕР_ДЕЛА}}", "2-15/2024"}};
  const auto child = peak_rise_in_child([&] { return render_docx(input, values); },
                                        [&](const std::expected<Bytes, TemplateError>& output) {
                                          // Compares the entire part, so the low memory use cannot
                                          // come from lost runs. The expected text is built only
                                          // here, after the peak has been read.
                                          return output.has_value() &&
                                                 entry(*output, "word/document.xml") ==
                                                     document_xml(paragraph(
                                                         "<w:p><w:r><w:t xml:space=\"preserve\">Иванов</w:t></w:r>"
                                                         "<w:r><w:t xml:space=\"preserve\">, дело 2-15/2024</w:t>"
                                                         "</w:r>"));
                                        });
  std::cout << "filling it took " << child.rise / 1'000'000 << " MB\n";
  EXPECT_TRUE(child.ok);
  // With a part of about 92 MB, the child may grow by less than some 276 MB.
  EXPECT_LT(child.rise, 3 * part);
}

// Whether the input is empty, no archive at all, or a readable archive without
// `word/document.xml`, the user gets the same message.
TEST(RenderDocx, RefusesWhatIsNoWordDocument) {
  const std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old .doc", 17);
  const std::vector<templates_test::Bytes> inputs = {
      {},
      templates_test::Bytes(ole.begin(), ole.end()),
      templates_test::Bytes{'h', 'e', 'l', 'l', 'o'},
      make_zip({{"xl/workbook.xml", "<workbook/>"}}),
      make_zip({}),
  };
  for (const auto& input : inputs) {
    auto r = render_docx(input, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "файл не похож на документ Word (.docx)");
  }
}

// The first body closes a run while its text element is still open, the second has one `</w:p>`
// too many. The second holds no placeholder, which shows that the check does not wait for a
// replacement to be made.
TEST(RenderDocx, APartThatIsNotWellFormedIsRefused) {
  const ValueMap values{{"{{КЛИЕНТ}}", "Иванов"}};
  for (std::string body : {"<w:p><w:r><w:t>{{КЛИЕНТ}}</w:r></w:p>", "<w:p><w:r><w:t>a</w:t></w:r></w:p></w:p>"}) {
    auto r = render_docx(make_docx(body), values);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().display(), "файл шаблона повреждён");
  }
  // A footer's too: every filled part is checked.
  auto r = render_docx(make_docx("", {{"word/footer1.xml", "<w:ftr><w:p></w:ftr>"}}), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TemplateError::corrupt());
}

// The archive opens and lists its entry, but the contents cannot be read without the password.
// This is reported as damage and not as an input/output error.
TEST(RenderDocx, PasswordProtectedEntryIsCorrupt) {
  auto input = make_zip({{"word/document.xml", document_xml("")}}, {.password = "secret"});
  auto r = render_docx(input, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "файл шаблона повреждён");
}

TEST(RenderDocx, EntryCountLimit) {
  templates_test::Entries entries{{"word/document.xml", document_xml("")}};
  // Together with the document this makes 5000 entries, the largest number accepted; the entry
  // added afterwards is the 5001st.
  for (int i = 1; i < 5000; ++i) entries.emplace_back("e/" + std::to_string(i), "");
  EXPECT_TRUE(render_docx(make_zip(entries), {}).has_value());
  entries.emplace_back("e/last", "");
  auto r = render_docx(make_zip(entries), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "файл шаблона слишком большой");
}

TEST(RenderDocx, UnpackedSizeLimit) {
  auto doc = document_xml("");
  // The limit applies to the sum over all entries: filler and document together come to exactly
  // `kMaxUnpackedBytes`, which is still accepted. Zeros pack very small, so it is clearly the
  // unpacked size that counts.
  std::string filler(kMaxUnpackedBytes - doc.size(), '\0');
  EXPECT_TRUE(render_docx(make_zip({{"word/document.xml", doc}, {"big.bin", filler}}), {}).has_value());
  // One byte over the limit.
  filler.push_back('\0');
  auto r = render_docx(make_zip({{"word/document.xml", doc}, {"big.bin", filler}}), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TemplateError::too_large());
}

TEST(RenderDocx, ChecksumMismatchIsAnIoError) {
  auto input = make_zip({{"word/document.xml", document_xml("<w:p><w:r><w:t>abc</w:t></w:r></w:p>")}},
                        {.method = ZIP_CM_STORE});
  // Flip one stored byte of the entry's data: the CRC no longer matches.
  std::string raw(input.begin(), input.end());
  // The search works only because the entry is stored and not deflated, so its text stands
  // literally in the archive.
  auto at = raw.find("abc");
  ASSERT_NE(at, std::string::npos);
  // `raw` is a copy of the same bytes, so the offset found there holds for the input too.
  input[at] = 'x';
  auto r = render_docx(input, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TemplateError::Kind::Io);
  // Only the beginning is compared; the rest of the message is not pinned here.
  EXPECT_TRUE(r.error().display().starts_with("io error: ")) << r.error().display();
}

}  // namespace
}  // namespace dumvel::templates
