// Finding a case's card on its court's site: plan, addresses, result pages, the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "sync/case_ref.hpp"
#include "sync/courts.hpp"
#include "sync/fetch.hpp"
#include "sync/lookup.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::lookup {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to live in the
// namespace of the types they print. In the anonymous namespace below, a failed comparison would
// not pick them up and would fall back to the default printing.
inline void PrintTo(const Candidate& c, std::ostream* os) { *os << nlohmann::ordered_json(c).dump(); }
inline void PrintTo(const LookupReport& r, std::ostream* os) { *os << nlohmann::ordered_json(r).dump(); }
}  // namespace dumvel::sync::lookup

namespace {

namespace lookup = dumvel::sync::lookup;
namespace courts = dumvel::sync::courts;
using dumvel::sync::case_ref::parse;
using dumvel::sync::case_ref::ParsedCaseRef;
using dumvel::sync::test::read_fixture;

// Its first eight characters, 22RS0001, are the court code used throughout these tests. That is
// why a query holding just this UID, with no court code given, is expected to end up at kAleysk.
constexpr const char* kUid = "22RS0001-02-2024-001234-56";  // Алейский городской суд
// Kept without a trailing slash: tests append "/modules.php?" to it, and OverHttp cuts exactly
// this many characters off an address to leave the path.
constexpr const char* kAleysk = "http://aleysky.alt.sudrf.ru";

// Keeps the plan's order, so that one vector comparison checks both which tables are asked and in
// what sequence.
std::vector<std::string> tables(const lookup::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan) out.emplace_back(e.table);
  return out;
}

// The delo_table a search address asks.
std::string table_of(const std::string& url) {
  // The key "delo_table=" is 11 characters long, so the value starts at at + 11 and ends before
  // the next '&': "&delo_table=p1_case&p1_case__..." gives "p1_case". The address must contain the
  // key; there is no check for a failed find.
  const auto at = url.find("delo_table=");
  return url.substr(at + 11, url.find('&', at) - at - 11);
}

// Sets the index by hand instead of going through parse, so the choice of the first table is
// tested apart from how a case number is read.
TEST(Plan, PreferredTableFirstThenTheRest) {
  struct Case {
    std::string index;
    std::string first;
  };
  // A Cyrillic "а" after the digits, in either case, outweighs the number: "33" leads to g2_case
  // but "33а" to p1_case. Another letter does not count ("2б" goes to g1_case), and unlisted or
  // empty indexes also fall to g1_case.
  const std::vector<Case> cases = {
      {"1", "u1_case"},  {"4", "u1_case"},  {"5", "adm_case"},  {"12", "adm_case"}, {"11", "g2_case"},
      {"33", "g2_case"}, {"2а", "p1_case"}, {"2А", "p1_case"},  {"33а", "p1_case"}, {"2", "g1_case"},
      {"10", "g1_case"}, {"М", "g1_case"},  {"2б", "g1_case"},  {"", "g1_case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    ParsedCaseRef ref;
    ref.index = c.index;
    const auto t = tables(lookup::plan(ref));
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t.front(), c.first);
    // Five entries with each of the five names present once means the plan is a permutation:
    // putting a table first must neither drop nor repeat another.
    for (const char* name : {"g1_case", "p1_case", "u1_case", "adm_case", "g2_case"})
      EXPECT_EQ(std::count(t.begin(), t.end(), name), 1) << name;
  }
  ParsedCaseRef ref;
  ref.index = "12";
  // Pins the order of the rest. The preferred table moves to the front while the others keep the
  // order g1, p1, u1, adm, g2, so index 12 gives adm, g1, p1, u1, g2.
  EXPECT_EQ(tables(lookup::plan(ref)), (std::vector<std::string>{"adm_case", "g1_case", "p1_case", "u1_case", "g2_case"}));
}

// The table name appears twice in an address, as the value of delo_table and as the prefix of the
// search field, and both have to agree.
TEST(SearchUrl, ByUidElseByNumber) {
  const lookup::PlanEntry g1{1540005, "g1_case"};
  const std::string prefix =
      "http://a.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=r&case_type=0&new=0&delo_id=1540005"
      "&delo_table=g1_case&g1_case__";
  // Two clean-ups in one address: both trailing slashes of the site are dropped before
  // "/modules.php", and the number loses its leading zero, so 2-0123/2024 is searched as
  // 2-123/2024.
  EXPECT_EQ(lookup::search_url("http://a.sudrf.ru//", g1, parse("2-0123/2024")), prefix + "CASE_NUMBERSS=2-123%2F2024");
  // The letter is sent as its single windows-1251 byte, %E0. UTF-8 would have given %D0%B0.
  EXPECT_EQ(lookup::search_url("http://a.sudrf.ru", g1, parse("2а-15/2023")), prefix + "CASE_NUMBERSS=2%E0-15%2F2023");
  // With both a number and a UID in the query, the address carries the UID alone.
  EXPECT_EQ(lookup::search_url("http://a.sudrf.ru", g1, parse(std::string("2-1/2024 ") + kUid)),
            prefix + "JUDICIAL_UIDSS=" + kUid);
  // A number without its year cannot be searched, so there is no address at all rather than a
  // partial one.
  EXPECT_EQ(lookup::search_url("http://a.sudrf.ru", g1, parse("2-1234")), std::nullopt);
}

TEST(Encoding, PercentForms) {
  // Letters, '-', '.' and '_' pass through, while the slash, the space and even '~' are escaped.
  EXPECT_EQ(lookup::cp1251("а/b c-._~"), "%E0%2Fb%20c-._%7E");
  EXPECT_EQ(lookup::urlencode("а/b"), "%D0%B0%2Fb");
  // A character with no windows-1251 byte becomes a decimal character reference, which is then
  // escaped: U+1F600 is 128512, so "&#128512;" turns into %26%23128512%3B.
  EXPECT_EQ(lookup::cp1251("😀"), "%26%23128512%3B");
}

TEST(SearchPage, ForTheUser) {
  const auto ref = parse("2-1234/2024");
  // Having no court is a valid input here and leads to the arbitration courts' site, whatever the
  // case number is.
  EXPECT_EQ(lookup::search_page(std::nullopt, ref), "https://kad.arbitr.ru/");

  const auto moscow = courts::by_code("77RS0001");
  ASSERT_TRUE(moscow);
  // The Moscow address has a slot for the number and one for the UID. Whichever the reference
  // holds is filled, and the other stays present but blank.
  EXPECT_EQ(lookup::search_page(moscow, ref),
            "https://mos-gorsud.ru/search?formType=shortForm&courtAlias=babushkinskij&uid=&instance=&processType="
            "&letterNumber=&caseNumber=2-1234%2F2024&participant=");
  EXPECT_EQ(lookup::search_page(moscow, parse("77RS0001-02-2024-001234-56")),
            "https://mos-gorsud.ru/search?formType=shortForm&courtAlias=babushkinskij"
            "&uid=77RS0001-02-2024-001234-56&instance=&processType=&letterNumber=&caseNumber=&participant=");

  const auto aleysk = courts::by_code("22RS0001");
  ASSERT_TRUE(aleysk);
  // For other courts the user gets the same address the program itself would ask first: index 2
  // prefers g1_case, hence that plan entry.
  EXPECT_EQ(lookup::search_page(aleysk, ref), lookup::search_url(kAleysk, {1540005, "g1_case"}, ref));

  // A court with an empty site must give an empty string, since joining it with the path would
  // make an address without a host.
  auto no_site = *aleysk;
  no_site.site = "";
  EXPECT_EQ(lookup::search_page(no_site, ref), "");
}

TEST(ParseResults, RowsWithCardLinksOfKnownSites) {
  const std::string page = dumvel::sync::fetch::decode(read_fixture("results_cp1251.html"), "windows-1251");
  // The base address ends in two slashes on purpose; the expected links below have a single one
  // before the path.
  const auto found = lookup::parse_results(page, "http://aleysky.alt.sudrf.ru//");
  ASSERT_TRUE(std::holds_alternative<lookup::Candidates>(found));
  // Row order matters in the comparison. The rows differ in what they hold: the second link has no
  // case_uid, the third keeps its own host instead of the base one and has an empty summary. Where
  // a summary has several parts, they are joined with " · ".
  const std::vector<lookup::Candidate> expected = {
      {"http://aleysky.alt.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=101&case_uid=a1",
       "2-1234/2024", "10.01.2024 · ИСТЕЦ: Иванов И.И. ОТВЕТЧИК: ООО «Ромашка» · Петрова А.А."},
      {"http://aleysky.alt.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=102", "2-1234/2024 (М)",
       "11.01.2024"},
      {"http://other.sudrf.ru/modules.php?name=sud_delo&name_op=case&case_id=103", "2-1234/2024", ""},
  };
  EXPECT_EQ(std::get<lookup::Candidates>(found).rows, expected);
}

TEST(ParseResults, CheckPagesAndOtherPages) {
  EXPECT_EQ(lookup::parse_results(
                dumvel::sync::fetch::decode(read_fixture("captcha_cp1251.html"), std::nullopt), kAleysk),
            lookup::Found(lookup::Blocked{}));
  // The phrase alone, outside any form or table, is enough for a page to count as Blocked.
  EXPECT_EQ(lookup::parse_results("<p>Требуется дополнительную проверку</p>", kAleysk), lookup::Found(lookup::Blocked{}));
  // A results table without a link to a card is Nothing, the same answer as for an empty body
  // below. Neither is an error, so a search can go on to its next table.
  EXPECT_EQ(lookup::parse_results(dumvel::sync::test::page("<table id='tablcont'><tr><td>пусто</td></tr></table>"),
                                  kAleysk),
            lookup::Found(lookup::Nothing{}));
  EXPECT_EQ(lookup::parse_results("", kAleysk), lookup::Found(lookup::Nothing{}));
}

TEST(ParseResults, TruncatedPagesReadWithoutFault) {
  const std::string page = dumvel::sync::fetch::decode(read_fixture("results_cp1251.html"), std::nullopt);
  std::size_t found = 0;
  // Steps of 7 bytes let cuts fall inside tags, attributes and two-byte UTF-8 letters without
  // parsing the page once per byte. What matters is that parse_results returns each time; the
  // answers are merely counted.
  for (std::size_t cut = 0; cut <= page.size(); cut += 7)
    found += std::holds_alternative<lookup::Candidates>(lookup::parse_results(page.substr(0, cut), kAleysk));
  // Keeps the loop from passing for nothing: at least one cut must be long enough to yield rows.
  EXPECT_GT(found, 0u);
}

TEST(ElementText, TextNodesJoinedAndCollapsed) {
  const auto doc = dumvel::sync::html::Document::parse(
      dumvel::sync::test::page("<div id=d>  a<b>b</b>c \n<i> d&nbsp;</i></div>"));
  // Text nodes are joined with a space even where the markup has none, so "a<b>b</b>c" reads "a b
  // c". The line break and the no-break space collapse like ordinary blanks.
  EXPECT_EQ(lookup::text(*doc.select_first("#d")), "a b c d");
}

// ---- the whole search ------------------------------------------------------------------

// A site that answers each table's search with a page of its own (empty result otherwise).
struct FakeSite {
  // A string value is the page to serve; an unexpected value stands for a failed fetch, with its
  // message.
  std::map<std::string, std::expected<std::string, std::string>> by_table;
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the FakeSite must outlive it and stay
  // in place. The tests pass it straight into lookup_case and read asked afterwards.
  lookup::Fetcher fetcher() {
    return [this](const std::string& url) -> std::expected<std::string, std::string> {
      // Recorded before the answer is chosen, so failed requests show up in asked too.
      asked.push_back(url);
      auto it = by_table.find(table_of(url));
      if (it != by_table.end()) return it->second;
      // A table with headings but no case rows reads as Nothing, which sends the search on to the
      // next table.
      return dumvel::sync::test::page("<table id='tablcont'><tr><th>№ дела</th></tr></table>");
    };
  }
  std::vector<std::string> tables() const {
    std::vector<std::string> out;
    for (const auto& u : asked) out.push_back(table_of(u));
    return out;
  }
};

// Initialised before main runs, so a missing fixture file throws there, outside any test, and ends
// the whole program.
const std::string kResults = dumvel::sync::fetch::decode(read_fixture("results_cp1251.html"), std::nullopt);

// One site serves all the calls, so the single check that asked is empty, at the end, covers every
// refusal.
TEST(LookupCase, RefusalsBeforeAnyRequest) {
  FakeSite site;
  // The arbitration number decides here although a valid court code is given.
  auto r = lookup::lookup_case("22RS0001", "дело А40-12345/2024", site.fetcher());
  EXPECT_EQ(r, (lookup::LookupReport{"needs_you",
                                     "Арбитражные дела — в картотеке kad.arbitr.ru: вставьте номер в поиск и "
                                     "скопируйте ссылку на карточку",
                                     {},
                                     "https://kad.arbitr.ru/",
                                     std::nullopt}));
  r = lookup::lookup_case("22RS0001", "2-1234", site.fetcher());
  EXPECT_EQ(r, lookup::lookup_report("error", "Укажите номер дела (2-1234/2026) или УИД", std::nullopt, ""));
  r = lookup::lookup_case("", "2-1234/2024", site.fetcher());
  EXPECT_EQ(r, lookup::lookup_report("error", "Выберите суд — по номеру дела его не определить", std::nullopt, ""));
  // An unknown code is handled like an empty one: the user is asked to choose a court.
  r = lookup::lookup_case("99XX0000", "2-1234/2024", site.fetcher());
  EXPECT_EQ(r.message, "Выберите суд — по номеру дела его не определить");

  // The code is accepted with blanks around it and in lower case. Unlike the refusals above, this
  // report names the court and carries a filled-in search address.
  r = lookup::lookup_case(" 77rs0001 ", "2-1234/2024", site.fetcher());
  EXPECT_EQ(r.status, "needs_you");
  EXPECT_EQ(r.message, "Сайт Мосгорсуда просит пройти проверку — поиск откроется с заполненным номером");
  EXPECT_EQ(r.court, courts::by_code("77RS0001"));
  EXPECT_EQ(r.search_url, lookup::search_page(r.court, parse("2-1234/2024")));
  EXPECT_TRUE(site.asked.empty());
}

TEST(LookupCase, EveryTableEmptyIsNotFound) {
  FakeSite site;
  const auto r = lookup::lookup_case("22RS0001", "Дело № 2-1234/2024", site.fetcher());
  EXPECT_EQ(site.tables(), (std::vector<std::string>{"g1_case", "p1_case", "u1_case", "adm_case", "g2_case"}));
  ASSERT_EQ(site.asked.size(), 5u);
  // The address handed to the user is the first one asked, which is the preferred table's, not the
  // last one tried.
  EXPECT_EQ(r, lookup::lookup_report("not_found", "На сайте суда такого дела нет — проверьте номер и суд",
                                     courts::by_code("22RS0001"), site.asked[0]));
  EXPECT_NE(site.asked[0].find("&g1_case__CASE_NUMBERSS=2-1234%2F2024"), std::string::npos);
}

TEST(LookupCase, FirstTableByIndexAndCourtByCodeOrUid) {
  struct Case {
    std::string code;
    std::string query;
    std::string site;
    std::string first_table;
  };
  // In the last row the two parts of the query do different jobs: the index 1 of 1-5/2024 puts
  // u1_case first, while the UID is what goes into the address. A UID without a number leaves the
  // default, g1_case.
  const std::vector<Case> cases = {
      {"22RS0001", "2а-15/2023", kAleysk, "p1_case"},
      {"22RS0001", "12-7/2024", kAleysk, "adm_case"},
      {"", kUid, kAleysk, "g1_case"},
      // The code wins over a UID of another court; the UID is still what is searched.
      {"63OS0000", kUid, "http://oblsud.sam.sudrf.ru", "g1_case"},
      {"63OS0000", std::string("1-5/2024 ") + kUid, "http://oblsud.sam.sudrf.ru", "u1_case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    FakeSite site;
    const auto r = lookup::lookup_case(c.code, c.query, site.fetcher());
    EXPECT_EQ(r.status, "not_found");
    ASSERT_EQ(site.asked.size(), 5u);
    EXPECT_TRUE(site.asked[0].starts_with(c.site + "/modules.php?")) << site.asked[0];
    EXPECT_EQ(site.tables().front(), c.first_table);
    if (parse(c.query).uid) {
      for (const auto& u : site.asked) EXPECT_NE(u.find("__JUDICIAL_UIDSS=" + std::string(kUid)), std::string::npos);
    }
  }
}

TEST(LookupCase, TheFirstTableThatAnswersEndsTheSearch) {
  {
    // The default empty page for g1_case sends the search on, p1_case answers, and the remaining
    // three tables are never asked. A found report leaves search_url empty.
    FakeSite site;
    site.by_table["p1_case"] = kResults;
    const auto r = lookup::lookup_case("22RS0001", "2-1234/2024", site.fetcher());
    EXPECT_EQ(site.tables(), (std::vector<std::string>{"g1_case", "p1_case"}));
    EXPECT_EQ(r.status, "found");
    EXPECT_EQ(r.message, "Найдено: 3");
    EXPECT_EQ(r.candidates.size(), 3u);
    EXPECT_EQ(r.search_url, "");
    EXPECT_EQ(r.court, courts::by_code("22RS0001"));
  }
  {
    FakeSite site;
    // A failed fetch ends the search at once, unlike an empty page: going on could end in "not
    // found" although one table was never read.
    site.by_table["g1_case"] = std::unexpected(std::string("HTTP 503"));
    const auto r = lookup::lookup_case("22RS0001", "2-1234/2024", site.fetcher());
    EXPECT_EQ(site.asked.size(), 1u);
    EXPECT_EQ(r, lookup::lookup_report("error", "Не удалось обратиться к сайту суда: HTTP 503",
                                       courts::by_code("22RS0001"), site.asked[0]));
  }
  {
    FakeSite site;
    site.by_table["p1_case"] = dumvel::sync::fetch::decode(read_fixture("check_cp1251.html"), std::nullopt);
    const auto r = lookup::lookup_case("22RS0001", "2-1234/2024", site.fetcher());
    EXPECT_EQ(site.asked.size(), 2u);
    // The check page came from the second request, yet the report offers asked[0], the preferred
    // table's address.
    EXPECT_EQ(r, lookup::lookup_report("needs_you",
                                       "Сайт суда просит пройти проверку — поиск откроется с заполненным номером",
                                       courts::by_code("22RS0001"), site.asked[0]));
  }
}

TEST(LookupReport, JsonKeysInOrder) {
  lookup::LookupReport r = lookup::lookup_report("found", "Найдено: 1", std::nullopt, "");
  r.candidates.push_back({"http://a.sudrf.ru/x", "2-1/2024", "s"});
  // The comparison is on the dumped text because key order is part of it; ordered_json keeps
  // insertion order. A missing court is written as null, not left out.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"status":"found","message":"Найдено: 1","candidates":[{"url":"http://a.sudrf.ru/x","number":)"
            R"("2-1/2024","summary":"s"}],"searchUrl":"","court":null})");
  r.court = courts::by_code("22RS0001");
  EXPECT_EQ(nlohmann::ordered_json(r)["court"]["code"], "22RS0001");
}

// Against a loopback server standing in for the court's site, through the real page fetch.
TEST(LookupCase, OverHttp) {
  // Keeps a proxy configured in the environment from taking the requests meant for the loopback
  // server.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  test_support::HttpServer server;
  server.set_handler([](const test_support::HttpRequest& r) -> std::optional<test_support::HttpResponse> {
    test_support::HttpResponse page;
    page.content_type = "text/html; charset=windows-1251";
    // Only p1_case has results, so the run has to pass one empty page first. The bodies are raw
    // windows-1251 bytes, which makes the fetch decode them by the declared charset.
    page.body = r.target.find("delo_table=p1_case") != std::string::npos
                    ? read_fixture("results_cp1251.html")
                    : read_fixture("nothing_cp1251.html");
    return page;
  });
  // Requests meant for the court's site go to the loopback server instead.
  lookup::Fetcher to_loopback = [&](const std::string& url) {
    EXPECT_TRUE(url.starts_with(kAleysk)) << url;
    // Swaps the host and keeps the path and query, so the server sees the exact target the court's
    // site would get.
    return dumvel::sync::fetch::fetch_html(server.origin() + url.substr(std::string(kAleysk).size()));
  };
  const auto r = lookup::lookup_case("22RS0001", "2-1234/2024", to_loopback);
  EXPECT_EQ(r.status, "found");
  ASSERT_EQ(r.candidates.size(), 3u);
  // The link names the court's host, although the page came from the loopback server: links are
  // resolved against the court's site, not the address fetched.
  EXPECT_EQ(r.candidates[0].url,
            "http://aleysky.alt.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=101&case_uid=a1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request is the one for p1_case, with its own delo_id and field prefix.
  EXPECT_EQ(requests[1].target,
            "/modules.php?name=sud_delo&srv_num=1&name_op=r&case_type=0&new=0&delo_id=41&delo_table=p1_case"
            "&p1_case__CASE_NUMBERSS=2-1234%2F2024");
}

}  // namespace
