// The template commands through the headless bridge, on the real encrypted database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <pugixml.hpp>

#include "db/models/models.hpp"
#include "docx_fixture.hpp"
#include "framework/json.hpp"
#include "handlers/templates.hpp"
#include "support/app_session.hpp"
#include "support/child.hpp"
#include "util/text.hpp"

namespace dumvel::templates {
namespace {

using framework::Json;
using templates_test::Bytes;

// What a command answers when the template or the case it was asked for does not exist.
const std::string kNoRows = "sqlite error: Query returned no rows";

// Replaces a file that already exists, including one that was longer.
void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector and no error, so a comparison with non-empty
// contents is what reveals a missing file.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A failed command is recorded with its error text, but the test goes on and gets the answer
// anyway; code that uses `value` after a failure may therefore fail a second time.
test_support::Answer must(test_support::AppSession& app, const std::string& cmd, const Json& args = Json::object()) {
  auto r = app.call(cmd, args);
  EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
  return r;
}

// Each test gets an object of its own, and with it a new directory and a new session. The order of
// the members matters: the session is built from the directory's path, and since members are
// destroyed in reverse, it ends before the directory object does.
class TemplateCommands : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::AppSession app{dir.path()};

  // Files land next to each other in the test's directory, so a second call with the same name
  // overwrites the first file.
  std::string file(const std::string& name, const Bytes& bytes) {
    auto path = dir.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }

  std::string docx(const std::string& name, const std::string& body) {
    return file(name, templates_test::make_docx(body));
  }

  // The creation time comes from the caller, which lets the tests decide the order of the list
  // without waiting for a clock.
  Json upload(const std::string& name, const std::string& path, const std::string& created_at) {
    return must(app, "upload_template", {{"name", name}, {"srcPath", path}, {"createdAt", created_at}}).value;
  }

  // The default client contains an ampersand, so tests that generate a document also see whether
  // it was escaped. Fields not set here, such as the opponent and the court, stay empty and make
  // their placeholders vanish.
  std::int64_t new_case(const std::string& client = "Иванов & сын") {
    db::models::Case c;
    c.number = "2-15/2024";
    c.client = client;
    c.title = "О взыскании";
    c.type = "Гражданское";
    c.status = "active";
    c.priority = "medium";
    c.created = "2023-11-07";
    Json j = Json(c);
    // The key is removed altogether, so the command receives a case that does not mention a client
    // record.
    j.erase("clientId");
    return must(app, "create_case", {{"case", j}}).value["id"].get<std::int64_t>();
  }
};

// Follows templates through their whole life, comparing the list after the changes. The newest
// creation time comes first, and of two equal times the later upload does: `b` stands before `a`,
// and `c` from 2023 comes last. An empty name is accepted.
TEST_F(TemplateCommands, UploadListRenameReplaceDelete) {
  EXPECT_EQ(must(app, "list_templates").value, Json::array());
  auto a = upload("Иск", docx("isk.docx", "<w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p>"), "2024-01-01T10:00:00");
  EXPECT_EQ(a["name"], "Иск");
  EXPECT_EQ(a["fileName"], "isk.docx");
  EXPECT_EQ(a["createdAt"], "2024-01-01T10:00:00");
  auto b = upload("", docx("b.docx", ""), "2024-01-01T10:00:00");  // same time, empty name
  auto c = upload("Старый", docx("c.docx", ""), "2023-01-01");

  // Asks the application again on each call, so it shows the stored state at that moment.
  auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& t : must(app, "list_templates").value) out.push_back(t["id"].get<std::int64_t>());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{b["id"], a["id"], c["id"]}));
  EXPECT_EQ(must(app, "list_templates").value[0]["name"], "");

  // The blanks around the name are kept, as the list below confirms. Commands without a result
  // answer null.
  EXPECT_EQ(must(app, "rename_template", {{"id", a["id"]}, {"name", " Иск 2 "}}).value, nullptr);
  EXPECT_EQ(must(app, "replace_template_file", {{"id", a["id"]}, {"srcPath", docx("new.docx", "")}}).value, nullptr);
  auto list = must(app, "list_templates").value;
  // Replacing the file changes the file name but neither the id, the name nor the creation time,
  // so the template keeps its place in the list.
  EXPECT_EQ(list[1], (Json{{"id", a["id"]}, {"name", " Иск 2 "}, {"fileName", "new.docx"},
                           {"createdAt", "2024-01-01T10:00:00"}}));

  // Unknown ids change nothing and are no error.
  for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"rename_template", {{"id", 999}, {"name", "x"}}},
           {"replace_template_file", {{"id", 999}, {"srcPath", dir.path() + "/b.docx"}}},
           {"delete_template", {{"id", 999}}}})
    EXPECT_EQ(must(app, cmd, args).value, nullptr) << cmd;
  // The complete list is compared, so an unknown id that added or altered a row would show.
  EXPECT_EQ(must(app, "list_templates").value, list);

  must(app, "delete_template", {{"id", c["id"]}});
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{b["id"], a["id"]}));
  // Ends the session and opens the stored data again, so the next check cannot be answered from
  // memory.
  app.restart();  // stored in the database file
  EXPECT_EQ(must(app, "list_templates").value, (Json{list[0], list[1]}));
}

// A refused file must leave no trace: after the failures the list still holds exactly the one good
// template, with its file name unchanged.
TEST_F(TemplateCommands, UploadRefusals) {
  const std::string not_word = "файл не похож на документ Word (.docx)";
  // The contents decide, not only the file name: the spreadsheet is a proper archive but has no
  // Word document in it. Failures to read carry the system's own reason after the prefix, and a
  // directory is one of them.
  std::vector<std::pair<std::string, std::string>> cases = {
      {file("notes.txt", Bytes{'h', 'i'}), not_word},
      {file("sheet.xlsx", templates_test::make_zip({{"xl/workbook.xml", "<w/>"}})), not_word},
      {dir.path() + "/missing.docx", "не удалось прочитать файл: No such file or directory"},
      {dir.path(), "не удалось прочитать файл: Is a directory"},
  };
  for (const auto& [path, error] : cases) {
    auto r = app.call("upload_template", {{"name", "x"}, {"srcPath", path}, {"createdAt", "2024"}});
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.error(), error) << path;
  }
  auto good = upload("x", docx("good.docx", ""), "2024");
  // The text file from the first row, offered this time as a replacement, has to fail with the
  // same message as an upload.
  auto r = app.call("replace_template_file", {{"id", good["id"]}, {"srcPath", cases[0].first}});
  EXPECT_EQ(r.error(), not_word);
  EXPECT_EQ(must(app, "list_templates").value, Json::array({good}));

  // Macro-enabled packages, as Word saves them (.docm, .dotm) and with either sign alone.
  const std::string macros = "шаблон с макросами (.docm) не подходит: сохраните его в Word как «Документ Word (.docx)»";
  // Builds the package's list of content types: `main` is the type given to the document part, and
  // `extra` takes a further declaration, such as the one for macros.
  auto types = [](const std::string& main, const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
           "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/>" + extra +
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/" + main + "\"/></Types>";
  };
  const std::string vba_type = "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>";
  const std::string vba_part("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 VBA", 12);
  const std::string document = templates_test::document_xml("<w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p>");
  // Each of these signs is enough by itself. The packages are, in order: a macro document with
  // everything in place; a macro template known by its main type alone; an ordinary main type with
  // macros declared under another part name; and a package without a list of types, where only the
  // name of the macro part tells, in capitals.
  const std::vector<templates_test::Entries> macro_packages = {
      {{"[Content_Types].xml", types("vnd.ms-word.document.macroEnabled.main+xml", vba_type)},
       {"word/document.xml", document},
       {"word/vbaProject.bin", vba_part}},
      {{"[Content_Types].xml", types("vnd.ms-word.template.macroEnabledTemplate.main+xml")},
       {"word/document.xml", document}},
      {{"[Content_Types].xml",
        types("vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", vba_type)},
       {"word/document.xml", document},
       {"word/macros.bin", vba_part}},
      {{"word/document.xml", document}, {"word/VBAPROJECT.BIN", vba_part}},
  };
  // Both commands that take a file are tried with each package, so that macros cannot come in by
  // way of a replacement.
  for (std::size_t i = 0; i < macro_packages.size(); ++i) {
    auto path = file("macros" + std::to_string(i) + ".docm", templates_test::make_zip(macro_packages[i]));
    EXPECT_EQ(app.call("upload_template", {{"name", "m"}, {"srcPath", path}, {"createdAt", "2024"}}).error(), macros)
        << i;
    EXPECT_EQ(app.call("replace_template_file", {{"id", good["id"]}, {"srcPath", path}}).error(), macros) << i;
  }
  EXPECT_EQ(must(app, "list_templates").value, Json::array({good}));
  // A number where a path is expected fails as well; only the failure is checked, not its wording.
  EXPECT_FALSE(app.call("upload_template", {{"name", "x"}, {"srcPath", 5}, {"createdAt", "2024"}}).ok);
}

TEST(ReadTemplateFile, SizeCapComesFromTheMetadata) {
  test_support::TempDir dir;
  auto path = dir.path() + "/big.docx";
  // The comma expression creates the empty file before `resize_file` gets the path. Growing it
  // this way writes no data, so the test need not produce 100 MB of contents. The size is 100 ×
  // 1024 × 1024 plus one byte.
  std::filesystem::resize_file((std::ofstream(path), path), 104'857'601);
  auto r = handlers::templates::read_template_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "файл шаблона слишком большой");
  // Exactly the limit is still accepted, and the file is then read in full.
  std::filesystem::resize_file(path, 104'857'600);
  EXPECT_EQ(handlers::templates::read_template_file(path).value().size(), 104'857'600u);
}

// Both kinds of slash separate components, whatever system the path came from. A trailing slash or
// "." is passed over, so "a/b/." gives "b". Where no usable name remains, as with a root, "..", an
// empty path or bytes that are not UTF-8, the default name is used.
TEST(TemplateFileName, LastComponentOrTheDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Иск.docx", "Иск.docx"},    {"C:\\Users\\u\\a.docx", "a.docx"}, {"dir/sub/", "sub"},
      {"a/b/.", "b"},                      {"/", "template.docx"},             {"a/..", "template.docx"},
      {"C:\\", "template.docx"},           {"", "template.docx"},              {"/x/\xff\xfe.docx", "template.docx"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(handlers::templates::template_file_name(path), name) << path;
}

// Takes a template through upload, storage, filling and writing, then provokes the failures one at
// a time by changing a single argument of a call that worked.
TEST_F(TemplateCommands, GenerateDocumentFillsTheCase) {
  auto body = "<w:p><w:r><w:t>{{КЛИЕНТ}}|{{ОППОНЕНТ}}|{{ДАТА_ОТКРЫТИЯ}}|</w:t></w:r></w:p>"
              "<w:p><w:r><w:t>{{СЕГ</w:t></w:r><w:r><w:t>ОДНЯ}} {{НОМЕР_ДЕЛА}}</w:t></w:r></w:p>";
  auto t = upload("Иск", docx("isk.docx", body), "2024");
  auto case_id = new_case();
  auto dest = dir.path() + "/out.docx";
  // Much longer than the document that will be written, so that any old bytes left behind at the
  // end would spoil the archive.
  write_file(dest, Bytes(100000, 'x'));  // replaced whole
  Json args{{"caseId", case_id}, {"templateId", t["id"]}, {"destPath", dest}, {"today", "2024-05-01"}};
  EXPECT_EQ(must(app, "generate_document", args).value, nullptr);
  auto xml = templates_test::entry(read_bytes(dest), "word/document.xml");
  // The opponent is empty, hence the two bars side by side. Only the second paragraph has
  // `xml:space` attributes, since its date was split over two runs and the rest of its text kept
  // the second run.
  EXPECT_EQ(xml, templates_test::document_xml(
                     "<w:p><w:r><w:t>Иванов &amp; сын||07.11.2023|</w:t></w:r></w:p>"
                     "<w:p><w:r><w:t xml:space=\"preserve\">01.05.2024</w:t></w:r>"
                     "<w:r><w:t xml:space=\"preserve\"> 2-15/2024</w:t></w:r></w:p>"));

  auto fails = [&](Json a) { return app.call("generate_document", a).error(); };
  auto missing_template = args;
  missing_template["templateId"] = 999;
  // A copy of the good result, against which the destination is compared after the two lookups
  // that fail.
  const auto generated = read_bytes(dest);
  EXPECT_EQ(fails(missing_template), kNoRows);
  auto missing_case = args;
  missing_case["caseId"] = 999;
  EXPECT_EQ(fails(missing_case), kNoRows);
  auto bad_dest = args;
  // The missing directory makes the write itself fail, after template and case have been found, so
  // the error is the one for saving.
  bad_dest["destPath"] = dir.path() + "/no/such/dir/out.docx";
  EXPECT_EQ(read_bytes(dest), generated);  // failures before the write leave the file alone
  EXPECT_TRUE(fails(bad_dest).starts_with("не удалось сохранить файл: ")) << fails(bad_dest);
  // Leaves out `today`. The command's arguments are rejected before anything is generated, and
  // only the part of the message that names the argument and the command is compared.
  EXPECT_TRUE(fails({{"caseId", case_id}, {"templateId", t["id"]}, {"destPath", dest}})
                  .starts_with("invalid args `today` for command `generate_document`: "));
}

// The destination is chosen by the caller, so a path that leads into the data directory would let
// a document replace the encrypted database. The refusal has to follow where the path really
// leads, not how it is spelled.
TEST_F(TemplateCommands, GenerateDocumentNeverWritesIntoTheProgramsOwnFolder) {
  namespace fs = std::filesystem;
  auto t = upload("Иск", docx("isk.docx", "<w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p>"), "2024");
  auto case_id = new_case();
  const fs::path data = app.data_dir();
  const auto db_file = data / "dumvel.db.enc";
  const auto db_bytes = read_bytes(db_file);
  auto user = fs::path(dir.path()) / "docs";
  fs::create_directories(user);
  // Gives the data directory a second name inside an ordinary folder.
  fs::create_directory_symlink(data, user / "app-data");

  // Four ways in: the plain path to the database, a detour through "..", the symbolic link, and a
  // file that does not exist yet. The last shows that the whole folder is closed, not just the
  // database file.
  for (const auto& dest : {db_file, user / ".." / fs::relative(db_file, dir.path()), user / "app-data" / "dumvel.db.enc",
                           data / "new.docx"}) {
    Json args{{"caseId", case_id}, {"templateId", t["id"]}, {"destPath", dest.string()}, {"today", "2024-05-01"}};
    // The message has the wording of an ordinary system error for a missing permission.
    EXPECT_EQ(app.call("generate_document", args).error(), "не удалось сохранить файл: Permission denied") << dest;
  }
  // The error alone would not prove that nothing was written, so the database is compared byte for
  // byte, and neither the new file nor a temporary one beside the database may exist.
  EXPECT_EQ(read_bytes(db_file), db_bytes);
  EXPECT_FALSE(fs::exists(data / "new.docx"));
  EXPECT_FALSE(fs::exists(data / "dumvel.db.enc.tmp"));
  app.restart();
  EXPECT_EQ(must(app, "list_templates").value.size(), 1u);  // the database still opens

  // This file lies in the same folder as the link to the data directory and must still be written;
  // only paths that pass through the link are refused.
  auto ordinary = user / "out.docx";
  Json args{{"caseId", case_id}, {"templateId", t["id"]}, {"destPath", ordinary.string()}, {"today", "2024-05-01"}};
  EXPECT_EQ(must(app, "generate_document", args).value, nullptr);
  EXPECT_NE(templates_test::entry(read_bytes(ordinary), "word/document.xml").find("Иванов &amp; сын"), std::string::npos);
}

// A paragraph inside a text box, as Word writes it in both the mc:Choice and the mc:Fallback.
std::string box_paragraph(const std::string& props) {
  return "<w:p w:rsidR=\"B\"><w:r>" + props + "<w:t>Клиент: {{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>";
}
// What `box_paragraph` has to become for the default client: one run with the properties of the
// first, and the ampersand escaped.
std::string box_filled(const std::string& props) {
  return "<w:p w:rsidR=\"B\"><w:r>" + props + "<w:t xml:space=\"preserve\">Клиент: Иванов &amp; сын</w:t></w:r></w:p>";
}

// The outer paragraph with its text box; `choice` and `fallback` are the two copies of the
// box's paragraph, `tail` the outer runs after the box.
const std::string kSplitNumber = "<w:r><w:t>{{НОМЕР_</w:t></w:r><w:r><w:t>ДЕЛА}}</w:t></w:r>";
std::string text_box_paragraph(const std::string& choice, const std::string& fallback,
                               const std::string& tail = kSplitNumber) {
  // The outer text is "Дело " followed by `tail`, and between them lies a single run that holds
  // both copies of the box. The first copy also has a self-closing `<w:p/>`, which opens no level;
  // counted as an opening tag it would put the end of the outer paragraph in the wrong place.
  return "<w:p w:rsidR=\"A\"><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Дело </w:t></w:r>"
         "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor><a:graphic><a:graphicData>"
         "<wps:wsp><wps:txbx><w:txbxContent>" + choice + "<w:p/></w:txbxContent></wps:txbx></wps:wsp>"
         "</a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox>"
         "<w:txbxContent>" + fallback + "</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback>"
         "</mc:AlternateContent></w:r>" + tail + "</w:p>";
}

// Declares every prefix that the markup in these tests uses, so that the result is a complete
// document also for a parser that checks namespaces.
std::string word_document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
         "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
         "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\" "
         "xmlns:v=\"urn:schemas-microsoft-com:vml\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" +
         body + "</w:body></w:document>";
}

// By default pugixml drops text made of blanks only; the extra flag keeps it, so that a run
// holding a single space is not lost from the comparison. After a parse error the document is
// returned all the same, with the failure recorded.
pugi::xml_document parsed(const std::string& xml) {
  pugi::xml_document doc;
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  EXPECT_TRUE(result) << result.description() << " at " << result.offset << " in " << xml;
  return doc;
}

// The search goes down through nested paragraphs too, so for a paragraph with a text box the box's
// text would be included.
std::string joined_text(const pugi::xml_node& node) {
  std::string out;
  for (auto t : node.select_nodes(".//w:t")) out += t.node().text().get();
  return out;
}

// One document combines what is easily damaged: a paragraph within a paragraph, a picture, a field
// and a hyperlink. The split placeholders lie outside the box, in both copies inside it, and
// within the hyperlink.
TEST_F(TemplateCommands, TextBoxesAndOtherParagraphsStayWellFormed) {
  const std::string bold = "<w:rPr><w:b/></w:rPr>";
  // The court is not set in the test's case, so this placeholder is replaced by nothing and "Суд:
  // " stays in front of the gap.
  const std::string picture =
      "<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"rId5\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>"
      "<w:r><w:t>Суд: {{СУД}}</w:t></w:r></w:p>";
  const std::string field =
      "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r>"
      "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>";
  const std::string hyperlink =
      "<w:p><w:pPr><w:ind w:left=\"1\"/></w:pPr><w:hyperlink r:id=\"rId9\"><w:r><w:rPr><w:u/></w:rPr>"
      "<w:t>{{ТИП_</w:t></w:r><w:r><w:t>ДЕЛА}}</w:t></w:r></w:hyperlink></w:p>";
  const std::string body = text_box_paragraph(box_paragraph(bold), box_paragraph("")) + picture + field + hyperlink;
  // Packed directly and not through `docx`, because the body needs the namespaces that
  // `word_document` declares.
  auto t = upload("Иск", file("box.docx", templates_test::make_zip({{"word/document.xml", word_document(body)}})), "2024");
  auto dest = dir.path() + "/box-out.docx";
  Json args{{"caseId", new_case()}, {"templateId", t["id"]}, {"destPath", dest}, {"today", "2024-05-01"}};
  EXPECT_EQ(must(app, "generate_document", args).value, nullptr);
  auto xml = templates_test::entry(read_bytes(dest), "word/document.xml");

  // Byte for byte: the box's paragraphs and the outer one around the box are filled in their
  // runs, the picture and the field keep theirs, and the hyperlink keeps its run.
  const std::string picture_filled = util::replace_all(picture, "{{СУД}}", "");
  // The run that remains is still inside the hyperlink and underlined; the one that held "ДЕЛА}}"
  // is gone.
  const std::string hyperlink_filled =
      "<w:p><w:pPr><w:ind w:left=\"1\"/></w:pPr><w:hyperlink r:id=\"rId9\"><w:r><w:rPr><w:u/></w:rPr>"
      "<w:t xml:space=\"preserve\">Гражданское</w:t></w:r></w:hyperlink></w:p>";
  const std::string number_filled = "<w:r><w:t xml:space=\"preserve\">2-15/2024</w:t></w:r>";
  EXPECT_EQ(xml, word_document(text_box_paragraph(box_filled(bold), box_filled(""), number_filled) + picture_filled +
                               field + hyperlink_filled));
  // Besides the byte comparison, the result is read by a real XML parser, which would report tags
  // that no longer match.
  auto doc = parsed(xml);
  // The condition `[w:r]` leaves out the empty paragraph in the first copy, so exactly two remain:
  // one for `mc:Choice` and one for `mc:Fallback`.
  auto boxes = doc.select_nodes("//w:txbxContent/w:p[w:r]");
  ASSERT_EQ(boxes.size(), 2u);
  for (auto box : boxes) EXPECT_EQ(joined_text(box.node()), "Клиент: Иванов & сын");
}

// XML 1.0 cannot hold most control characters, nor U+FFFE and U+FFFF, not even as references. A
// case field that contains them must lose them while it is filled in, since escaping would not
// help.
TEST_F(TemplateCommands, CharactersXmlForbidsAreDroppedFromCaseFields) {
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:hdr xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p></w:hdr>";
  // The same value goes through both passes: in place in the first paragraph, over two runs in the
  // second. The header covers a part other than the document.
  const std::string body = "<w:p><w:r><w:t>{{КЛИЕНТ}}</w:t></w:r></w:p>"
                           "<w:p><w:r><w:t>{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}!</w:t></w:r></w:p>";
  auto t = upload("Иск", file("ctl.docx", templates_test::make_docx(body, {{"word/header1.xml", header}})), "2024");
  // Mixes forbidden characters with ones that look suspicious but are allowed: the tab, 0x7F and
  // U+FFFD have to survive.
  auto case_id = new_case("Ива\x01нов\x0b\x0c \x1f сын\t\x7f\uFFFE\uFFFF\uFFFD");
  auto dest = dir.path() + "/ctl-out.docx";
  Json args{{"caseId", case_id}, {"templateId", t["id"]}, {"destPath", dest}, {"today", "2024-05-01"}};
  EXPECT_EQ(must(app, "generate_document", args).value, nullptr);
  auto generated = read_bytes(dest);
  // The two blanks in the middle were on either side of the dropped 0x1F; removing a character
  // does not close up the space around it.
  const std::string kept = "Иванов  сын\t\x7f\uFFFD";
  for (const auto* part : {"word/document.xml", "word/header1.xml"})
    EXPECT_TRUE(templates_test::xmllint_takes(templates_test::entry(generated, part))) << part;
  auto document = parsed(templates_test::entry(generated, "word/document.xml"));
  auto paragraphs = document.select_nodes("//w:p");
  // Stops the test on a different count, because the next lines index the paragraphs.
  ASSERT_EQ(paragraphs.size(), 2u);
  EXPECT_EQ(joined_text(paragraphs[0].node()), kept);
  EXPECT_EQ(joined_text(paragraphs[1].node()), kept + "!");
  EXPECT_EQ(joined_text(parsed(templates_test::entry(generated, "word/header1.xml"))), kept);

  // A template that holds such a character itself is no document Word opens.
  for (std::string own : {"<w:p><w:r><w:t>&#1;{{КЛИ</w:t></w:r><w:r><w:t>ЕНТ}}</w:t></w:r></w:p>",
                          "<w:p><w:r><w:t>\uFFFE</w:t></w:r></w:p>", "<w:p><w:r><w:t>&#xFFFF;</w:t></w:r></w:p>"}) {
    // The template's own text is not cleaned as a case field is. The upload is refused, whether
    // the character stands there directly or as a reference, and whether or not a placeholder is
    // near.
    auto r = app.call("upload_template", {{"name", "x"}, {"srcPath", docx("own.docx", own)}, {"createdAt", "2024"}});
    EXPECT_EQ(r.error(), "файл шаблона повреждён") << own;
  }
  // Only the template from the beginning of the test is listed, so none of the refused uploads was
  // stored.
  EXPECT_EQ(must(app, "list_templates").value.size(), 1u);
}

// The session is new and has no case or template, yet the list is complete. Each item is a pair of
// placeholder and description, and the first and last items pin the order in which they are given.
TEST_F(TemplateCommands, PlaceholdersNeedNoDatabaseRows) {
  auto pairs = must(app, "list_template_placeholders").value;
  ASSERT_EQ(pairs.size(), 13u);
  EXPECT_EQ(pairs[0], (Json{"{{КЛИЕНТ}}", "ФИО / наименование клиента"}));
  EXPECT_EQ(pairs[12], (Json{"{{СЕГОДНЯ}}", "Сегодняшняя дата"}));
}

}  // namespace
}  // namespace dumvel::templates
