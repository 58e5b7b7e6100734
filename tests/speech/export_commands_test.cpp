// export_transcript through the headless bridge, on transcripts stored through the
// recordings repository: the format refusals, the storage error, and each format's file.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

#include "db/database.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "speech/speech_db_fixture.hpp"
#include "support/app_session.hpp"
#include "templates/docx_fixture.hpp"
#include "transcript_export/docx.hpp"
#include "transcript_export/docx_expect.hpp"
#include "transcript_export/pdf_tools.hpp"

namespace dumvel::speech {
namespace {

namespace fs = std::filesystem;
namespace recordings = repository::recordings;
using namespace std::string_literals;
using namespace transcript_export_test::docx_expect;
using transcript_export_test::PdfFile;

using speech_test::ok;

// Binary mode keeps the bytes as written. A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

db::models::Word word(std::uint32_t start, std::string text) { return {start, start + 400, std::move(text), 90}; }

// Seeds a database with three recordings, then starts the application on the same directory, so
// the export command reads rows that were there before it started. The ids are filled in while
// seeding, and the tests use them to pick a recording.
struct ExportCommands : ::testing::Test {
  // Declared before the session, so it is destroyed after it: the application stops while its
  // directory still exists.
  test_support::TempDir root;
  // Optional because the session may start only once the database has been written.
  std::optional<test_support::AppSession> app;
  std::int64_t empty_id = 0;  // a recording without segments
  std::int64_t full_id = 0;   // speakers, stamps over an hour, important segments and notes
  std::int64_t long_id = 0;   // enough segments for several pages

  fs::path out(const std::string& name) const { return fs::path(root.path()) / "out" / name; }

  void SetUp() override {
    fs::create_directories(fs::path(root.path()) / "out");
    seed();
    app.emplace(root.path());
  }

  // Straight into the program's database file while the program is not running.
  void seed() {
    // The folder and the key store must be the ones the session uses under the same root.
    // Otherwise the application would open another database and find none of the seeded ids.
    auto data = fs::path(root.path()) / "credentials" / "data" / "com.morvanek.dumvel";
    fs::create_directories(data);
    auto db = db::Database::open(data, platform::file_store(root.path() + "/credentials"), dumvel::repository::bookkeeping::hooks());
    ASSERT_TRUE(db) << db.error().display();
    auto done = (*db)->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      db::models::Case the_case;
      the_case.number = "А40-1/2024";
      the_case.title = "О взыскании";
      the_case.type = "Арбитражное";
      the_case.created = "2024-05-01";
      auto case_id = ok(repository::cases::create_full(c, the_case)).id;
      // A case with only a creation date: its recording is expected to have no case line in the
      // export header.
      db::models::Case untitled;
      untitled.created = "2024-05-01";
      auto untitled_id = ok(repository::cases::create_full(c, untitled)).id;

      // 59'000 ms prints as 00:59, without an hour part. The empty recording date leaves the date
      // line out.
      empty_id = ok(recordings::create(c, untitled_id, "Пустая", "/tmp/пустая.m4a", 59'000, "", "2024-05-02")).id;

      // 3'700'000 ms is 3700 seconds, printed as 1:01:40. The control character shows how each
      // format treats it: plain text keeps it, Word drops it. The space after \x01 also ends the
      // escape, which would otherwise swallow the digits of 14.
      full_id = ok(recordings::create(c, case_id, "Заседание \x01 14 мая"s, "/tmp/заседание.m4a", 3'700'000,
                                      "2024-05-14", "2024-05-15"))
                    .id;
      auto anna = ok(recordings::add_speaker(c, full_id, std::nullopt));
      // Never renamed, so the exports show the numbered default, "Говорящий 2".
      auto second = ok(recordings::add_speaker(c, full_id, std::nullopt));
      ok(recordings::rename_speaker(c, anna, "Анна\x02"s));
      // One named speaker, one with the default name and one reply without a speaker. The last
      // starts at 3661 seconds, hence [1:01:01]; in this recording even the first stamp carries
      // the hour, [0:00:01].
      std::vector<transcripts::text::Reply> replies{
          {anna, {word(1'000, "Здравствуйте.")}},
          {second, {word(65'000, "Добрый"), word(65'500, "день")}},
          {std::nullopt, {word(3'661'000, "Без"), word(3'661'500, "говорящего")}},
      };
      ok(recordings::append(c, full_id, replies, 3'700'000));
      // Marks and edits need segment ids, so the stored segments are read back. Their order
      // follows the replies: index 1 is the second speaker, index 2 the reply without one.
      auto segments = ok(recordings::segments(c, full_id));
      // Replaces the text made of the two words. The ampersand, quotes and angle brackets need
      // escaping in XML but must reach plain text unchanged.
      ok(recordings::edit_segment(c, segments[1].id, "Добрый & \"день\"\x1b <суд> 'да'"s));
      ok(recordings::mark_segment(c, segments[1].id, true, "проверить\x1f"s));
      // Marked with an empty note: Word still highlights the text, but no format adds a note line.
      ok(recordings::mark_segment(c, segments[2].id, true, ""));

      long_id = ok(recordings::create(c, case_id, "Долгая", "/tmp/долгая.m4a", 600'000, "", "2024-05-15")).id;
      auto speaker = ok(recordings::add_speaker(c, long_id, std::nullopt));
      std::vector<transcripts::text::Reply> many;
      // Replies start every 4 seconds, the last at 119 * 4000 = 476'000 ms, well inside the
      // 600'000 ms recording. Odd ones have a speaker and even ones none.
      for (std::uint32_t i = 0; i < 120; ++i)
        many.push_back({i % 2 ? std::optional(speaker) : std::nullopt,
                        {word(i * 4'000, "Реплика"), word(i * 4'000 + 500, "номер"), word(i * 4'000 + 900, std::to_string(i))}});
      ok(recordings::append(c, long_id, many, 600'000));
      return {};
    });
    ASSERT_TRUE(done) << done.error().display();
  }

  // Sends the command as the interface would and returns its answer, leaving the tests to look at
  // the file itself.
  test_support::Answer run(std::int64_t id, const std::string& format, const fs::path& path, bool timecodes = true) {
    return app->call("export_transcript",
                     {{"id", id}, {"format", format}, {"path", path.string()}, {"timecodes", timecodes}});
  }
};

TEST_F(ExportCommands, FormatMustMatchTheExtension) {
  struct Row {
    const char* format;
    const char* name;
    bool accepted;
  };
  // The extension may be in any case, the format name may not. A name that is only ".txt" counts
  // as having no extension, "d.docx.txt" goes by its last one, and rtf is refused even though name
  // and format agree.
  for (auto [format, name, accepted] : {Row{"docx", "a.DOCX", true}, Row{"DOCX", "b.docx", false},
                                        Row{"txt", "c.pdf", false}, Row{"txt", "noext", false},
                                        Row{"txt", ".txt", false}, Row{"txt", "d.docx.txt", true},
                                        Row{"rtf", "e.rtf", false}, Row{"pdf", "f.Pdf", true}}) {
    auto answer = run(full_id, format, out(name));
    EXPECT_EQ(answer.ok, accepted) << format << " " << name << ": " << answer.error();
    if (!accepted) {
      EXPECT_EQ(answer.error(), "Сохранить можно только как .docx, .pdf или .txt");
    }
    // One check for both outcomes: a refused export leaves no file and an accepted one does.
    EXPECT_EQ(fs::exists(out(name)), accepted) << name;
  }
}

TEST_F(ExportCommands, StorageErrorsAndRefusedTargetsWriteNothing) {
  for (const char* format : {"txt", "docx", "pdf"}) {
    auto path = out(std::string("missing.") + format);
    // No recording has this id. The lookup must fail before the target is opened, or an empty file
    // would be left behind.
    auto answer = run(999, format, path);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "sqlite error: Query returned no rows");
    EXPECT_FALSE(fs::exists(path));
  }
  // The extension fits the format, so the refusal comes from the place: exports may not write into
  // the application's own data directory.
  auto own = fs::path(app->data_dir()) / "dumvel.db.enc.txt";
  auto answer = run(full_id, "txt", own);
  EXPECT_EQ(answer.error(), "не удалось сохранить файл: Permission denied");
  EXPECT_FALSE(fs::exists(own));
}

const std::string kTxtHead = "РАСШИФРОВКА АУДИОЗАПИСИ\n\n";
const std::string kTxtDisclaimer =
    "\nРасшифровка сделана автоматически программой Dumvel и может содержать ошибки — сверяйте её с "
    "аудиозаписью.\n\n";

TEST_F(ExportCommands, PlainTextByteForByte) {
  ASSERT_TRUE(run(empty_id, "txt", out("empty.txt")).ok);
  EXPECT_EQ(read_file(out("empty.txt")), kTxtHead + "Запись: Пустая\nДлительность: 00:59\n" + kTxtDisclaimer);

  ASSERT_TRUE(run(full_id, "txt", out("full.txt")).ok);
  // Control characters, quotes and brackets go out unchanged. A note gets an indented line of its
  // own under its segment, and a reply without a speaker has no name or colon.
  EXPECT_EQ(read_file(out("full.txt")),
            kTxtHead + "Дело: А40-1/2024 — О взыскании\nЗапись: Заседание \x01 14 мая\nДата записи: 14.05.2024\n"
                       "Длительность: 1:01:40\n" +
                kTxtDisclaimer +
                "[0:00:01] Анна\x02: Здравствуйте.\n"
                "[0:01:05] Говорящий 2: Добрый & \"день\"\x1b <суд> 'да'\n"
                "    Отметка: проверить\x1f\n"
                "[1:01:01] Без говорящего\n");
  ASSERT_TRUE(run(full_id, "txt", out("plain.txt"), false).ok);
  // No seeded text contains a bracket, so any found here would belong to a stamp.
  EXPECT_EQ(read_file(out("plain.txt")).find('['), std::string::npos);
}

TEST_F(ExportCommands, WordPackage) {
  ASSERT_TRUE(run(full_id, "docx", out("full.docx")).ok);
  auto bytes = read_file(out("full.docx"));
  auto entries = templates_test::read_zip({bytes.begin(), bytes.end()});
  ASSERT_EQ(entries.size(), 5u);
  namespace docx = transcript_export::docx;
  // The parts in the order they must have in the archive. Only word/document.xml depends on the
  // recording, so it has no fixed content here and the loop skips its index, 3.
  const std::pair<const char*, std::string_view> fixed[] = {{"[Content_Types].xml", docx::kContentTypes},
                                                            {"_rels/.rels", docx::kPackageRels},
                                                            {"word/_rels/document.xml.rels", docx::kDocumentRels},
                                                            {"word/document.xml", {}},
                                                            {"word/styles.xml", docx::kStyles}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].name, fixed[i].first);
    if (i != 3) {
      EXPECT_EQ(entries[i].bytes, fixed[i].second) << fixed[i].first;
    }
  }
  // The expected strings are already escaped. Dropping \x01 leaves two spaces in the recording's
  // name, and the other control characters vanish without a trace. Both marked segments are
  // yellow, but only the one with a note is followed by a note paragraph.
  EXPECT_EQ(entries[3].bytes,
            document(header_line("Дело: А40-1/2024 — О взыскании") + header_line("Запись: Заседание  14 мая") +
                     header_line("Дата записи: 14.05.2024") + header_line("Длительность: 1:01:40") +
                     kDisclaimerParagraph +
                     p(kLineProps, r("[0:00:01] ", kGrey) + r("Анна: ", kBold) + r("Здравствуйте.")) +
                     p(kLineProps, r("[0:01:05] ", kGrey) + r("Говорящий 2: ", kBold) +
                                       r("Добрый &amp; &quot;день&quot; &lt;суд&gt; 'да'", kYellow)) +
                     note("проверить") + p(kLineProps, r("[1:01:01] ", kGrey) + r("Без говорящего", kYellow))));
  pugi::xml_document doc;
  // An independent parser has to accept the XML too, since the comparison above would pass if the
  // expected text were malformed in the same way.
  EXPECT_TRUE(doc.load_string(entries[3].bytes.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));

  ASSERT_TRUE(run(empty_id, "docx", out("empty.docx")).ok);
  auto empty = read_file(out("empty.docx"));
  EXPECT_EQ(templates_test::read_zip({empty.begin(), empty.end()})[3].bytes,
            document(header_line("Запись: Пустая") + header_line("Длительность: 00:59") + kDisclaimerParagraph));
}

TEST_F(ExportCommands, PdfThroughPoppler) {
  ASSERT_TRUE(run(full_id, "pdf", out("full.pdf")).ok);
  auto bytes = read_file(out("full.pdf"));
  PdfFile one({bytes.begin(), bytes.end()});
  auto info = one.info();
  // Stops at the space before the control character, so the check doesn't depend on how the title
  // treats it.
  EXPECT_NE(info.find("Title:           Расшифровка — Заседание "), std::string::npos) << info;
  EXPECT_NE(info.find("Creator:         Dumvel"), std::string::npos);
  EXPECT_EQ(one.pages(), 1);
  auto fonts = one.fonts();
  EXPECT_NE(fonts.find("PTSerif-Regular"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("PTSerif-Bold"), std::string::npos) << fonts;
  auto text = one.text();
  // Short pieces instead of whole lines, because text extraction may change spacing and line
  // breaks.
  for (const char* piece : {"РАСШИФРОВКА", "Дело: А40-1/2024", "Длительность: 1:01:40", "[0:00:01]", "Анна",
                            "Здравствуйте.", "Говорящий 2:", "Добрый & \"день\"", "<суд> 'да'", "Отметка: проверить",
                            "[1:01:01]", "Без говорящего"}) {
    // Everything before a hit is cut off, so the next piece must come later in the document. After
    // a miss the position is npos, which empties the text and makes the remaining pieces fail too.
    auto at = text.find(piece);
    EXPECT_NE(at, std::string::npos) << piece << "\n" << text;
    text.erase(0, at);  // in order
  }
  // Read afresh, since the copy above was consumed. A one-page file carries no "1 из 1" footer.
  EXPECT_EQ(one.text().find(" из "), std::string::npos);
  EXPECT_NE(bytes.find("/Lang (ru)"), std::string::npos);

  ASSERT_TRUE(run(long_id, "pdf", out("long.pdf")).ok);
  auto long_bytes = read_file(out("long.pdf"));
  PdfFile several({long_bytes.begin(), long_bytes.end()});
  int n = several.pages();
  // Fatal, because the footers checked next are expected only when there are several pages.
  ASSERT_GT(n, 1);
  for (int i = 1; i <= n; ++i)
    EXPECT_NE(several.text(i).find(std::to_string(i) + " из " + std::to_string(n)), std::string::npos) << i;
  // No word may run past the right edge of the text area; the extra hundredth allows for rounding.
  for (const auto& w : several.words()) EXPECT_LE(w.x_max, 545.01) << w.text;

  ASSERT_TRUE(run(empty_id, "pdf", out("empty.pdf")).ok);
  auto empty = read_file(out("empty.pdf"));
  PdfFile empty_file({empty.begin(), empty.end()});
  EXPECT_EQ(empty_file.pages(), 1);
  // Extracted text ends with line breaks and a form feed, which must go before the ending can be
  // compared.
  auto empty_text = std::regex_replace(empty_file.text(), std::regex("\\s+$"), "");
  EXPECT_TRUE(empty_text.ends_with("аудиозаписью.")) << empty_text;
}

}  // namespace
}  // namespace dumvel::speech
