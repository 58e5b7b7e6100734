// Generated documents opened by a real consumer: templates shaped the way Word writes them
// (split runs, tracked formatting, fields, notes, pictures, text boxes), filled, converted
// to PDF by LibreOffice in one run and read back with poppler's tools.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>


#include "docx_fixture.hpp"
#include "support/child.hpp"
#include "templates/templates.hpp"

namespace dumvel::templates {
namespace {

namespace fs = std::filesystem;
using templates_test::Entries;

// Fills templates with render_docx and judges the result from outside: by the text and pictures in
// the PDF LibreOffice makes, or by comparing the parts byte for byte. Small helpers produce
// fragments of markup, and word_package wraps them into a complete package whose relationship ids
// the fragments rely on. These namespaces go on the root of the document, footnotes and footer, so
// a fragment may use any of the prefixes in each of them.
const std::string kNamespaces =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\""
    " xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\""
    " xmlns:v=\"urn:schemas-microsoft-com:vml\" mc:Ignorable=\"wps\"";

// One red pixel: the signature's picture.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\xfc\xcf\xc0\x50\x0f\x00\x04\x85"
    "\x01\x80\x84\xa9\x8c\x21\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

// A whole package as Word lays it out: relationships, a footer, footnotes and a picture.
templates_test::Bytes word_package(const std::string& body, const std::string& footer = "") {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string ooxml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  const std::string types =
      xml + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" +
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>" +
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
      "<Default Extension=\"png\" ContentType=\"image/png\"/>" +
      "<Override PartName=\"/word/document.xml\" ContentType=\"" + ooxml + "document.main+xml\"/>" +
      "<Override PartName=\"/word/footer1.xml\" ContentType=\"" + ooxml + "footer+xml\"/>" +
      "<Override PartName=\"/word/footnotes.xml\" ContentType=\"" + ooxml + "footnotes+xml\"/></Types>";
  // Each row is id, last word of the relationship type, and target. Targets are relative to the
  // folder of the part that owns them, so "footer1.xml" in the document's list means
  // word/footer1.xml.
  auto relationships = [&](const std::vector<std::array<std::string, 3>>& rows) {
    std::string out = xml + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const auto& [id, type, target] : rows)
      out += "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
             "relationships/" + type + "\" Target=\"" + target + "\"/>";
    return out + "</Relationships>";
  };
  // Ids -1 and 0 are the separator lines, not notes. The first real note is id 1, which the
  // "footnote" case refers to.
  const std::string footnotes =
      xml + "<w:footnotes" + kNamespaces + ">" +
      "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>" +
      "<w:footnote w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r><w:continuationSeparator/></w:r></w:p>" +
      "</w:footnote><w:footnote w:id=\"1\"><w:p><w:pPr><w:pStyle w:val=\"FootnoteText\"/></w:pPr>" +
      "<w:r><w:footnoteRef/></w:r><w:r><w:t xml:space=\"preserve\"> Сноска к иску</w:t></w:r></w:p></w:footnote>" +
      "</w:footnotes>";
  // The footer part is written in either case, but only this reference makes it appear on the
  // pages. Without footer text the part holds an empty paragraph and nothing points to it.
  const std::string sect =
      footer.empty() ? "<w:sectPr/>" : "<w:sectPr><w:footerReference w:type=\"default\" r:id=\"rId10\"/></w:sectPr>";
  // The section properties must be the last child of the body, so they follow the caller's
  // paragraphs.
  const std::string document = xml + "<w:document" + kNamespaces + "><w:body>" + body + sect + "</w:body></w:document>";
  Entries entries{
      {"[Content_Types].xml", types},
      {"_rels/.rels", relationships({{"rId1", "officeDocument", "word/document.xml"}})},
      {"word/document.xml", document},
      {"word/_rels/document.xml.rels", relationships({{"rId10", "footer", "footer1.xml"},
                                                      {"rId11", "footnotes", "footnotes.xml"},
                                                      {"rId12", "image", "media/image1.png"}})},
      {"word/footnotes.xml", footnotes},
      {"word/media/image1.png", kPng},
      {"word/footer1.xml", xml + "<w:ftr" + kNamespaces + ">" + (footer.empty() ? "<w:p/>" : footer) + "</w:ftr>"},
  };
  return templates_test::make_zip(entries);
}

// Word's split of a typed placeholder: an edit session and a spell-check mark cut it.
std::string split(const std::string& head, const std::string& tail, const std::string& rpr = "") {
  // With "Дело {{НОМЕР_" and "ДЕЛА}}" the placeholder {{НОМЕР_ДЕЛА}} lies in two text elements
  // with a spelling mark between them, so neither run holds it whole and it is found only by
  // joining text across runs. The formatting goes on both halves, and xml:space keeps blanks at
  // their edges.
  return "<w:r w:rsidR=\"00A1\">" + rpr + "<w:t xml:space=\"preserve\">" + head + "</w:t></w:r>" +
         "<w:proofErr w:type=\"spellStart\"/><w:r w:rsidR=\"00B2\">" + rpr + "<w:t xml:space=\"preserve\">" + tail +
         "</w:t></w:r><w:proofErr w:type=\"spellEnd\"/>";
}

// Paragraph properties may be passed at the front of the runs, as the "tracked" case does; they
// have to be the first child of the paragraph.
std::string para(const std::string& runs) { return "<w:p w:rsidR=\"00A1\" w:rsidRDefault=\"00A1\">" + runs + "</w:p>"; }

// rId12 resolves only through the relationships that word_package writes for the document part.
// The size is in EMU, 360000 to the centimetre, so 720000 makes a square of 2 cm.
const std::string kPicture =
    "<w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"720000\" cy=\"720000\"/>"
    "<wp:docPr id=\"1\" name=\"Подпись\"/><a:graphic>"
    "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
    "<pic:nvPicPr><pic:cNvPr id=\"0\" name=\"image1.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
    "<pic:blipFill><a:blip r:embed=\"rId12\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
    "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"720000\" cy=\"720000\"/></a:xfrm>"
    "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic>"
    "</wp:inline></w:drawing></w:r>";

// A text box as Word writes it: the shape, and the same box in VML for older readers.
std::string text_box(const std::string& inner) {
  // The same paragraph goes into both versions of the box, so each placeholder in it occurs twice
  // in the XML and has to be filled in both. It is also a paragraph nested inside a run of another
  // paragraph.
  const std::string content = "<w:txbxContent>" + para(inner) + "</w:txbxContent>";
  // Both versions have about the same size: at 12700 EMU to the point, 2400000 by 500000 is
  // roughly 189 by 39 pt.
  return "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing>"
         "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"2400000\" cy=\"500000\"/>"
         "<wp:docPr id=\"2\" name=\"Надпись 1\"/><a:graphic>"
         "<a:graphicData uri=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"><wps:wsp>"
         "<wps:cNvSpPr txBox=\"1\"/><wps:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"2400000\" cy=\"500000\"/>"
         "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></wps:spPr><wps:txbx>" +
         content +
         "</wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData></a:graphic></wp:inline></w:drawing></mc:Choice>"
         "<mc:Fallback><w:pict><v:shape style=\"width:189pt;height:39pt\"><v:textbox>" +
         content + "</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
}

// The text between "separate" and "end" is only the stored result. LibreOffice works out the
// number anew, which is why the "footer" case expects 2 on the second page although 1 is stored
// here.
const std::string kPageField =
    "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"
    "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r>"
    "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";

// The current formatting is bold; the change record holds the former italic in a w:rPr nested
// within the outer w:rPr. Code that looks for the first closing w:rPr would stop too early.
const std::string kTrackedBold =
    "<w:rPr><w:b/><w:rPrChange w:id=\"5\" w:author=\"Юрист\" w:date=\"2024-01-01T00:00:00Z\"><w:rPr><w:i/></w:rPr>"
    "</w:rPrChange></w:rPr>";

// The name is more than a label: the PDF check looks for the name "picture" to decide whether to
// list images.
struct Case {
  std::string name;
  templates_test::Bytes docx;
  std::vector<std::string> texts;  // what the PDF must show
};

// Checks XML and relationship parts and skips others, such as the PNG. It stops at the first bad
// part, whose name goes into the failure; the caller adds the name of the case.
bool every_part_well_formed(const templates_test::Bytes& docx) {
  for (const auto& e : templates_test::read_zip(docx)) {
    if (!e.name.ends_with(".xml") && !e.name.ends_with(".rels")) continue;
    if (!templates_test::xmllint_takes(e.bytes)) {
      ADD_FAILURE() << e.name << " is not well-formed";
      return false;
    }
  }
  return true;
}

// Returns what the program prints. Output is read to its end before the exit status is awaited, so
// a child with much to print cannot block on a full pipe. The time limit is passed anew for each
// line, so it does not bound the whole run.
std::string run(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {}) {
  test_support::Child child(program, args, env);
  child.close_stdin();
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(120))) out += *line + "\n";
  // A bad exit status is recorded as a failure but the output is still returned, so the caller can
  // go on to report which documents are missing.
  EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0) << program << ": " << child.read_stderr();
  return out;
}

TEST(GeneratedDocuments, OpenInLibreOfficeWithEverythingOfTheirTemplate) {
  // Without LibreOffice the test fails; it is not skipped.
  ASSERT_TRUE(fs::exists("/usr/bin/soffice")) << "LibreOffice (libreoffice-writer-nogui) is installed by scripts/setup";
  db::models::Case c;
  c.client = "Иванов Иван";
  c.number = "2-15/2024";
  c.court = "Тверской суд";
  c.judge = "Петров\uFFFE\uFFFF П.П.";  // pasted from somewhere: characters no XML may hold
  const auto values = values_for_case(c, "2024-03-01");

  // Gives the "footer" case a second page, so its footer must be printed twice, with the numbers 1
  // and 2.
  const std::string page_break = "<w:r><w:br w:type=\"page\"/></w:r>";
  // The "text box" case nests two placeholders: {{КЛИЕНТ}} opens before the box and closes after
  // it, while the box holds its own split {{СУД}}. Text of the inner paragraph must not be joined
  // to the outer one. The client's name lands before the box, so "после" is left alone behind it
  // and is looked for separately. The "noncharacters" case has the same placeholder once split and
  // once whole, and expects the judge's name without U+FFFE and U+FFFF.
  const std::vector<Case> cases = {
      {"tracked",
       word_package(para("<w:pPr><w:jc w:val=\"center\"/><w:pPrChange w:id=\"4\" w:author=\"Юрист\"><w:pPr>"
                         "<w:jc w:val=\"left\"/></w:pPr></w:pPrChange></w:pPr>" +
                         split("Клиент: {{КЛИ", "ЕНТ}}, дело", kTrackedBold))),
       {"Клиент: Иванов Иван, дело"}},
      {"footer",
       word_package(
           para("<w:r><w:t>Первая</w:t></w:r>" + page_break + "<w:r><w:t>Вторая</w:t></w:r>"),
           para(split("Дело {{НОМЕР_", "ДЕЛА}}") + "<w:r><w:t xml:space=\"preserve\"> стр. </w:t></w:r>" + kPageField)),
       {"Дело 2-15/2024 стр. 1", "Дело 2-15/2024 стр. 2"}},
      {"footnote",
       word_package(para(split("Суд: {{С", "УД}}") + "<w:r><w:rPr><w:rStyle w:val=\"FootnoteReference\"/></w:rPr>"
                                                     "<w:footnoteReference w:id=\"1\"/></w:r>")),
       {"Суд: Тверской суд", "Сноска к иску"}},
      {"noncharacters",
       word_package(para(split("Судья {{СУД", "ЬЯ}}") + "<w:r><w:t xml:space=\"preserve\"> и {{СУДЬЯ}}</w:t></w:r>")),
       {"Судья Петров П.П. и Петров П.П."}},
      {"picture", word_package(para(split("Подписал {{КЛИ", "ЕНТ}}") + kPicture)), {"Подписал Иванов Иван"}},
      {"text box",
       word_package(para("<w:r><w:t xml:space=\"preserve\">Перед рамкой {{КЛИ</w:t></w:r>" +
                         text_box(split("В рамке {{СУ", "Д}}")) +
                         "<w:r><w:t xml:space=\"preserve\">ЕНТ}} после</w:t></w:r>")),
       {"Перед рамкой Иванов Иван", "после", "В рамке Тверской суд"}},
  };

  test_support::TempDir dir;
  // A profile inside the temporary directory keeps the conversion apart from the user's own
  // LibreOffice settings and from an instance that is already running.
  std::vector<std::string> args = {"-env:UserInstallation=file://" + dir.path() + "/profile", "--headless",
                                   "--convert-to", "pdf", "--outdir", dir.path() + "/pdf"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto rendered = render_docx(cases[i].docx, values);
    // Has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(rendered.has_value()) << cases[i].name;
    EXPECT_TRUE(every_part_well_formed(*rendered)) << cases[i].name;
    // Files are named by index, so case 0 becomes 0.docx and then 0.pdf; the loop after the
    // conversion finds each case's PDF by the same number.
    auto path = dir.path() + "/" + std::to_string(i) + ".docx";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rendered->data()), rendered->size());
    args.push_back(path);
  }
  // One start of LibreOffice for all of them: its start is most of the cost.
  const auto started = std::chrono::steady_clock::now();
  run("/usr/bin/soffice", args, {{"HOME", dir.path()}});
  std::cout << "LibreOffice converted " << cases.size() << " documents in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto pdf = dir.path() + "/pdf/" + std::to_string(i) + ".pdf";
    // One unreadable document need not fail the whole conversion, so a missing PDF is what marks
    // it. The loop goes on so that the remaining cases are still checked.
    if (!fs::exists(pdf)) {
      ADD_FAILURE() << cases[i].name << ": LibreOffice could not open the document";
      continue;
    }
    // Raw order keeps a footer's line in one piece however the page lays it out.
    const auto text = run("/usr/bin/pdftotext", {"-enc", "UTF-8", "-raw", pdf, "-"});
    // No case has braces of its own, so any "{{" in the text is a placeholder left unfilled.
    EXPECT_EQ(text.find("{{"), std::string::npos) << cases[i].name << ":\n" << text;
    for (const auto& want : cases[i].texts)
      EXPECT_NE(text.find(want), std::string::npos) << cases[i].name << ": " << want << "\n" << text;
    if (cases[i].name == "picture") {
      const auto images = run("/usr/bin/pdfimages", {"-list", pdf});
      // The heading of pdfimages' table does not contain the word "image"; it appears only in the
      // type column of a row, so finding it means a picture is there.
      EXPECT_NE(images.find("image"), std::string::npos) << images;
    }
  }
}

// Another tool's template, with double-brace fields of its own around everything Word keeps
// in a paragraph: every part comes out as it went in.
TEST(GeneratedDocuments, ATemplateWithoutOurPlaceholdersKeepsEveryPart) {
  // The tab and the line break stand beside the foreign field, so a renderer that rebuilt the
  // paragraph from its plain text would lose them.
  const std::string dated = "<w:r><w:t>г. Москва</w:t></w:r><w:r><w:tab/></w:r>" + split("{{ date", " }}") +
                           "<w:r><w:t xml:space=\"preserve\"> года</w:t></w:r><w:r><w:br/></w:r>";
  // Two near misses: {{КЛИЕНТ_ИМЯ}} begins with the known name КЛИЕНТ but is a longer one, and the
  // next pair of braces opens inside a tracked insertion and closes in a later run. Bookmark and
  // comment marks around them must stay in place as well.
  const std::string marked =
      "<w:bookmarkStart w:id=\"0\" w:name=\"_Toc1\"/><w:commentRangeStart w:id=\"0\"/>" +
      split("{{КЛИ", "ЕНТ_ИМЯ}}") +
      "<w:commentRangeEnd w:id=\"0\"/><w:r><w:commentReference w:id=\"0\"/></w:r><w:bookmarkEnd w:id=\"0\"/>"
      "<w:ins w:id=\"7\" w:author=\"Юрист\"><w:r><w:t>{{</w:t></w:r></w:ins><w:r><w:t>…}}</w:t></w:r>" +
      kPicture;
  const std::string body = para(dated) + para(marked) + para(text_box(split("{{ signer.", "name }}")));
  const auto input = word_package(body, para(split("{{ page", " }}") + kPageField));
  db::models::Case c;
  // The client is filled in so that a wrong match on the start of {{КЛИЕНТ_ИМЯ}} would change the
  // document and be noticed.
  c.client = "Иванов";
  auto output = render_docx(input, values_for_case(c, "2024-03-01"));
  ASSERT_TRUE(output.has_value());
  const auto before = templates_test::read_zip(input);
  const auto after = templates_test::read_zip(*output);
  // Guards the indexing below, which pairs the parts by their position in the two archives.
  ASSERT_EQ(after.size(), before.size());
  // Compares the unpacked contents, so a different compression or timestamp in the output does not
  // count as a change.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].bytes, before[i].bytes) << after[i].name;
}

}  // namespace
}  // namespace dumvel::templates
