// The case-record commands through the headless bridge, on the real encrypted database.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "case_fixture.hpp"
#include "framework/json.hpp"
#include "handlers/scan.hpp"

namespace dumvel::records_test {
namespace {

using framework::Json;

// The text an add command answers when its case id has no row. SQLite's constraint refuses the
// insert, so the message is not the one that reads and updates give for a missing row.
const std::string kForeignKey = "sqlite error: FOREIGN KEY constraint failed";

// Fills a case form from the shared sample so that only client and phone vary between tests. Keys
// are erased, not set to null or empty, because an absent key is its own input case. A test that
// needs a list assigns it back, as with form["events"].
Json case_json(const std::string& client, const std::string& phone) {
  Json j = Json(sample_case(client, phone));
  j.erase("clientId");  // absent: no card chosen; the lists may be left out too
  j.erase("documents");
  j.erase("hearings");
  return j;
}

// The id 0 is a placeholder: the stored event gets its own id, which the create test checks to be
// above 0. The keys time and description are left out, and tests rely on that when they check an
// event without a time.
Json event_json(const std::string& title, const std::string& date) {
  return {{"id", 0}, {"type", "note"}, {"title", title}, {"date", date}};
}

// A document form with a blank category. To test a document without a path, erase the key, since
// an empty path is a different value from an absent one.
Json doc_json(const std::string& name, const std::string& path) {
  return {{"id", 0},         {"name", name},         {"type", "pdf"}, {"size", "1 КБ"},
          {"uploaded", "01.03.2026"}, {"category", ""}, {"path", path}};
}

// The year that expected case numbers end in. It is read in UTC because around New Year a local
// clock can show another year. tm_year counts from 1900, so 126 gives "2026".
std::string utc_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return std::to_string(tm.tm_year + 1900);
}

// Calls a command that is expected to succeed and names it in the failure message. It uses EXPECT
// because the fatal ASSERT macros only work in functions returning void, so after a failure the
// test runs on with whatever value came back. Calls that should fail use app.call directly.
test_support::Answer must(test_support::AppSession& app, const std::string& cmd, const Json& args = Json::object()) {
  auto r = app.call(cmd, args);
  EXPECT_TRUE(r.ok) << cmd << ": " << r.error();
  return r;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// session, and no rows carry over between tests.
class CaseCommands : public ::testing::Test {
 protected:
  // Must stay above app: members are built in declaration order and destroyed in reverse, so the
  // folder path is there when the session starts and the session ends before the folder object
  // does.
  test_support::TempDir dir;
  test_support::AppSession app{dir.path()};

  // Creates a case through the command and returns its stored id. With the default blank client
  // the case stays unlinked; with a name it also gets a client card.
  std::int64_t new_case(const std::string& client = "", const std::string& phone = "") {
    return must(app, "create_case", {{"case", case_json(client, phone)}}).value["id"].get<std::int64_t>();
  }
};

TEST_F(CaseCommands, CreatingACaseEndToEnd) {
  const std::string year = utc_year();
  auto number = must(app, "generate_case_number", {{"caseType", "Гражданское"}});
  EXPECT_EQ(number.value, "2-1/" + year);

  // The outer spaces are there to be trimmed from both texts; the spaces inside the name and the
  // phone must survive.
  Json form = case_json("  Иванов Иван ", " +7 900 123 ");
  form["number"] = number.value;
  form["events"] = Json::array({event_json("Дело открыто", "2026-03-01")});
  auto created = must(app, "create_case", {{"case", form}});
  const Json stored = created.value;
  EXPECT_EQ(stored["number"], "2-1/" + year);
  EXPECT_EQ(stored["client"], "Иванов Иван");
  EXPECT_EQ(stored["clientPhone"], "+7 900 123");
  // The form carried no clientId, so this number shows that the name alone was enough to create
  // and link a card.
  ASSERT_TRUE(stored["clientId"].is_number());
  ASSERT_EQ(stored["events"].size(), 1u);
  EXPECT_GT(stored["events"][0]["id"].get<std::int64_t>(), 0);
  EXPECT_EQ(stored["fileCategories"].size(), 5u);
  // The form left out documents and hearings, yet they must come back as empty arrays, not as null
  // or missing keys.
  for (const char* list : {"documents", "reminders", "hearings"}) EXPECT_EQ(stored[list], Json::array()) << list;

  // The counter moved on, and the write sealed the case and its card into the file.
  EXPECT_EQ(must(app, "generate_case_number", {{"caseType", "Арбитражное"}}).value, "2-2/" + year);
  app.stop();
  {
    // The inner block closes this connection to the stored data before the app is started again.
    auto file = read_back(app, dir.path());
    EXPECT_EQ(count_rows(file, "cases"), 1);
    EXPECT_EQ(count_rows(file, "clients"), 1);
    EXPECT_EQ(count_rows(file, "events"), 1);
    // Two numbers were generated but only 2-1 was used by a case. The lower bound checks that the
    // used number was recorded without fixing the exact counter value.
    EXPECT_GE(scalar(file, "SELECT seq FROM case_number_seq WHERE index_code = '2'"), 1);
    EXPECT_GE(scalar(file, "SELECT local_changes FROM sync_state WHERE id = 1"), 1);
  }
  app.restart();

  // Comparing the whole record after a restart shows that the answer to create_case held nothing
  // that was only in memory.
  EXPECT_EQ(must(app, "get_case", {{"id", stored["id"]}}).value, stored);
  auto clients = must(app, "list_clients").value;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["id"], stored["clientId"]);
  EXPECT_EQ(clients[0]["name"], "Иванов Иван");
  EXPECT_EQ(clients[0]["phone"], "+7 900 123");
  EXPECT_EQ(must(app, "list_cases").value, Json::array({stored}));
}

TEST_F(CaseCommands, UpdateCaseRelinksAndLeavesTheLists) {
  // A phone without a name does not make a card, so the case starts unlinked.
  const auto id = new_case("", "+7 1");
  auto read = must(app, "get_case", {{"id", id}}).value;
  EXPECT_TRUE(read["clientId"].is_null());

  // Unchanged blank text: still unlinked, phone as sent.
  Json form = read;
  form["clientPhone"] = "+7 2";
  // The reminder is sent to show that update_case ignores lists in the form: the answer below
  // still has none.
  form["reminders"] = Json::array({{{"id", 1}, {"title", "t"}, {"date", "2026-01-01"}, {"time", ""},
                                     {"done", false}, {"priority", "low"}}});
  auto same = must(app, "update_case", {{"case", form}}).value;
  EXPECT_TRUE(same["clientId"].is_null());
  EXPECT_EQ(same["clientPhone"], "+7 2");
  EXPECT_EQ(same["reminders"], Json::array());

  // A new text links (a new card); another text with that card's id stays on the card.
  form["client"] = "Петров Пётр";
  auto linked = must(app, "update_case", {{"case", form}}).value;
  ASSERT_TRUE(linked["clientId"].is_number());
  EXPECT_EQ(linked["client"], "Петров Пётр");
  form["clientId"] = linked["clientId"];
  form["client"] = "Совсем другой";
  auto kept = must(app, "update_case", {{"case", form}}).value;
  EXPECT_EQ(kept["clientId"], linked["clientId"]);
  // The id wins over the text: the answer shows the card's name, not the one just typed.
  EXPECT_EQ(kept["client"], "Петров Пётр");

  // No id and a blank text: unlinked again.
  form.erase("clientId");
  form["client"] = "";
  auto unlinked = must(app, "update_case", {{"case", form}}).value;
  EXPECT_TRUE(unlinked["clientId"].is_null());
  EXPECT_EQ(unlinked["client"], "");
  // Unlinking leaves the card in place, and the earlier text sent with its id made no second one.
  EXPECT_EQ(must(app, "list_clients").value.size(), 1u);

  // A missing case and a missing card give the same error. The read after both calls must equal
  // the last good answer, so a refused update changes nothing.
  form["id"] = id + 100;
  EXPECT_EQ(app.call("update_case", {{"case", form}}).error(), kNoRows);
  form["id"] = id;
  form["clientId"] = 4242;
  EXPECT_EQ(app.call("update_case", {{"case", form}}).error(), kNoRows);
  EXPECT_EQ(must(app, "get_case", {{"id", id}}).value, unlinked);

  // Unlike the client name, the status keeps its outer spaces.
  must(app, "set_case_status", {{"id", id}, {"status", " Закрыто "}});
  EXPECT_EQ(must(app, "get_case", {{"id", id}}).value["status"], " Закрыто ");
}

TEST_F(CaseCommands, TimelineAndReminderCommands) {
  const auto id = new_case("Иванов");
  for (const char* title : {"A", "B", "C"}) {
    Json e = event_json(title, "2026-03-05");
    // All three events share a date and only C has a time. The expected order is C, B, A: the
    // timed event leads, and of the two untimed ones the later added comes first.
    if (std::string(title) == "C") e["time"] = "07:00";
    must(app, "add_event", {{"caseId", id}, {"event", e}});
  }
  auto timeline = must(app, "list_events", {{"caseId", id}}).value;
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[0]["title"], "C");
  EXPECT_EQ(timeline[2]["title"], "A");
  EXPECT_FALSE(timeline[1].contains("time"));

  // The form's own id is 0, so the outer id alone picks the row to change. The blank description
  // must be stored as blank, not dropped.
  Json changed = event_json("A2", "2026-03-07");
  changed["description"] = "";
  auto updated = must(app, "update_event", {{"id", timeline[0]["id"]}, {"event", changed}}).value;
  EXPECT_FALSE(updated.contains("time"));  // an event without time clears the stored one
  EXPECT_EQ(updated["description"], "");
  EXPECT_EQ(updated["id"], timeline[0]["id"]);

  auto r1 = must(app, "add_reminder",
                 {{"caseId", id}, {"title", "Вечер"}, {"date", "2026-03-10"}, {"time", "18:30"}, {"priority", "low"}})
                .value;
  auto r2 = must(app, "add_reminder",
                 {{"caseId", id}, {"title", "Утро"}, {"date", "2026-03-10"}, {"time", ""}, {"priority", "high"}})
                .value;
  EXPECT_EQ(r1["done"], false);
  must(app, "set_reminder_done", {{"id", r1["id"]}, {"done", true}});
  // update_reminder takes no done flag, so the flag set just before must survive the edit.
  auto kept_done = must(app, "update_reminder",
                        {{"id", r1["id"]}, {"title", "Вечер!"}, {"date", "2026-03-10"}, {"time", "19:00"},
                         {"priority", "low"}})
                       .value;
  EXPECT_EQ(kept_done["done"], true);
  auto reminders = must(app, "list_reminders", {{"caseId", id}}).value;
  ASSERT_EQ(reminders.size(), 2u);
  // On the same date the blank time sorts before 19:00, so r2 comes first although it was added
  // second.
  EXPECT_EQ(reminders[0]["id"], r2["id"]);
  EXPECT_EQ(reminders[1], kept_done);
  must(app, "set_reminder_done", {{"id", r1["id"]}, {"done", false}});
  EXPECT_EQ(must(app, "list_reminders", {{"caseId", id}}).value[1]["done"], false);

  // The case read carries the same lists.
  auto read = must(app, "get_case", {{"id", id}}).value;
  EXPECT_EQ(read["events"], must(app, "list_events", {{"caseId", id}}).value);
  EXPECT_EQ(read["reminders"], must(app, "list_reminders", {{"caseId", id}}).value);

  must(app, "delete_event", {{"id", updated["id"]}});
  must(app, "delete_reminder", {{"id", r2["id"]}});
  EXPECT_EQ(must(app, "list_events", {{"caseId", id}}).value.size(), 2u);
  EXPECT_EQ(must(app, "list_reminders", {{"caseId", id}}).value.size(), 1u);
}

TEST_F(CaseCommands, DocumentCommands) {
  const auto id = new_case("Иванов");
  // The names are added in reverse alphabetical order, б before а, so the list check below proves
  // order of adding, not order by name.
  auto first = must(app, "add_document", {{"caseId", id}, {"document", doc_json("б.pdf", "/home/u/б.pdf")}}).value;
  Json bare = doc_json("а.pdf", "");
  bare.erase("path");
  bare["category"] = "Экспертизы";
  auto second = must(app, "add_document", {{"caseId", id}, {"document", bare}}).value;
  EXPECT_FALSE(second.contains("path"));
  auto listed = must(app, "list_documents", {{"caseId", id}}).value;
  EXPECT_EQ(listed, (Json::array({first, second})));
  // The category was never added by a command of its own; its use by a document is enough to put
  // it at the end of the list.
  EXPECT_EQ(must(app, "list_file_categories", {{"caseId", id}}).value.back(), "Экспертизы");

  // The name is trimmed but the category is kept as sent. The path is not among the arguments and
  // must stay as it was.
  auto renamed =
      must(app, "update_document", {{"id", first["id"]}, {"name", "  Иск  "}, {"category", " Переписка "}}).value;
  EXPECT_EQ(renamed["name"], "Иск");
  EXPECT_EQ(renamed["category"], " Переписка ");
  EXPECT_EQ(renamed["path"], "/home/u/б.pdf");
  must(app, "delete_document", {{"id", first["id"]}});
  EXPECT_EQ(must(app, "list_documents", {{"caseId", id}}).value, Json::array({second}));
}

TEST_F(CaseCommands, UnknownIdsAnswerTheirStorageTextsOrNull) {
  const auto id = new_case("Иванов");
  // The test creates a single case, so an id this far above it matches no row in the tables used
  // here.
  const auto none = id + 1000;
  struct Row {
    std::string command;
    Json args;
    std::string error;  // empty: answers null
  };
  // Three outcomes are expected: get_case and the updates report no rows, the adds fail on the
  // foreign key, and deletes and setters answer null as if they had worked.
  const std::vector<Row> rows = {
      {"get_case", {{"id", none}}, kNoRows},
      {"update_event", {{"id", none}, {"event", event_json("x", "2026-01-01")}}, kNoRows},
      {"update_reminder", {{"id", none}, {"title", "t"}, {"date", "d"}, {"time", ""}, {"priority", "p"}}, kNoRows},
      {"update_document", {{"id", none}, {"name", "n"}, {"category", ""}}, kNoRows},
      {"add_event", {{"caseId", none}, {"event", event_json("x", "2026-01-01")}}, kForeignKey},
      {"add_reminder", {{"caseId", none}, {"title", "t"}, {"date", "d"}, {"time", ""}, {"priority", "p"}},
       kForeignKey},
      {"add_document", {{"caseId", none}, {"document", doc_json("n", "/p")}}, kForeignKey},
      {"delete_case", {{"id", none}}, ""},
      {"delete_event", {{"id", none}}, ""},
      {"delete_reminder", {{"id", none}}, ""},
      {"delete_document", {{"id", none}}, ""},
      {"set_case_status", {{"id", none}, {"status", "closed"}}, ""},
      {"set_reminder_done", {{"id", none}, {"done", true}}, ""},
  };
  for (const auto& row : rows) {
    auto r = app.call(row.command, row.args);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok) << row.command << ": " << r.error();
      EXPECT_TRUE(r.value.is_null()) << row.command;
    } else {
      EXPECT_FALSE(r.ok) << row.command;
      EXPECT_EQ(r.error(), row.error) << row.command;
    }
  }
  // Listing for a missing case is not an error but an empty array.
  for (const char* list : {"list_events", "list_reminders", "list_documents"}) {
    EXPECT_EQ(must(app, list, {{"caseId", none}}).value, Json::array()) << list;
  }
  EXPECT_EQ(must(app, "list_cases").value.size(), 1u);
}

TEST_F(CaseCommands, ArgumentsAreReadStrictly) {
  const auto id = new_case("Иванов");
  EXPECT_EQ(app.call("list_reminders").error(),
            "invalid args `caseId` for command `list_reminders`: command list_reminders missing required key caseId");
  // The number 1 is not accepted for true. Only the start of the message is compared, since rfind
  // with position 0 tests for a prefix.
  auto numeric = app.call("set_reminder_done", {{"id", id}, {"done", 1}});
  EXPECT_FALSE(numeric.ok);
  EXPECT_EQ(numeric.error().rfind("invalid args `done` for command `set_reminder_done`: ", 0), 0u)
      << numeric.error();
  Json no_date = event_json("x", "2026-01-01");
  no_date.erase("date");
  EXPECT_EQ(app.call("add_event", {{"caseId", id}, {"event", no_date}}).error(),
            "invalid args `event` for command `add_event`: missing field `date`");
  // The refused event must not have left a row behind.
  EXPECT_EQ(must(app, "list_events", {{"caseId", id}}).value, Json::array());
}

TEST_F(CaseCommands, DeleteCaseTakesEveryDependentRowButNoFile) {
  const auto file = std::filesystem::path(dir.path()) / "иск.pdf";
  std::ofstream(file) << "%PDF";
  // The rows are written straight into a database by SQL and then planted in the app, so the test
  // also covers tables such as hearings without going through their commands.
  auto conn = fresh();
  ok(db::execute(conn, "INSERT INTO clients (name) VALUES ('Иванов')"));
  const auto gone = add_case(conn, {"Иванов"});
  const auto kept = add_case(conn, {"Петров"});
  // The card inserted above is the first in its table, hence id 1.
  ok(db::execute(conn, "UPDATE cases SET client_id = 1 WHERE id = ?1", gone));
  seed_dependents(conn, gone);
  seed_dependents(conn, kept);
  // There is no WHERE, so the documents of both cases point at the one real file.
  ok(db::execute(conn, "UPDATE documents SET path = ?1", file.string()));
  plant(app, dir.path(), conn);

  EXPECT_EQ(must(app, "get_case", {{"id", gone}}).value["hearings"].size(), 1u);
  EXPECT_TRUE(must(app, "delete_case", {{"id", gone}}).value.is_null());
  EXPECT_EQ(app.call("get_case", {{"id", gone}}).error(), kNoRows);
  app.stop();
  auto stored = read_back(app, dir.path());
  for (const auto& table : dependent_tables()) {
    // The kept case has a row in each dependent table too, so a delete that ignored the case id
    // would show up in the second check.
    EXPECT_EQ(rows_of(stored, table, gone), 0) << table;
    EXPECT_EQ(rows_of(stored, table, kept), 1) << table;
  }
  // The card outlives the case that was linked to it.
  EXPECT_EQ(count_rows(stored, "clients"), 1);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CaseCommands, ScanDocumentAnswersTheDesktopMessageAndLeavesNoScratchFolder) {
  // A blank and a filled title get the same answer, so the title's content does not matter here.
  for (const char* title : {"   ", "Договор"}) {
    auto r = app.call("scan_document", {{"title", title}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), scan::kDesktopOnly);
  }
  // The scans folder itself must exist after the calls, but with nothing left in it.
  const auto scans = std::filesystem::path(app.data_dir()) / scan::kScansDirName;
  EXPECT_TRUE(std::filesystem::is_directory(scans));
  EXPECT_TRUE(std::filesystem::is_empty(scans));
  EXPECT_FALSE(app.call("scan_document").ok);
}

TEST_F(CaseCommands, EveryCaseRecordCommandIsInTheTable) {
  const std::vector<std::string> names = {
      "list_clients",    "create_client",     "update_client",    "delete_client",        "merge_clients",
      "list_client_review", "resolve_client_review", "list_categories", "create_category", "rename_category",
      "delete_category", "list_cases",        "get_case",         "create_case",          "update_case",
      "set_case_status", "delete_case",       "list_hearings",    "add_hearing",          "update_hearing",
      "delete_hearing",  "list_events",       "add_event",        "update_event",         "delete_event",
      "list_reminders",  "add_reminder",      "update_reminder",  "set_reminder_done",    "delete_reminder",
      "list_documents",  "add_document",      "update_document",  "delete_document",      "list_file_categories",
      "add_file_category", "hide_file_category", "generate_case_number", "scan_document"};
  // Guards the list itself: a name dropped by accident would otherwise go unnoticed. Change the
  // count together with the names.
  ASSERT_EQ(names.size(), 39u);
  for (const auto& name : names) {
    // Without arguments a command either answers or refuses an argument; none is unknown.
    auto r = app.call(name);
    // A failure is accepted only when it starts with the argument error prefix, so any other error
    // text fails the test.
    if (!r.ok) {
      EXPECT_EQ(r.error().rfind("invalid args `", 0), 0u) << name << ": " << r.error();
    }
  }
}

}  // namespace
}  // namespace dumvel::records_test
