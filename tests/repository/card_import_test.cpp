// The import of a saved card page: each site's page through the headless bridge into
// proposals, acts and instances; the checks of the page file; absolute links.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "case_fixture.hpp"
#include "handlers/sync.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/kad_arbitr.hpp"
#include "sync/mos_gorsud.hpp"
#include "sync/page_fixture.hpp"
#include "sync_fixture.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync_test {
namespace {

using framework::Json;
using dumvel::sync::test::read_fixture;
namespace fs = std::filesystem;

// One row drives a whole import: provider and card_url are written to case_sources, the page in
// fixture is then ingested for that case, and some_act_url must turn up among the stored acts. In
// every row the act's address has the same host as the card link.
struct Site {
  std::string provider;
  std::string card_url;
  std::string fixture;
  std::string some_act_url;  // one act of the page, as stored
};

// The list is built on the first call and handed out by reference. Tests keep a parallel vector of
// case ids, so ids[i] belongs to sites()[i] and the order of the rows must stay fixed during a
// run.
const std::vector<Site>& sites() {
  static const std::vector<Site> all = {
      {"gas_pravosudie", "https://oblsud.sam.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=77",
       "federal_classic.html", "https://oblsud.sam.sudrf.ru/modules.php?name=sud_delo&name_op=doc&id=1"},
      {"mos_gorsud", "https://mos-gorsud.ru/mgs/services/cases/appeal-civil/details/abc?caseNumber=1",
       "mos_gorsud_card.html", "https://mos-gorsud.ru/ru/mgs/document/123"},
      {"kad_arbitr", "https://kad.arbitr.ru/Card/5a1b2c3d-0000-4000-8000-123456789abc", "kad_arbitr_card.html",
       "https://kad.arbitr.ru/Kad/PdfDocument/abc/A40-12345-2024_20240305.pdf"},
  };
  return all;
}

// Calls the site's parser directly in the test process, without the bridge, to give the expected
// values for what the app stores. A provider that matches neither comparison is read by the
// gas_pravosudie parser, so a new row in sites() with its own parser needs a branch here.
dumvel::sync::card::ParsedCard parse(const Site& site, const std::string& html) {
  if (site.provider == "kad_arbitr") return dumvel::sync::kad_arbitr::parse_card(html);
  if (site.provider == "mos_gorsud") return dumvel::sync::mos_gorsud::parse_card(html);
  return dumvel::sync::gas_pravosudie::parse_card(html);
}

// Every test works in two phases. Cases and their links are first written to conn, then start()
// plants that database and everything after goes through app.call. A test that looks at the
// database itself stops the app first and uses read_back.
class CardImport : public ::testing::Test {
 protected:
  // Declared before app because app's initializer takes this path. Members are destroyed in
  // reverse order, so the session ends before its directory object does.
  test_support::TempDir dir;
  test_support::AppSession app{dir.path()};
  // Holds the rows a test prepares. They have to be written before start(); after it the tests
  // leave this connection alone.
  db::Connection conn = records_test::fresh();

  // Returns the id of the case, not of the case_sources row. The provider and the link are not
  // checked against each other, and some tests do pair a provider with another site's link,
  // because the page comes as text and the provider picks the parser.
  std::int64_t linked_case(const std::string& provider, const std::string& url) {
    auto id = records_test::add_case(conn, {});
    // The snapshot and the last status are left unset. The test of the Moscow magistrates' card
    // relies on that when it reads an unset snapshot as 'none'.
    ok(db::execute(conn, "INSERT INTO case_sources (case_id, provider, card_url) VALUES (?1, ?2, ?3)", id, provider,
                   url));
    return id;
  }
  // Call it once, after the last row is written to conn and before the first app.call.
  void start() { records_test::plant(app, dir.path(), conn); }

  // A page that is turned down is still a successful bridge call: got.ok is true and the reason is
  // in the "status" field. The expectation here therefore fails only on a bridge error, and
  // callers must check the status themselves.
  Json ingest(std::int64_t case_id, const std::string& html) {
    auto got = app.call("ingest_card_html", {{"caseId", case_id}, {"html", html}});
    EXPECT_TRUE(got.ok) << got.error();
    return got.value;
  }
  // Serves the list commands that take nothing but a caseId: proposals, acts and instances.
  Json list(const std::string& cmd, std::int64_t case_id) {
    auto got = app.call(cmd, {{"caseId", case_id}});
    EXPECT_TRUE(got.ok) << got.error();
    return got.value;
  }
  // Unlike ingest and list, this does not check that the call succeeded, so a failure shows up
  // only in the caller's expectations on the fields.
  Json source(std::int64_t case_id) { return app.call("get_case_source", {{"caseId", case_id}}).value; }
};

// Imports each site's page twice through one running app: the first pass must store everything the
// parser finds, the second must add nothing. The stored snapshots are compared last, once the app
// has stopped.
TEST_F(CardImport, EachSitesSavedPageStoresWhatItsCardImplies) {
  std::vector<std::int64_t> ids;
  for (const auto& site : sites()) ids.push_back(linked_case(site.provider, site.card_url));
  start();

  for (std::size_t i = 0; i < sites().size(); ++i) {
    const auto& site = sites()[i];
    SCOPED_TRACE(site.provider);
    const auto html = read_fixture(site.fixture);
    // The expected numbers of acts and instances come from this direct parse, so the test checks
    // the path from card to rows, not whether the parser reads the page correctly.
    const auto card = parse(site, html);
    // With no acts on the card, the count and address checks on acts below would have nothing to
    // prove.
    ASSERT_FALSE(card.acts.empty());

    auto first = ingest(ids[i], html);
    EXPECT_EQ(first["status"], "ok");
    // One entry per new proposal, repeats included, so its size is also the number quoted in the
    // answer's message and in the stored one.
    const auto kinds = first["newKinds"];
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(first["message"], "Новых предложений: " + std::to_string(kinds.size()));
    auto listed = list("list_sync_proposals", ids[i]);
    EXPECT_EQ(first["proposals"], listed);
    ASSERT_EQ(listed.size(), kinds.size());
    // With three kinds, k = 0 reads listed[2], the oldest proposal, and k = 2 reads listed[0].
    for (std::size_t k = 0; k < kinds.size(); ++k)  // listed newest first: the reverse of the diff's order
      EXPECT_EQ(listed[listed.size() - 1 - k]["kind"], kinds[k]);

    auto acts = list("list_judicial_acts", ids[i]);
    // The case had no acts before, so the number of new acts equals the number stored.
    EXPECT_EQ(first["newActs"], acts.size());
    EXPECT_EQ(acts.size(), card.acts.size());
    bool seen = false;
    for (const auto& act : acts) {
      EXPECT_EQ(act["fromCourt"], true);
      // rfind with position 0 can match only at the very start, so a result of 0 means the address
      // begins with the scheme. A relative link left unresolved would fail here.
      EXPECT_EQ(act["url"].get<std::string>().rfind("https://", 0), 0u) << act.dump();
      seen = seen || act["url"] == site.some_act_url;
    }
    EXPECT_TRUE(seen) << acts.dump();

    auto instances = list("list_case_instances", ids[i]);
    EXPECT_EQ(instances.size(), card.instances.size());
    // An instance without a result link is allowed and has an empty string; a link that is there
    // must already be absolute.
    for (const auto& instance : instances) {
      const auto url = instance["resultUrl"].get<std::string>();
      EXPECT_TRUE(url.empty() || url.rfind("https://", 0) == 0) << url;
    }

    auto stored = source(ids[i]);
    EXPECT_EQ(stored["lastStatus"], "ok");
    // The message kept on the source is a separate text from the one in the answer. After the
    // repeated import below, the answer says there are no changes while the source records zero
    // new proposals.
    EXPECT_EQ(stored["lastMessage"], "новых предложений: " + std::to_string(kinds.size()));
    EXPECT_TRUE(stored["lastSyncAt"].is_string());

    // The same page again brings nothing new and repeats no row.
    auto again = ingest(ids[i], html);
    EXPECT_EQ(again["status"], "ok");
    EXPECT_EQ(again["message"], "Изменений нет");
    EXPECT_EQ(again["newKinds"], Json::array());
    EXPECT_EQ(again["newActs"], 0);
    // The proposals in an answer are all those pending for the case, not just the new ones, so the
    // repeat returns the first list again although newKinds is empty.
    EXPECT_EQ(again["proposals"], listed);
    EXPECT_EQ(list("list_judicial_acts", ids[i]).size(), acts.size());
    EXPECT_EQ(list("list_case_instances", ids[i]).size(), instances.size());
    EXPECT_EQ(source(ids[i])["lastMessage"], "новых предложений: 0");
  }

  // The app is stopped before its database is read back, so the snapshots checked are the ones it
  // left behind.
  app.stop();
  auto db = records_test::read_back(app, dir.path());
  for (std::size_t i = 0; i < sites().size(); ++i) {
    auto snapshot = records_test::text(db, "SELECT snapshot FROM case_sources WHERE case_id = ?1", ids[i]);
    // The expected text is made from the page alone, without the case's card link, so the snapshot
    // has to be the card as parsed and not a version with resolved links.
    EXPECT_EQ(snapshot, dumvel::sync::card::snapshot_json(parse(sites()[i], read_fixture(sites()[i].fixture))));
  }
}

// Two refusals are covered: a case with no link, and a linked case given pages that do not parse.
// The second must change the recorded status and leave proposals and snapshot as the last good
// import left them.
TEST_F(CardImport, RefusalsStoreNothingAndAnUnreadablePageKeepsTheLastCard) {
  auto unlinked = records_test::add_case(conn, {});
  auto linked = linked_case("gas_pravosudie", "https://sudrf.ru/modules.php?name=sud_delo&case_id=1");
  start();

  // The page itself is a good one, so the missing link is the only possible reason for the
  // refusal.
  auto none = ingest(unlinked, read_fixture("federal_classic.html"));
  // The whole object is compared, so a field added to or dropped from the answer fails the test as
  // well.
  EXPECT_EQ(none, (Json{{"status", "not_configured"}, {"message", "Сначала привяжите дело к суду"},
                        {"proposals", Json::array()}, {"newKinds", Json::array()}, {"newActs", 0}}));
  EXPECT_EQ(list("list_judicial_acts", unlinked), Json::array());

  // A good import goes first so that there are proposals and a snapshot for the bad pages to
  // disturb.
  ASSERT_EQ(ingest(linked, read_fixture("federal_classic.html"))["status"], "ok");
  auto pending = list("list_sync_proposals", linked);
  // Right kind of site, wrong kind of page: the card parser finds no number, judge or events.
  for (const auto& page : {std::string(), read_fixture("mos_gorsud_card.html"), std::string("<html><body>")}) {
    auto failed = ingest(linked, page);
    // The proposals list is empty in a refusal even though the case still has pending ones; those
    // are read with list_sync_proposals, as below.
    EXPECT_EQ(failed, (Json{{"status", "parse_error"}, {"message", "Не удалось разобрать карточку дела"},
                            {"proposals", Json::array()}, {"newKinds", Json::array()}, {"newActs", 0}}));
  }
  auto stored = source(linked);
  EXPECT_EQ(stored["lastStatus"], "parse_error");
  EXPECT_EQ(stored["lastMessage"], "Не удалось разобрать карточку дела");
  EXPECT_EQ(list("list_sync_proposals", linked), pending);

  // Leaving out the html key is an error of the call itself, whereas an empty html string gets an
  // ordinary answer with the status parse_error.
  EXPECT_NE(app.call("ingest_card_html", {{"caseId", linked}}).error().find("missing required key html"),
            std::string::npos);

  app.stop();
  auto db = records_test::read_back(app, dir.path());
  // Three failed imports followed the good one, and the snapshot must still be the good one's
  // card.
  EXPECT_EQ(records_test::text(db, "SELECT snapshot FROM case_sources WHERE case_id = ?1", linked),
            dumvel::sync::card::snapshot_json(dumvel::sync::gas_pravosudie::parse_card(read_fixture("federal_classic.html"))));
}

// "19.05.<next year>": the sittings of the saved pages moved to a date still ahead of today.
std::string next_year() {
  // The date is taken in UTC. Near New Year the local year may already be one ahead, but 19 May of
  // the UTC year plus one is still in the future: on 31 December 2026 UTC the result is 2027.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return std::to_string(static_cast<int>(today.year()) + 1);
}

// Works on its own copy of the page and on raw bytes, before any decoding. That is sound for both
// encodings used here, since digits and dots are the same bytes in UTF-8 and windows-1251.
std::string with_sitting_ahead(std::string page) {
  for (auto at = page.find("19.05.2026"); at != std::string::npos; at = page.find("19.05.2026", at))
    page.replace(at, 10, "19.05." + next_year());
  return page;
}

// A fixture page with its sittings moved ahead, saved to a file and read back through the
// command the case page calls.
std::string saved_page(test_support::AppSession& app, const std::string& dir, const std::string& fixture) {
  // The fixture's name is kept for the saved file because the reading command accepts a file by
  // its extension.
  const auto path = (fs::path(dir) / fixture).string();
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the command below opens it.
  std::ofstream(path, std::ios::binary) << with_sitting_ahead(read_fixture(fixture));
  auto html = app.call("read_card_html_file", {{"path", path}});
  EXPECT_TRUE(html.ok) << html.error();
  // After a failed read the value may not be a string, so an empty page is returned instead. The
  // callers' check that the import's status is "ok" then stops the test.
  return html.ok ? html.value.get<std::string>() : std::string();
}

// Saved pages of each layout through the file reader and the import, as the case page sends them.
TEST_F(CardImport, SavedCassationHeadingAndMaterialNumberPagesProposeWhatTheyShow) {
  struct Page {
    std::string provider;
    std::string fixture;
    std::string number;       // the number proposed
    std::string sitting;      // where the hearing_add on 19 May next year at 10:15 sits, or "" for none
    std::string lower_court;  // the lower court proposed, or ""
    std::string not_an_event; // an entry of a pane that is not the docket
  };
  // An empty string in one of the last three columns means that nothing of that kind is expected,
  // except in not_an_event, where it means there is no title to look out for.
  const std::vector<Page> pages = {
      {"gas_pravosudie", "federal_cassation_cp1251.html", "16-1207/2026", "Зал №3",
       "Судебный участок №98 Советского района г. Махачкалы", "Жалоба на постановление"},
      {"gas_pravosudie", "federal_tabbed_sittings.html", "88-5120/2026", "Зал №3", "", "Кассационная жалоба"},
      {"gas_pravosudie", "federal_compact_sittings.html", "5-77/2026",
       "Судебный участок № 3 Кировского судебного района г. Самары", "", "Жалоба"},
      {"gas_pravosudie", "federal_classic_heading_cp1251.html", "11-90/2024", "", "", ""},
      {"mos_gorsud", "mos_gorsud_material.html", "3а-3843/2020", "", "", ""},
  };
  std::vector<std::int64_t> ids;
  // One link serves all five cases, the Moscow one included: the text of the page is passed in,
  // and the provider decides how it is read.
  for (const auto& p : pages) ids.push_back(linked_case(p.provider, "https://sud.sudrf.ru/modules.php?name=sud_delo"));
  start();

  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    SCOPED_TRACE(p.fixture);
    const std::string html = saved_page(app, dir.path(), p.fixture);
    auto got = ingest(ids[i], html);
    ASSERT_EQ(got["status"], "ok");

    // Everything of a kind is collected instead of the first hit, so a proposal made twice fails
    // the comparisons below.
    std::vector<std::string> numbers, lower_courts;
    Json sittings = Json::array();
    Json number_proposal;
    for (const auto& proposal : got["proposals"]) {
      const auto& payload = proposal["payload"];
      if (proposal["kind"] == "number_set") {
        numbers.push_back(payload["number"]);
        // Kept for apply_sync_proposal at the end of the loop, which needs the proposal's id.
        number_proposal = proposal["id"];
      }
      if (proposal["kind"] == "lower_instance_set") lower_courts.push_back(payload["lower_court"]);
      if (proposal["kind"] == "hearing_add") sittings.push_back(payload);
      // Entries of other panes, such as the complaint, must not be taken for docket events, so
      // each event's title is compared with the one known from such a pane.
      if (proposal["kind"] == "event_add" && !p.not_an_event.empty()) {
        EXPECT_NE(payload["title"], p.not_an_event);
      }
    }
    EXPECT_EQ(numbers, std::vector<std::string>{p.number});
    // Rows without a lower court expect an empty list, which means no such proposal at all and not
    // one with an empty name.
    EXPECT_EQ(lower_courts, p.lower_court.empty() ? std::vector<std::string>{} : std::vector{p.lower_court});
    // The date must come out in ISO order: a sitting printed as 19.05.2027 is expected as
    // 2027-05-19, with the time in a field of its own.
    const Json sitting = {{"date", next_year() + "-05-19"}, {"location", p.sitting}, {"note", "Судебное заседание"},
                          {"time", "10:15"}};
    EXPECT_EQ(sittings, p.sitting.empty() ? Json::array() : Json::array({sitting})) << sittings.dump();

    // Once the case has that number, the next import offers none.
    ASSERT_TRUE(app.call("apply_sync_proposal", {{"id", number_proposal}}).ok);
    // The same text is imported again and only newKinds is examined; other proposals from the
    // first import may still be pending.
    const auto again = ingest(ids[i], html)["newKinds"];
    EXPECT_EQ(std::count(again.begin(), again.end(), "number_set"), 0) << again.dump();
  }
}

// Federal cards print the case number with the numbers it had before it: in the print call's
// argument on the classic layout and in the heading of the tabbed one. Only the case number
// is proposed, and a case that holds it is offered none.
TEST_F(CardImport, FederalCardsProposeTheCaseNumberAloneInEitherLayout) {
  // Both page builders below use the same court title and this judge, so the layouts differ in
  // where and how the number is printed.
  const std::string judge = "Иванова И.И.";
  // Here the number appears nowhere but inside the quoted argument of the onclick call, so it has
  // to be taken from the attribute and not from the visible text.
  const auto classic = [&](const std::string& printed) {
    return "<html><head><title>Кировский районный суд</title></head><body>"
           "<a href=\"#\" onclick=\"openPrintWinCases('" +
           printed +
           "'); return false;\">Версия для печати</a>"
           "<table id=\"tablcont\"><tr><th>ДЕЛО</th></tr><tr><td>Судья</td><td>" +
           judge + "</td></tr></table></body></html>";
  };
  // Here the number follows the word for case and a non-breaking space entity in the heading, so
  // the parser must treat that entity as a separator and not as part of the number.
  const auto tabbed = [&](const std::string& printed) {
    return "<html><head><title>Кировский районный суд</title></head><body><div id=\"case_window\">"
           "<div class=\"case-num\">ДЕЛО №&nbsp;" +
           printed +
           "</div><div class=\"lawcase-tab-content\" id=\"tab_content_Case\"><table class=\"law-case-table\">"
           "<tr><td><b>Судья</b></td><td>" +
           judge + "</td></tr></table></div></div></body></html>";
  };
  // Left is the text as printed, right the number to propose. What follows in round brackets or
  // after a tilde is dropped, so the fourth row keeps 2-9/2026 out of four numbers, while square
  // brackets stay, as in the last row.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"2-174/2026", "2-174/2026"},
      {"2-4410/2025 ~ М-1987/2025", "2-4410/2025"},
      {"33а-812/2026 (33а-10422/2025;)", "33а-812/2026"},
      {"2-9/2026 (2-41/2025; 2-3107/2024;) ~ М-2650/2024", "2-9/2026"},
      {"8Г-17302/2026 [88-15931/2026]", "8Г-17302/2026 [88-15931/2026]"},  // a cassation number is one
  };
  // The html and number are set when the page is listed; the two case ids are filled in
  // afterwards, before the app starts.
  struct Page {
    std::string html;
    std::string number;
    std::int64_t bare = 0;     // a case without a number
    std::int64_t holding = 0;  // a case that holds the case number
  };
  // Five printed forms in two layouts make ten pages, and with two cases each the test runs twenty
  // imports.
  std::vector<Page> pages;
  for (const auto& [printed, number] : shapes)
    for (const auto& html : {classic(printed), tabbed(printed)}) pages.push_back({html, number});
  const std::string url = "https://kirovsky--sam.sudrf.ru/modules.php?name=sud_delo&name_op=case&case_id=1";
  // Each page gets two cases because a case that has already been imported would bring its pending
  // proposals into the next answer.
  for (auto& p : pages) {
    p.bare = linked_case("gas_pravosudie", url);
    p.holding = linked_case("gas_pravosudie", url);
    // The case is given the number in its bare form, not as printed. Comparing the printed text
    // with it would wrongly offer the number again for the rows with earlier numbers.
    ok(db::execute(conn, "UPDATE cases SET number = ?2 WHERE id = ?1", p.holding, p.number));
  }
  start();

  // Every case is imported once, so all proposals in the answer stem from the page just passed in.
  const auto numbers_proposed = [&](std::int64_t id, const std::string& html) {
    const auto got = ingest(id, html);
    EXPECT_EQ(got["status"], "ok") << got.dump();
    std::vector<std::string> numbers;
    for (const auto& proposal : got["proposals"])
      if (proposal["kind"] == "number_set") numbers.push_back(proposal["payload"]["number"]);
    return numbers;
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.html);
    EXPECT_EQ(numbers_proposed(p.bare, p.html), std::vector<std::string>{p.number});
    // The status is still checked inside the helper, so an empty list here means that the page was
    // read and the number left out, not that the import failed.
    EXPECT_EQ(numbers_proposed(p.holding, p.html), std::vector<std::string>{});
  }
}

// Saved magistrates' compact cards, one of each template: the bold-label one in windows-1251
// with the regional panes, the "h2"-label one saved as UTF-8 though it declares windows-1251.
// Neither has a filing date, so the earliest docket entry dates the parties.
TEST_F(CardImport, SavedCompactMagistratesCardsProposeTheirDocketAndParties) {
  // The same text is expected twice per card: as the court proposed and as the place of the
  // sitting.
  const std::string court = "Судебный участок № 7 Ленинского судебного района г. Самары";
  struct Page {
    std::string fixture, number;
    std::vector<std::string> docket;  // the dated entries' titles, in card order
    std::string parties;
  };
  const std::vector<Page> pages = {
      {"magistrate_compact_bold_cp1251.html", "2-98/2026",
       {"Судебное заседание", "Регистрация поступившего в суд дела", "Подготовка дела (Собеседование)"},
       "Истец: Кузнецов Кирилл Кириллович; Ответчик: ООО \"Вектор\""},
      {"magistrate_compact_utf8.html", "М-1234/2026",
       {"Регистрация поступившего в суд материала", "Судебное заседание", "Передача материала судье"},
       "Заявитель: Кузнецов Кирилл Кириллович; Иное лицо: ООО \"Вектор\""},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < pages.size(); ++i)
    ids.push_back(linked_case("gas_pravosudie", "https://7.sam.msudrf.ru/modules.php?name=sud_delo"));
  start();

  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    SCOPED_TRACE(p.fixture);
    // The page goes through a file and the reading command because the two cards differ in their
    // real and declared encodings, which that command has to sort out.
    const std::string html = saved_page(app, dir.path(), p.fixture);
    auto got = ingest(ids[i], html);
    ASSERT_EQ(got["status"], "ok");

    // Holds the last payload of each remaining kind. A kind that was not proposed reads as a null
    // value from operator[], so it fails its comparison below instead of being passed over.
    std::map<std::string, Json> by_kind;
    std::vector<std::string> docket;
    Json party_list;
    for (const auto& proposal : got["proposals"]) {
      const auto& payload = proposal["payload"];
      // The parties arrive as an ordinary event_add and differ from docket entries by this fixed
      // title. They are set apart so that docket holds just the card's own entries.
      if (proposal["kind"] == "event_add" && payload["title"] == "Стороны по делу")
        party_list = payload;
      else if (proposal["kind"] == "event_add")
        docket.insert(docket.begin(), payload["title"].get<std::string>());  // listed newest first
      else
        by_kind[proposal["kind"]] = payload;
    }
    EXPECT_EQ(by_kind["number_set"], Json({{"number", p.number}}));
    EXPECT_EQ(by_kind["judge_set"], Json({{"judge", "Лебедева Л.Л."}}));
    EXPECT_EQ(by_kind["court_set"], Json({{"court", court}}));
    EXPECT_EQ(by_kind["hearing_add"], Json({{"date", next_year() + "-05-19"}, {"location", court},
                                            {"note", "Судебное заседание"}, {"time", "10:15"}}));
    EXPECT_EQ(docket, p.docket);
    // The year is fixed here although the sitting's is not: with_sitting_ahead moves the single
    // date 19.05.2026, and the other dates on the card stay as saved.
    EXPECT_EQ(party_list, Json({{"date", "2026-02-03"}, {"description", p.parties}, {"title", "Стороны по делу"},
                                {"type", "action"}}));
  }
}

// What each proposal of a report says, without its ids and times.
std::vector<std::string> proposal_kinds(const Json& report) {
  std::vector<std::string> out;
  // The name says kinds, but each string joins kind, summary and payload. The order of the
  // proposals is kept, so comparing two results also compares their order.
  for (const auto& p : report["proposals"]) out.push_back(p["kind"].dump() + p["summary"].dump() + p["payload"].dump());
  return out;
}

// Searching the dumped text covers nested values at any depth. It depends on dump() writing
// non-ASCII characters as they are, which is its default; escaped output would hide the character
// from this search.
bool holds_replacement(const Json& value) { return value.dump().find("\uFFFD") != std::string::npos; }

// The sites serve windows-1251; a page may say UTF-8 all the same, in the file a browser
// saved, or in the text a render window read under that label.
TEST_F(CardImport, AWindows1251PageLabelledUtf8ProposesWhatItsRightLabelDoes) {
  const std::string right = read_fixture("federal_classic_cp1251.html");
  const std::string wrong = dumvel::sync::test::cp1251_card_labelled_utf8();
  std::vector<std::int64_t> ids;
  // Three cases with the same link take the three readings in turn: the right label, the wrong
  // label, and text already misread.
  for (int i = 0; i < 3; ++i)
    ids.push_back(linked_case("gas_pravosudie", "https://sud.sudrf.ru/modules.php?name=sud_delo"));
  start();
  // The raw bytes are not valid UTF-8, which a JSON string must be, so they reach the app through
  // a file and come back decoded.
  const auto saved = [&](const std::string& name, const std::string& bytes) {
    const auto path = (fs::path(dir.path()) / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    auto html = app.call("read_card_html_file", {{"path", path}});
    EXPECT_TRUE(html.ok) << html.error();
    return html.value.get<std::string>();
  };

  const auto expected = ingest(ids[0], saved("right.html", right));
  ASSERT_EQ(expected["status"], "ok");
  // The fixed count keeps the comparison below honest: two answers that both lost most of the card
  // would otherwise count as equal.
  ASSERT_EQ(expected["newKinds"].size(), 9u);
  const auto got = ingest(ids[1], saved("wrong.html", wrong));
  EXPECT_EQ(got["newKinds"], expected["newKinds"]);
  EXPECT_EQ(proposal_kinds(got), proposal_kinds(expected));

  // Text that was misread already keeps its replacement characters out of every proposal and row.
  const auto misread = ingest(ids[2], util::unicode::replace_invalid(wrong));
  // A field that holds a replacement character is left out, so this case must get fewer proposals
  // than the one read correctly.
  EXPECT_LT(misread["proposals"].size(), expected["proposals"].size());
  // The whole answer is searched here, and the stored instances and acts separately below, because
  // rows are written without passing through a proposal.
  EXPECT_FALSE(holds_replacement(misread)) << misread.dump();
  EXPECT_FALSE(holds_replacement(list("list_case_instances", ids[2])));
  EXPECT_FALSE(holds_replacement(list("list_judicial_acts", ids[2])));
}

// The Moscow magistrates' site is built like the portal, but its card's breadcrumb names the
// administrative district where the portal names the court.
TEST_F(CardImport, AMoscowMagistratesCardIsRefusedUnderThePortalsProviderWithNothingStored) {
  const std::string page = read_fixture("mos_magistrate_card.html");
  // The first name must be the one in the saved page, as it is the text searched for below. The
  // second puts another district in the same place.
  const std::vector<std::string> districts = {"Зеленоградский АО", "Троицкий АО"};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < districts.size(); ++i)
    ids.push_back(linked_case("mos_gorsud", "https://mos-gorsud.ru/rs/zelenogradskij/services/cases/civil/details/1"));
  start();

  for (std::size_t i = 0; i < districts.size(); ++i) {
    SCOPED_TRACE(districts[i]);
    std::string html = page;
    // For the first district this replaces the name with itself. If the page no longer contained
    // the name, find would return npos and replace would throw, so the test cannot quietly run on
    // an unchanged page.
    html.replace(html.find(districts[0]), districts[0].size(), districts[i]);
    // Read as the portal's card it is a card, with the district for its court.
    const auto card = dumvel::sync::mos_gorsud::parse_card(html);
    // These two checks show that the card is readable and that the replaced name is the one taken
    // for the court, so the refusal below cannot be put down to an unreadable page.
    ASSERT_FALSE(dumvel::sync::card::is_unreadable(card));
    ASSERT_EQ(card.courtName, districts[i]);

    // The message is a different one from that for an unreadable card, although the status is the
    // same parse_error.
    EXPECT_EQ(ingest(ids[i], html), (Json{{"status", "parse_error"},
                                          {"message", "Это не карточка дела портала судов общей юрисдикции города Москвы"},
                                          {"proposals", Json::array()},
                                          {"newKinds", Json::array()},
                                          {"newActs", 0}}));
    EXPECT_EQ(list("list_sync_proposals", ids[i]), Json::array());
    EXPECT_EQ(list("list_case_instances", ids[i]), Json::array());
    EXPECT_EQ(list("list_judicial_acts", ids[i]), Json::array());
    EXPECT_EQ(source(ids[i])["lastStatus"], "parse_error");
  }

  app.stop();
  auto db = records_test::read_back(app, dir.path());
  for (const auto id : ids) {
    // An SQL null comes out as 'none', so this tells a snapshot that was never written from one
    // written as an empty string.
    EXPECT_EQ(records_test::text(db, "SELECT coalesce(snapshot, 'none') FROM case_sources WHERE case_id = ?1", id),
              "none");
    // The district must not have ended up as the court of the case either.
    EXPECT_EQ(records_test::text(db, "SELECT court FROM cases WHERE id = ?1", id), "");
  }
}

// The site's own "temporarily unavailable" page, saved, is answered as the fetch answers it.
TEST_F(CardImport, ASavedPageOfASiteThatIsDownSaysSo) {
  auto id = linked_case("gas_pravosudie", "https://sud.sudrf.ru/modules.php?name=sud_delo");
  // This second case gets the very same text under another provider, to show that the notice is
  // recognised for the federal site's provider and not for the Moscow one.
  auto moscow = linked_case("mos_gorsud", "https://mos-gorsud.ru/mgs/cases/1");
  start();
  // Gives the case pending proposals, which the unavailable answer must leave in place.
  ASSERT_EQ(ingest(id, read_fixture("federal_classic.html"))["status"], "ok");
  const auto pending = list("list_sync_proposals", id);

  const auto path = (fs::path(dir.path()) / "down.html").string();
  // The notice is stored in windows-1251, so it is read back through the command that decodes it
  // and not passed in as raw bytes.
  std::ofstream(path, std::ios::binary) << read_fixture("federal_unavailable_cp1251.html");
  auto html = app.call("read_card_html_file", {{"path", path}});
  ASSERT_TRUE(html.ok) << html.error();
  EXPECT_EQ(ingest(id, html.value.get<std::string>()),
            (Json{{"status", "unavailable"}, {"message", "Сайт суда временно недоступен — попробуйте ещё раз через минуту"},
                  {"proposals", Json::array()}, {"newKinds", Json::array()}, {"newActs", 0}}));
  auto stored = source(id);
  EXPECT_EQ(stored["lastStatus"], "unavailable");
  // The source keeps the bare fact; the advice to try again in a minute is only in the answer to
  // the caller.
  EXPECT_EQ(stored["lastMessage"], "Сайт суда временно недоступен");
  EXPECT_EQ(list("list_sync_proposals", id), pending);

  // Read as a Moscow portal page, the same text is only a page that is not a card.
  EXPECT_EQ(ingest(moscow, html.value.get<std::string>())["status"], "parse_error");
}

// The Moscow portal's phone layout and an arbitrazh card saved from a browser, through the file
// reader and the import: each proposes and stores what its card shows.
TEST_F(CardImport, SavedNarrowMoscowAndArbitrazhPagesStoreTheirCards) {
  const auto moscow = linked_case("mos_gorsud", "https://mos-gorsud.ru/rs/tverskoj/services/cases/civil/details/1");
  // The identifier in this link is also the one in the path of both act addresses expected below.
  const auto kad = linked_case("kad_arbitr", "https://kad.arbitr.ru/Card/0f1e2d3c-0000-4000-8000-abcdefabcdef");
  start();
  const auto saved = [&](const std::string& fixture) {
    const auto path = (fs::path(dir.path()) / fixture).string();
    std::ofstream(path, std::ios::binary) << with_sitting_ahead(read_fixture(fixture));
    auto html = app.call("read_card_html_file", {{"path", path}});
    EXPECT_TRUE(html.ok) << html.error();
    return html.value.get<std::string>();
  };
  // Returns the payloads in the order of the report, and an empty array when there are none.
  // Comparing with a one-element array therefore also checks that the kind was proposed exactly
  // once.
  const auto of_kind = [](const Json& report, const std::string& kind) {
    Json out = Json::array();
    for (const auto& proposal : report["proposals"])
      if (proposal["kind"] == kind) out.push_back(proposal["payload"]);
    return out;
  };

  const auto narrow = ingest(moscow, saved("mos_gorsud_narrow.html"));
  ASSERT_EQ(narrow["status"], "ok") << narrow.dump();
  EXPECT_EQ(of_kind(narrow, "number_set"), Json::array({{{"number", "02-0387/2025"}}}));
  EXPECT_EQ(of_kind(narrow, "court_set"), Json::array({{{"court", "Тверской районный суд"}}}));
  EXPECT_EQ(of_kind(narrow, "hearing_add"),
            Json::array({{{"date", next_year() + "-05-19"}, {"location", "Зал № 402"}, {"note", "Судебное заседание"},
                          {"time", "10:15"}}}));
  std::vector<std::string> states;
  for (const auto& event : of_kind(narrow, "event_add")) states.push_back(event["title"]);
  // Sorting takes the order of the proposals out of the comparison; the three titles are then in
  // alphabetical order on both sides.
  std::ranges::sort(states);  // the two states and the parties' entry
  EXPECT_EQ(states, (std::vector<std::string>{"Зарегистрировано", "Принято к производству", "Стороны по делу"}));
  const auto moscow_acts = list("list_judicial_acts", moscow);
  ASSERT_EQ(moscow_acts.size(), 1u);
  EXPECT_EQ(moscow_acts[0]["url"], "https://mos-gorsud.ru/rs/tverskoj/services/cases/civil/document/5511");

  const auto arbitrazh = ingest(kad, saved("kad_arbitr_saved.html"));
  ASSERT_EQ(arbitrazh["status"], "ok") << arbitrazh.dump();
  EXPECT_EQ(arbitrazh["newActs"], 2);
  std::vector<std::pair<std::string, std::string>> acts;
  for (const auto& act : list("list_judicial_acts", kad)) acts.emplace_back(act["title"], act["url"]);
  // The pairs sort by title first, which gives a fixed order whatever order the acts are listed
  // in.
  std::ranges::sort(acts);
  const std::string docs = "https://kad.arbitr.ru/Kad/PdfDocument/0f1e2d3c-0000-4000-8000-abcdefabcdef/";
  // The two file names end in .PDF and .pdf. The addresses must be stored with their letter case
  // as it is on the page.
  EXPECT_EQ(acts, (std::vector<std::pair<std::string, std::string>>{
                      {"Исковое заявление",
                       docs + "11aa22bb-0000-4000-8000-000000000002/A40-54321-2025_20250203_Iskovoe_zayavlenie.PDF"},
                      {"Определение", docs + "11aa22bb-0000-4000-8000-000000000001/A40-54321-2025_20250210_Opredelenie.pdf"},
                  }));
  // Both acts are already stored from the first import of this page, so neither counts as new.
  EXPECT_EQ(ingest(kad, saved("kad_arbitr_saved.html"))["newActs"], 0);
}

// A check page saved in place of the card is answered as the fetch answers it, for any site;
// the last card and its proposals stay.
TEST_F(CardImport, ASavedCheckPageSaysTheSiteAsksForACheck) {
  std::vector<std::int64_t> ids;
  for (const auto& site : sites()) ids.push_back(linked_case(site.provider, site.card_url));
  start();
  // The check page is saved and read once, then the same decoded text is imported for each of the
  // three providers.
  const auto path = (fs::path(dir.path()) / "check.html").string();
  std::ofstream(path, std::ios::binary) << read_fixture("check_saved.html");
  auto html = app.call("read_card_html_file", {{"path", path}});
  ASSERT_TRUE(html.ok) << html.error();
  for (std::size_t i = 0; i < sites().size(); ++i) {
    SCOPED_TRACE(sites()[i].provider);
    // Each case first gets a good card, so that there is a snapshot and a list of proposals which
    // the check page could wrongly replace.
    ASSERT_EQ(ingest(ids[i], read_fixture(sites()[i].fixture))["status"], "ok");
    const auto pending = list("list_sync_proposals", ids[i]);
    EXPECT_EQ(ingest(ids[i], html.value.get<std::string>()),
              (Json{{"status", "blocked"},
                    {"message", "Сайт суда просит пройти проверку — откройте карточку в браузере, сохраните страницу и "
                                "выберите файл"},
                    {"proposals", Json::array()}, {"newKinds", Json::array()}, {"newActs", 0}}));
    const auto stored = source(ids[i]);
    EXPECT_EQ(stored["lastStatus"], "blocked");
    // As with the unavailable notice, the source keeps the short reason, while the instructions on
    // saving the page go to the caller alone.
    EXPECT_EQ(stored["lastMessage"], "Сайт суда просит пройти проверку");
    EXPECT_EQ(list("list_sync_proposals", ids[i]), pending);
  }
  app.stop();
  auto db = records_test::read_back(app, dir.path());
  // The check page was the last import for each case, yet the snapshot must still be that of the
  // card before it.
  for (std::size_t i = 0; i < sites().size(); ++i)
    EXPECT_EQ(records_test::text(db, "SELECT snapshot FROM case_sources WHERE case_id = ?1", ids[i]),
              dumvel::sync::card::snapshot_json(parse(sites()[i], read_fixture(sites()[i].fixture))));
}

// Takes a string_view, so the length comes with the text and parts with NUL bytes are repeated
// whole. The full size is reserved first, which avoids reallocation: "<div>" 100,000 times is
// 500,000 bytes.
std::string times(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(part);
  return out;
}

// Pages a hostile server could send within the size caps: each parser answers each in time
// (the window waits on a saved file's import). Quadratic work took over 20 s a page; the bound
// is on the program's processor time, which a busy machine does not stretch, and leaves
// room for a debug or sanitized build.
TEST_F(CardImport, HostilePagesAreAnsweredInTime) {
  std::vector<std::int64_t> cases;
  for (const auto& site : sites()) cases.push_back(linked_case(site.provider, site.card_url));
  start();
  // Each entry pairs a name for failure messages with the page. The largest is the one of unclosed
  // tables, 15 bytes 100,000 times or 1.5 MB; the explicit length 9 in the last keeps its NUL
  // bytes from ending the string early.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"divisions 100,000 deep", times("<div>", 100000) + "<table id=tablcont><tr><th>ДЕЛО</th></tr></table>"},
      {"list items 100,000 deep", times("<ul><li>", 100000)},
      {"formatting 100,000 deep", times("<b class=x>", 100000)},
      {"a tag with 200,000 attributes", "<div " + times("a=\"b\" ", 200000) + ">"},
      {"unclosed tables", times("<table><tr><td>", 100000)},
      {"NULs", times(std::string("<p>\0<td>\0", 9), 100000)},
  };
  for (const auto& [name, page] : pages) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // The time is that of the app's process, taken before and after the call, so work done by
      // the test itself, such as building the request, is left out.
      const auto before = test_support::cpu_time(app.pid());
      auto answer = app.call("ingest_card_html", {{"caseId", cases[i]}, {"html", page}});
      const auto after = test_support::cpu_time(app.pid());
      // Any status will do here. The page need not be accepted, but the call has to come back with
      // an answer.
      EXPECT_TRUE(answer.ok) << name << ": " << answer.error();
      // The time may be unavailable, so both readings are checked before they are dereferenced.
      ASSERT_TRUE(before && after);
      EXPECT_LT(*after - *before, std::chrono::seconds(8)) << name << " as " << sites()[i].provider;
    }
  }
}

// An act is matched by its address. The test changes the note and then the title on the site, and
// neither may create a second row or overwrite what is stored; only a deleted act may come in
// again.
TEST_F(CardImport, AnActFoundAgainKeepsItsStoredFactsAndNote) {
  auto id = linked_case("gas_pravosudie", "https://sudrf.ru/modules.php?name=sud_delo&case_id=1");
  start();
  auto html = read_fixture("federal_classic.html");
  ASSERT_EQ(ingest(id, html)["status"], "ok");
  auto acts = list("list_judicial_acts", id);
  ASSERT_FALSE(acts.empty());
  auto act_id = acts[0]["id"];
  // Just the note is meant to change. The empty title must leave the stored one alone, which is
  // proved below by comparing with the title listed before this update.
  ASSERT_TRUE(app.call("update_judicial_act", {{"id", act_id}, {"date", ""}, {"title", ""}, {"url", ""},
                                               {"note", "моя заметка"}})
                  .ok);

  // The site renames the act; the stored one is recognised by its address.
  const std::string old_title = acts[0]["title"];
  auto renamed = html;
  // The three spaces are as in the page's source, and the search text has to match it exactly. If
  // it were missing, replace would throw on the npos position and the test would stop.
  renamed.replace(renamed.find("Апелляционное   определение"), std::string("Апелляционное   определение").size(),
                  "Новое название");
  auto again = ingest(id, renamed);
  // Zero new acts shows that the renamed act was recognised, and also that the update with an
  // empty url did not wipe the address it is recognised by.
  EXPECT_EQ(again["newActs"], 0);
  auto now = list("list_judicial_acts", id);
  ASSERT_EQ(now.size(), acts.size());
  EXPECT_EQ(now[0]["title"], old_title);
  EXPECT_EQ(now[0]["note"], "моя заметка");

  // Deleted by hand, stored again by the next import that finds it.
  ASSERT_TRUE(app.call("delete_judicial_act", {{"id", act_id}}).ok);
  // The acts that were not deleted are still recognised, so the count is 1 and not the number of
  // acts on the page.
  EXPECT_EQ(ingest(id, html)["newActs"], 1);
  EXPECT_EQ(list("list_judicial_acts", id).size(), acts.size());
}

// The asynchronous check through the bridge, on links it answers without any request.
TEST_F(CardImport, TheCourtCheckAnswersThroughTheBridge) {
  auto unlinked = records_test::add_case(conn, {});
  // The host is none of those that the refusal's message lists, so the link is turned down before
  // anything is requested.
  auto elsewhere = linked_case("gas_pravosudie", "https://example.org/card");
  start();

  auto none = app.call("run_case_sync", {{"caseId", unlinked}});
  ASSERT_TRUE(none.ok) << none.error();
  EXPECT_EQ(none.value["status"], "not_configured");
  // The status equals the one ingest_card_html gives an unlinked case, but the wording differs, so
  // the two messages cannot be shared.
  EXPECT_EQ(none.value["message"], "Дело не привязано к карточке на сайте суда");

  auto refused = app.call("run_case_sync", {{"caseId", elsewhere}});
  ASSERT_TRUE(refused.ok) << refused.error();
  EXPECT_EQ(refused.value["status"], "fetch_error");
  EXPECT_EQ(refused.value["message"],
            "Ссылка должна вести на карточку дела на сайте суда (sudrf.ru, msudrf.ru, mos-gorsud.ru, kad.arbitr.ru)");
  // Although nothing was fetched, the refusal is recorded on the source like any other failed
  // check.
  EXPECT_EQ(source(elsewhere)["lastStatus"], "fetch_error");

  EXPECT_NE(app.call("run_case_sync", Json::object()).error().find("missing required key caseId"), std::string::npos);
}

// ---- the saved page file ---------------------------------------------------------------

class PageFile : public ::testing::Test {
 protected:
  test_support::TempDir dir;

  // Writes the bytes unchanged and returns the full path, so the call can be nested in the call
  // under test. The temporary stream closes the file at the end of its statement, before the path
  // is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = fs::path(dir.path()) / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
};

// Calls the handler directly, without an app. The cases follow the checks from outside in: the
// name first, then what kind of entry it is, then its size.
TEST_F(PageFile, ExtensionKindAndSizeAreChecked) {
  using handlers::sync::read_card_html_file;
  // The two texts tell the refusals apart: pick is for a wrong extension, not_page for something
  // with the right extension that is a folder or too large.
  const std::string pick = "Выберите сохранённую страницу карточки дела (.html)";
  const std::string not_page = "Это не похоже на сохранённую страницу карточки дела";

  // Both .htm and .html are accepted in any letter case. This file also serves as the target of
  // the link at the end of the test.
  EXPECT_EQ(read_card_html_file(write("card.HTM", "<p>Дело</p>")), "<p>Дело</p>");
  EXPECT_EQ(read_card_html_file(write("card.Html", "x")), "x");
  // Only the last extension counts, which rules out card.html.bak, and a name that is nothing but
  // .html has no extension at all.
  for (const auto& name : {"card.txt", "card", "card.html.bak", ".html"}) {
    EXPECT_EQ(read_card_html_file(write(name, "x")).error(), pick) << name;
  }
  // The folder's name passes the extension check, so its refusal has to come from the check on the
  // kind of entry.
  fs::create_directory(fs::path(dir.path()) / "folder.html");
  EXPECT_EQ(read_card_html_file(dir.path() + "/folder.html").error(), not_page);
  auto missing = read_card_html_file(dir.path() + "/missing.html");
  ASSERT_FALSE(missing.has_value());
  // A missing file gets neither of the two fixed texts but the system's own reason after a prefix.
  EXPECT_EQ(missing.error(), "не удалось прочитать файл: No such file or directory");

  // The limit is inclusive: 20,971,520 bytes are read in full, and one byte more is refused.
  const std::size_t limit = 20u * 1024 * 1024;
  std::string big(limit, 'a');
  auto exact = read_card_html_file(write("exact.html", big));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), limit);
  EXPECT_EQ(read_card_html_file(write("over.html", big + "a")).error(), not_page);

  // A link is followed to the file it names.
  fs::create_symlink(fs::path(dir.path()) / "card.HTM", fs::path(dir.path()) / "link.html");
  EXPECT_EQ(read_card_html_file(dir.path() + "/link.html"), "<p>Дело</p>");
}

// Three rules in order: bytes that are valid UTF-8 are kept whatever the page declares; otherwise
// the declared charset is used; without a declaration windows-1251 is assumed.
TEST_F(PageFile, BytesAreDecodedAsTheSavedPageSays) {
  using handlers::sync::read_card_html_file;
  EXPECT_EQ(read_card_html_file(write("utf8.html", "<meta charset=\"windows-1251\">Дело")),
            "<meta charset=\"windows-1251\">Дело");  // valid UTF-8 stays as it is
  // These bytes are not valid UTF-8 and the page declares nothing, so this case exercises the
  // windows-1251 fallback.
  EXPECT_EQ(read_card_html_file(write("cp1251.html", "\xC4\xE5\xEB\xEE")), "Дело");
  // These bytes are not valid UTF-8 either, so the declaration decides. Just the encoding changes:
  // the meta tag stays in the text and still names koi8-r.
  EXPECT_EQ(read_card_html_file(write("koi8.html", "<meta charset=koi8-r>\xe4\xc5\xcc\xcf")),
            "<meta charset=koi8-r>Дело");
}

// ---- absolute links --------------------------------------------------------------------

TEST(AbsUrl, LinksAreTakenFromTheSitesRoot) {
  using handlers::sync::abs_url;
  // A base of nullopt stands for a case without a card link; the link must then come back as it
  // was given.
  struct Case {
    std::optional<std::string> base;
    std::string link;
    std::string want;
  };
  const std::string card = "https://sud.sudrf.ru/modules.php?name=sud_delo&case_id=7";
  // A relative link is joined to scheme, host and port, not to the card's folder: files/a.pdf on a
  // card under /mgs/cases/details/ becomes /files/a.pdf on that host. Spaces around the base are
  // trimmed and its path and query dropped. A base without a scheme or without a host leaves the
  // link unchanged, and a link counts as absolute only with a lowercase http or https scheme.
  const std::vector<Case> cases = {
      {card, "/modules.php?name=doc&id=1", "https://sud.sudrf.ru/modules.php?name=doc&id=1"},
      {card, "doc/1.pdf", "https://sud.sudrf.ru/doc/1.pdf"},
      {"https://mos-gorsud.ru/mgs/cases/details/1", "files/a.pdf", "https://mos-gorsud.ru/files/a.pdf"},
      {card, "https://other.example/act", "https://other.example/act"},
      {card, "http://other.example/act", "http://other.example/act"},
      {card, "", "https://sud.sudrf.ru/"},
      {"http://sud.sudrf.ru?x=1", "a", "http://sud.sudrf.ru/a"},
      {"http://sud.sudrf.ru:8080/card", "/a", "http://sud.sudrf.ru:8080/a"},
      {" https://sud.sudrf.ru/card ", "/a", "https://sud.sudrf.ru/a"},
      {card, "HTTPS://x/a", "https://sud.sudrf.ru/HTTPS://x/a"},
      {std::nullopt, "/a", "/a"},
      {"sud.sudrf.ru/card", "/a", "/a"},
      {"https:///card", "/a", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(abs_url(c.base, c.link), c.want) << c.base.value_or("none") << " " << c.link;
}

}  // namespace
}  // namespace dumvel::sync_test
