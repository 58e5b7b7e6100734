// The system commands through the headless bridge, with the desktop opener replaced by a
// recorder so nothing is launched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "handlers/system.hpp"
#include "lib/headless_run.hpp"
#include "platform/keychain.hpp"
#include "platform/opener.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"

namespace {

namespace fs = std::filesystem;
using app_test::Json;
using dumvel::handlers::system::kOpenRefused;
using dumvel::handlers::system::kUrlRefused;

// Stands in for the desktop opener: both open methods go through record, so paths and URLs land in
// one list in the order the commands reached it. The answer is success, or the refusal text when
// one is set.
class RecordingOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open_path(const fs::path& absolute) override { return record(absolute.string()); }
  std::expected<void, std::string> open_url(const std::string& url) override { return record(url); }

  // Hands out a copy made under the lock, so a test can compare the list without holding the
  // mutex.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Set it before sending commands: record reads it while handling a command, and an empty string
  // means that opening succeeds.
  std::string refusal;  // when set, the "system" refuses with this text

 private:
  // The target is stored before the refusal is looked at, so a refused attempt still shows up in
  // opened().
  std::expected<void, std::string> record(std::string target) {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(target));
    if (!refusal.empty()) return std::unexpected(refusal);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

class SystemCommands : public app_test::HeadlessApp {
 protected:
  // The base fixture is set up first, then the recorder is swapped in. set_opener returns the
  // opener it replaced, which must be kept for TearDown.
  void SetUp() override {
    HeadlessApp::SetUp();
    previous_ = platform::set_opener(opener_);
  }
  // The opener is set process-wide through platform::set_opener, so the earlier one is put back
  // here; otherwise the recorder would stay installed for whatever test runs next.
  void TearDown() override { platform::set_opener(previous_); }

  // Creates the parent folders first, because ofstream does not create them. The stream is a
  // temporary, so the content is flushed and the file closed by the end of the statement, before a
  // command can look at it.
  static void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // Shared between the fixture and the platform layer: the commands reach it through set_opener,
  // while the tests read the recorded targets through this pointer.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<platform::Opener> previous_;
};

TEST_F(SystemCommands, OpenUrlAcceptsOnlyTheExactPrefixes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://kad.arbitr.ru/Card/1", true},
      {"http://example.org", true},
      {"https://", true},
      {"HTTPS://example.org", false},
      {"Http://example.org", false},
      {" https://example.org", false},
      {"mailto:advocate@example.org", false},
      {"file:///etc/passwd", false},
      {"ftp://example.org", false},
      {"https:/example.org", false},
      {"-https://example.org", false},
      {"", false},
  };
  // All the URLs travel in one call, so answers[i] belongs to cases[i].
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& [url, ok] : cases) calls.push_back({"open_url", {{"url", url}}});
  auto answers = call(calls);
  std::vector<std::string> expected_opened;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    if (cases[i].second) {
      EXPECT_EQ(answers[i]["ok"], nullptr);
      expected_opened.push_back(cases[i].first);
    } else {
      EXPECT_EQ(answers[i]["err"], kUrlRefused);
    }
  }
  // Comparing the whole list shows three things at once: refused URLs never got to the opener,
  // accepted ones arrived unchanged, and they arrived in the order they were sent.
  EXPECT_EQ(opener_->opened(), expected_opened);
}

TEST_F(SystemCommands, TheSystemsRefusalIsTheAnswer) {
  opener_->refusal = "Failed to find default application for content type ‘inode/directory’";
  // The folder has to exist, or open_file would answer kOpenRefused itself and the opener's own
  // text would never be seen.
  fs::create_directories(root() + "/папка");
  auto answers = call({{"open_url", {{"url", "https://example.org"}}}, {"open_file", {{"path", root() + "/папка"}}}});
  EXPECT_EQ(answers[0]["err"], opener_->refusal);
  EXPECT_EQ(answers[1]["err"], opener_->refusal);
}

TEST_F(SystemCommands, OpenFileOpensFoldersAndRefusesEverythingUnregistered) {
  const fs::path folder = fs::path(root()) / "Дела" / "-rf";  // a name that looks like an option
  fs::create_directories(folder);
  const fs::path file = fs::path(root()) / "Дела" / "договор.docx";
  touch(file);
  // After the folder come five paths that must be refused: an existing file that no record
  // mentions, an empty path, one made of whitespace including a no-break space, a file that does
  // not exist, and the existing file with a slash behind it. The last call has no path at all.
  auto answers = call({
      {"open_file", {{"path", folder.string()}}},
      {"open_file", {{"path", file.string()}}},
      {"open_file", {{"path", ""}}},
      {"open_file", {{"path", " \t\u00a0"}}},
      {"open_file", {{"path", (fs::path(root()) / "нет такого.pdf").string()}}},
      {"open_file", {{"path", file.string() + "/"}}},
      {"open_file", {}},
  });
  EXPECT_EQ(answers[0]["ok"], nullptr);
  // The same text covers a missing file and an existing but unregistered one, so the answer does
  // not tell the caller which it was.
  for (int i : {1, 2, 3, 4, 5}) EXPECT_EQ(answers[i]["err"], kOpenRefused) << i;
  // A missing key fails while the arguments are read, so it gets the argument error and not
  // kOpenRefused.
  EXPECT_EQ(answers[6]["err"], "invalid args `path` for command `open_file`: command open_file missing required key path");
  // Only the folder reached the system, by its absolute path.
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{folder.string()});
}

TEST_F(SystemCommands, OpenFileOpensARegisteredDocumentByItsExactPathOnly) {
  const fs::path file = fs::path(root()) / "Дела" / "договор.docx";
  touch(file);
  const Json form = Json(app_test::sample_case());
  // The "path" value is what open_file is later matched against, so it is the same string the
  // third call sends.
  const Json doc = {{"id", 0},           {"name", "договор.docx"}, {"type", "docx"},        {"size", "1 КБ"},
                    {"uploaded", "01.03.2026"}, {"category", ""},        {"path", file.string()}};
  // The order matters: the case must exist before the document is added to caseId 1, and the
  // document before its path can be opened. The last two paths reach the same file through "/./"
  // and "//"; fs::path does not normalise when joining, so the dot survives in the text.
  auto answers = call({
      {"create_case", {{"case", form}}},
      {"add_document", {{"caseId", 1}, {"document", doc}}},
      {"open_file", {{"path", file.string()}}},
      {"open_file", {{"path", (fs::path(root()) / "Дела" / "." / "договор.docx").string()}}},
      {"open_file", {{"path", root() + "/Дела//договор.docx"}}},
  });
  // The document call relies on the new case having id 1, so the test stops here if the database
  // numbered it otherwise.
  ASSERT_EQ(answers[0]["ok"]["id"], 1) << answers[0].dump();
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
  EXPECT_EQ(answers[2]["ok"], nullptr);
  // The same file in another spelling is not the registered path.
  EXPECT_EQ(answers[3]["err"], kOpenRefused);
  EXPECT_EQ(answers[4]["err"], kOpenRefused);
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{file.string()});
}

TEST_F(SystemCommands, OpenFileOpensARegisteredRecording) {
  const fs::path audio = fs::path(root()) / "Записи" / "допрос.m4a";
  touch(audio);
  ASSERT_TRUE(call1("list_cases", Json::object()).contains("ok"));  // the database exists now
  {
    // The rows are written straight into the database under data_dir(), using the key store in
    // root()/keys. The enclosing block drops the test's own database handle before open_file is
    // called.
    auto store = platform::store_from_setting("file:" + root() + "/keys");
    ASSERT_TRUE(store.has_value()) << store.error();
    auto db = dumvel::db::Database::open(data_dir(), *store, dumvel::repository::bookkeeping::hooks());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    // A recording belongs to a case, so a minimal case row goes in first. Either failure is
    // returned from the lambda and surfaces in the assertion on made.
    auto made = (*db)->write([&](dumvel::db::Connection& conn) -> std::expected<void, dumvel::db::DbError> {
      auto added = dumvel::db::execute(conn, "INSERT INTO cases (number, client, type, title, created) "
                                             "VALUES ('', 'Иванов', 'Гражданское', 'Иск', '2026-01-01')");
      if (!added) return std::unexpected(added.error());
      // last_insert_rowid() must be read before anything else is inserted: here it is still the id
      // of the case just added.
      auto rec = dumvel::repository::recordings::create(conn, conn.last_insert_rowid(), "Допрос", audio.string(), 0, "", "");
      if (!rec) return std::unexpected(rec.error());
      return {};
    });
    ASSERT_TRUE(made.has_value()) << made.error().display();
  }
  // The second path differs from the registered one in letter case alone, and that is enough for a
  // refusal.
  auto answers = call({{"open_file", {{"path", audio.string()}}},
                       {"open_file", {{"path", (fs::path(root()) / "Записи" / "ДОПРОС.m4a").string()}}}});
  EXPECT_EQ(answers[0]["ok"], nullptr) << answers[0].dump();
  EXPECT_EQ(answers[1]["err"], kOpenRefused);
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{audio.string()});
}

TEST_F(SystemCommands, AppFilePathNamesTheFirstFreeCandidate) {
  const fs::path files = fs::path(data_dir()) / "files";
  // Each folder sets up its own collision. In taken2 both the plain name and "(1)" exist, so the
  // first free candidate is "(2)".
  touch(files / "taken1" / "Договор.docx");
  touch(files / "taken2" / "Договор.docx");
  touch(files / "taken2" / "Договор (1).docx");
  touch(files / "ext" / "archive.tar.gz");
  touch(files / "ext" / ".env");
  touch(files / "ext" / "act");
  touch(files / "ext" / "файл");
  fs::create_directories(files / "dirs" / "Акт.pdf");  // a folder takes the name too
  // fs::exists follows links and would report this name as free. The expected "link (1).txt"
  // requires the link itself to count as taken.
  fs::create_symlink(files / "nowhere", files / "ext" / "link.txt");  // dangling

  // The number goes before the last extension, so archive.tar.gz becomes "archive.tar (1).gz",
  // while .env counts as having no extension and becomes ".env (1)". Of a name with folders just
  // the last component is kept; an empty name, "..", "a/.." and "/" fall back to "файл". The kind
  // is reduced as safe_kind does, so "../x" stays inside files as "x".
  const std::vector<std::tuple<std::string, std::string, fs::path>> cases = {
      {"documents", "Договор.docx", files / "documents" / "Договор.docx"},
      {"taken1", "Договор.docx", files / "taken1" / "Договор (1).docx"},
      {"taken2", "Договор.docx", files / "taken2" / "Договор (2).docx"},
      {"ext", "archive.tar.gz", files / "ext" / "archive.tar (1).gz"},
      {"ext", ".env", files / "ext" / ".env (1)"},
      {"ext", "act", files / "ext" / "act (1)"},
      {"ext", "", files / "ext" / "файл (1)"},
      {"ext", "link.txt", files / "ext" / "link (1).txt"},
      {"dirs", "Акт.pdf", files / "dirs" / "Акт (1).pdf"},
      {"documents", "/home/someone/Загрузки/Иск.docx", files / "documents" / "Иск.docx"},
      {"documents", "", files / "documents" / "файл"},
      {"documents", "..", files / "documents" / "файл"},
      {"documents", "a/..", files / "documents" / "файл"},
      {"documents", "/", files / "documents" / "файл"},
      {"documents", "папка/./", files / "documents" / "папка"},
      {"../x", "a.txt", files / "x" / "a.txt"},
      {"Документы", "a.txt", files / "other" / "a.txt"},
      {"", "a.txt", files / "other" / "a.txt"},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& [kind, name, expected] : cases) calls.push_back({"app_file_path", {{"kind", kind}, {"name", name}}});
  auto answers = call(calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::get<0>(cases[i]) + " / " + std::get<1>(cases[i]));
    EXPECT_EQ(answers[i]["ok"], std::get<2>(cases[i]).string());
  }
  // It only chooses: no file is made, and the link was not followed.
  EXPECT_FALSE(fs::exists(files / "documents" / "Договор.docx"));
  EXPECT_FALSE(fs::exists(files / "nowhere"));
  // Choosing a path does create the folder for its kind: nothing above made files/x, so it comes
  // from the "../x" row.
  EXPECT_TRUE(fs::is_directory(files / "x"));
}

TEST_F(SystemCommands, AppFilePathReportsAStorageThatCannotBeMade) {
  touch(fs::path(data_dir()) / "files");  // a file where the folder should be
  auto answer = call1("app_file_path", {{"kind", "documents"}, {"name", "a.txt"}});
  ASSERT_TRUE(answer.contains("err"));
  // The wording is left open; the test requires just a non-empty error string.
  EXPECT_FALSE(answer["err"].get<std::string>().empty());
}

TEST_F(SystemCommands, DesktopFormsOfThePhoneFileCommands) {
  const fs::path a = fs::path(root()) / "a.docx";
  const fs::path b = fs::path(root()) / "b.docx";
  touch(a, "первый");
  touch(b, "второй");
  // A picked file keeps its path, and its name is the last component, or the whole path where
  // there is no usable component, as for "/" and "a/b/..". The export path is the target itself
  // and the name is not used. Finishing an export succeeds when local and target are the same file
  // and is refused when they differ.
  auto answers = call({
      {"keep_picked_file", {{"path", "/home/u/Сканы/Паспорт.pdf"}, {"kind", "documents"}}},
      {"keep_picked_file", {{"path", "/"}, {"kind", ""}}},
      {"keep_picked_file", {{"path", "a/b/.."}, {"kind", ""}}},
      {"export_scratch_path", {{"target", b.string()}, {"name", "ignored.docx"}}},
      {"finish_export", {{"local", a.string()}, {"target", a.string()}}},
      {"finish_export", {{"local", a.string()}, {"target", b.string()}}},
  });
  // Comparing the dumped text also pins the key order, path before name.
  EXPECT_EQ(answers[0]["ok"].dump(), R"({"path":"/home/u/Сканы/Паспорт.pdf","name":"Паспорт.pdf"})");
  EXPECT_EQ(answers[1]["ok"].dump(), R"({"path":"/","name":"/"})");
  EXPECT_EQ(answers[2]["ok"]["name"], "a/b/..");
  EXPECT_EQ(answers[3]["ok"], b.string());
  EXPECT_EQ(answers[4]["ok"], nullptr);
  EXPECT_EQ(answers[5]["err"], "Сохранение через временный файл бывает только на телефоне");
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Both files must keep their contents: the accepted call must not truncate a file exported onto
  // itself, and the refused one must not have copied a over b.
  EXPECT_EQ(read(a), "первый");
  EXPECT_EQ(read(b), "второй");
}

TEST(SafeKind, KeepsOnlyLatinLettersDigitsAndHyphen) {
  using dumvel::handlers::system::safe_kind;
  // Disallowed characters are dropped, not replaced: "Ab_9-z/." loses the underscore, slash and
  // dot and gives "Ab9-z". When nothing is left, as for a Cyrillic or empty kind, the result is
  // "other".
  EXPECT_EQ(safe_kind("documents"), "documents");
  EXPECT_EQ(safe_kind("../x"), "x");
  EXPECT_EQ(safe_kind("Документы"), "other");
  EXPECT_EQ(safe_kind(""), "other");
  EXPECT_EQ(safe_kind("Ab_9-z/."), "Ab9-z");
}

}  // namespace
