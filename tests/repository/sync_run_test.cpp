// The court check of a case against a loopback site standing in for the court sites: what is
// fetched, stored and reported for each outcome, and what a repeated check leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "framework/app.hpp"
#include "framework/headless.hpp"
#include "handlers/sync.hpp"
#include "platform/keychain.hpp"
#include "records_fixture.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/sync.hpp"
#include "support/http_server.hpp"
#include "sync/fetch.hpp"
#include "sync/page_fixture.hpp"
#include "sync/render_fetch.hpp"
#include "sync/site.hpp"

namespace dumvel::sync_test {
namespace {

using db::models::SyncRunReport;
using dumvel::sync::test::read_fixture;
using records_test::ok;
using test_support::HttpRequest;
using test_support::HttpResponse;
namespace hs = handlers::sync;
namespace repo = repository::sync;
namespace site = dumvel::sync::site;
namespace fetch = dumvel::sync::fetch;
namespace render_fetch = dumvel::sync::render_fetch;
using namespace std::chrono_literals;

// The default label is windows-1251 because the card fixtures are stored in that encoding. A test
// that passes its own UTF-8 markup and needs it decoded rightly must name the type itself, as the
// "empty card" case does.
HttpResponse page(std::string body, std::string type = "text/html; charset=windows-1251") {
  HttpResponse r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

// The card link carries name_op=case and an act link name_op=doc, so this part of the query is
// enough to tell the search form's request from the others.
bool is_prime(const HttpRequest& r) { return r.target.find("name_op=sf") != std::string::npos; }

// Gives a test its own directory, database, app and loopback server, and points the court host
// names at .localhost for its duration. Hosts and limits are process-wide, so SetUp keeps the
// earlier values and TearDown puts them back. A test usually links a case, sets the server's
// answer, calls run() and then compares the report with what the database holds.
class SyncRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a proxy named in the environment from taking requests meant for the loopback server.
    // The final 1 replaces a value that is already set.
    setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
    // Must be read before set_hosts below, or TearDown would put the loopback names back instead
    // of the earlier ones.
    saved_hosts_ = site::hosts();
    site::Hosts loopback;
    loopback.magistrate = "msudrf.localhost";
    loopback.mos_gorsud = "mos-gorsud.localhost";
    loopback.kad_arbitr = "kad.localhost";
    // A court host is matched by its ending: sud.sudrf.localhost and oblsud.sudrf.localhost both
    // fall under the first entry, and the redirect test goes to the second.
    loopback.federal = {"sudrf.localhost", "vsrf.localhost", "oblsud.localhost"};
    site::set_hosts(loopback);
    saved_limits_ = fetch::limits();
    // Starts from the saved limits so that a limit not named here keeps its value. The pauses
    // shrink because a test may run many checks. The 3000 ms for a request stays above the 1500 ms
    // delay of the slow answer, which sets its own lower limit when it wants a timeout.
    auto quick = saved_limits_;
    quick.prime_pause = 0ms;
    quick.retry_pause = 10ms;
    quick.request_timeout = 3000ms;
    fetch::set_limits(quick);
  }
  void TearDown() override {
    site::set_hosts(saved_hosts_);
    fetch::set_limits(saved_limits_);
  }

  // The server's port is part of the link, so a check of this link really reaches the loopback
  // server, and another host can be passed to stay on the same server under a new name.
  std::string federal_link(const std::string& host = "sud.sudrf.localhost") const {
    return "http://" + host + ":" + std::to_string(server.port()) +
           "/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=77";
  }

  // A case and, unless `link` is none, its source.
  std::int64_t linked_case(std::optional<std::string> link, const std::string& provider = "gas_pravosudie") {
    // The case and its source are written in one database call, and a failed insert is handed back
    // as that call's error for ok() to report. With no link the case has no case_sources row at
    // all, which differs from a row whose link is blank.
    return ok(db->write([&](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
      auto id = records_test::add_case(c, {});
      if (link) {
        // The link goes straight into the table rather than through attach_case_source, so a test
        // can store texts such as " \t " or an address without a scheme just as they are.
        auto done = db::execute(c, "INSERT INTO case_sources (case_id, provider, card_url) VALUES (?1, ?2, ?3)", id,
                                provider, *link);
        if (!done) return std::unexpected(done.error());
      }
      return id;
    }));
  }

  // The site answers its search form, and every card request with `card`.
  void serve(HttpResponse card) {
    // The handler owns the card and returns a copy for each request, so one serve() covers
    // repeated checks until another handler replaces it.
    server.set_handler([card = std::move(card)](const HttpRequest& r) -> std::optional<HttpResponse> {
      // The search form is answered separately so that a failing or delayed card answer strikes
      // the card request alone, after the form has been served normally.
      if (is_prime(r)) return page("<form>поиск</form>");
      return card;
    });
  }
  // Counts whatever is not a request for the search form, so an unexpected address would raise the
  // number too.
  std::size_t card_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += is_prime(r) ? 0 : 1;
    return n;
  }

  SyncRunReport run(std::int64_t case_id) {
    // An error is a non-fatal failure here, and its text is read only when the expectation fails,
    // since an expected that holds a value has no error to read. The empty report then lets the
    // test go on without touching a missing value. Tests that want the error call run_case_sync
    // themselves.
    auto got = hs::run_case_sync(app, *db, case_id);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(SyncRunReport{});
  }
  db::models::CaseSource source(std::int64_t case_id) {
    auto s = ok(db->read([&](db::Connection& c) { return repo::get_source(c, case_id); }));
    // ASSERT macros return without a value and so cannot be used in this helper; the exception
    // stops the test before an empty optional is read.
    if (!s) throw std::runtime_error("no source");
    return *s;
  }
  template <class F>
  auto read(F f) {
    return ok(db->read(f));
  }
  std::string snapshot(std::int64_t case_id) {
    return read([&](db::Connection& c) {
      // A source whose card was not yet read has NULL here, and coalesce turns that into "", which
      // tests can compare directly. The case needs a source row.
      return db::query_row(c, "SELECT coalesce(snapshot, '') FROM case_sources WHERE case_id = ?1",
                           [](const db::Statement& s) { return s.text(0); }, case_id);
    });
  }

  // Declared before the database, which opens inside its path. Members are destroyed in reverse
  // order, so the database handle is let go before the directory.
  test_support::TempDir dir;
  std::shared_ptr<db::Database> db = ok(db::Database::open(dir.path(), platform::memory_store(), dumvel::repository::bookkeeping::hooks()));
  // The headless backend lets the check run without a real window; the links that are read in a
  // render window rely on this when they expect a render to give no page.
  framework::App app{framework::Context{}, std::make_unique<framework::HeadlessBackend>()};
  test_support::HttpServer server;

 private:
  site::Hosts saved_hosts_;
  fetch::Limits saved_limits_;
};

// Runs three checks of one unchanged card. The first stores nine proposals and two acts, the
// second finds their pending twins and adds none, and the third comes after one rejection and adds
// that one fact back.
TEST_F(SyncRun, AFetchedCardIsStoredAndARepeatedCheckAddsNothing) {
  serve(page(read_fixture("federal_classic_cp1251.html")));
  const auto link = federal_link();
  auto id = linked_case(link);

  auto first = run(id);
  EXPECT_EQ(first.status, "ok");
  EXPECT_EQ(first.message, "Новых предложений: 9");
  // The order is part of the expectation: five case fields, the status and three events make the
  // nine of the message.
  EXPECT_EQ(first.new_kinds, (std::vector<std::string>{"number_set", "court_set", "judge_set", "lower_instance_set",
                                                        "created_set", "status_change", "event_add", "event_add",
                                                        "event_add"}));
  // Acts are stored at once instead of being proposed, so they have their own count and are not
  // among the nine.
  EXPECT_EQ(first.new_acts, 2u);
  auto listed = read([&](db::Connection& c) { return repo::list_proposals(c, id); });
  EXPECT_EQ(first.proposals, listed);
  // This must stop the test when it fails, because the next lines index both requests. The form
  // has to come first.
  ASSERT_EQ(server.requests().size(), 2u);  // the search form, then the card
  EXPECT_TRUE(is_prime(server.requests()[0]));
  EXPECT_EQ(server.requests()[1].target, "/modules.php?name=sud_delo&srv_num=1&name_op=case&case_id=77");

  // The fixture file cannot know the port of this server, so an act address under this origin
  // shows that the link was completed from the card's own address. The second act lies on another
  // host and keeps its address.
  const std::string origin = "http://sud.sudrf.localhost:" + std::to_string(server.port());
  auto acts = read([&](db::Connection& c) { return repo::list_acts(c, id); });
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].url, origin + "/modules.php?name=sud_delo&name_op=doc&id=1");
  EXPECT_EQ(acts[0].title, "Апелляционное определение");
  EXPECT_TRUE(acts[0].from_court);
  EXPECT_EQ(acts[1].url, "https://example.test/act/2");
  auto instances = read([&](db::Connection& c) { return repo::list_instances(c, id); });
  EXPECT_EQ(instances.size(), 2u);

  auto stored = source(id);
  EXPECT_EQ(stored.last_status, "ok");
  // The source row keeps a shorter text than the report: the count in lower case here, and a count
  // of 0 later where the report says that nothing changed.
  EXPECT_EQ(stored.last_message, "новых предложений: 9");
  EXPECT_TRUE(stored.last_sync_at.has_value());
  const auto card = snapshot(id);
  EXPECT_NE(card.find("\"number\":\"33-4521/2024\""), std::string::npos) << card;

  auto second = run(id);
  EXPECT_EQ(second.status, "ok");
  EXPECT_EQ(second.message, "Изменений нет");
  EXPECT_TRUE(second.new_kinds.empty());
  EXPECT_EQ(second.new_acts, 0u);
  // No kind is new, yet the report still carries the nine proposals, because it lists what is
  // pending and not just what this check added.
  EXPECT_EQ(second.proposals, listed);
  EXPECT_EQ(source(id).last_message, "новых предложений: 0");
  // Acts and instances have no pending state to guard them, so their lists are compared whole: a
  // repeated check must neither add to them nor alter them.
  EXPECT_EQ(read([&](db::Connection& c) { return repo::list_acts(c, id); }), acts);
  EXPECT_EQ(read([&](db::Connection& c) { return repo::list_instances(c, id); }), instances);

  // A rejected fact that the card still shows is proposed again.
  const auto judge = std::find_if(listed.begin(), listed.end(), [](const auto& p) { return p.kind == "judge_set"; });
  // Guards the dereference of judge on the next line, which would be undefined for the end
  // iterator.
  ASSERT_NE(judge, listed.end());
  ASSERT_TRUE(hs::reject_sync_proposal(*db, judge->id).has_value());
  auto third = run(id);
  EXPECT_EQ(third.new_kinds, std::vector<std::string>{"judge_set"});
  EXPECT_EQ(third.message, "Новых предложений: 1");
  // Eight proposals are still pending and one is new, which makes nine again; the rejected row
  // stays in the table but not in the report.
  EXPECT_EQ(third.proposals.size(), listed.size());
  // The report holds the kept proposal beside the older ones as the store lists them.
  auto pending = read([&](db::Connection& c) { return repo::list_pending_proposals(c, id); });
  EXPECT_EQ(third.proposals, pending);
  // The new judge proposal has the highest id and lists first, whereas in the first report it
  // stood among the others of its run.
  EXPECT_EQ(third.proposals.front().kind, "judge_set");
}

// What each proposal of a report says, without its ids and times.
std::vector<std::string> said(const SyncRunReport& report) {
  std::vector<std::string> out;
  // One text for each proposal in the report's order, so comparing two such lists compares their
  // order as well.
  for (const auto& p : report.proposals) out.push_back(p.kind + " | " + p.summary + " | " + p.payload.text());
  return out;
}

// The court sites serve windows-1251; some say UTF-8 in the header or the markup all the same.
TEST_F(SyncRun, AWindows1251CardLabelledUtf8ProposesWhatItsRightLabelDoes) {
  const std::string right = read_fixture("federal_classic_cp1251.html");
  const std::string wrong_markup = dumvel::sync::test::cp1251_card_labelled_utf8();
  // Each card gets a new case. On a shared one the proposals of the first card would still be
  // pending and the later cards would report nothing new.
  const auto checked = [&](const HttpResponse& card) {
    serve(card);
    return run(linked_case(federal_link()));
  };

  const auto expected = checked(page(right));
  ASSERT_EQ(expected.status, "ok");
  // Without a full baseline the loop below could pass by comparing one empty report with another.
  ASSERT_EQ(expected.new_kinds.size(), 9u);
  // Three ways to be wrong: the header alone, the markup with a header that names no charset, and
  // both together.
  for (const auto& card : {page(right, "text/html; charset=utf-8"), page(wrong_markup, "text/html"),
                           page(wrong_markup, "text/html; charset=UTF-8")}) {
    SCOPED_TRACE(card.content_type);
    const auto got = checked(card);
    EXPECT_EQ(got.status, "ok");
    EXPECT_EQ(got.new_kinds, expected.new_kinds);
    // The kinds can agree even when the text was decoded wrongly, so the summaries and payloads
    // are compared too.
    EXPECT_EQ(said(got), said(expected));
  }
}

TEST_F(SyncRun, TheTabbedCardIsReadAndTheSearchFormIsStillNotFound) {
  auto id = linked_case(federal_link());
  serve(page(read_fixture("federal_tabbed_cp1251.html")));
  auto got = run(id);
  EXPECT_EQ(got.status, "ok");
  EXPECT_FALSE(got.proposals.empty());
  EXPECT_NE(std::find(got.new_kinds.begin(), got.new_kinds.end(), "judge_set"), got.new_kinds.end());
  // Three docket entries and the list of parties, each once.
  EXPECT_EQ(std::count(got.new_kinds.begin(), got.new_kinds.end(), "event_add"), 4) << testing::PrintToString(got.new_kinds);
  EXPECT_NE(snapshot(id).find("\"number\":\"33-2210/2025\""), std::string::npos) << snapshot(id);

  // An empty card container beside a link to the search is no card, so the answer is not_found.
  // The "empty card" of the next test, which has a table heading, is a parse_error instead.
  serve(page("<div id=\"case_window\"></div><a href=\"/modules.php?name=sud_delo&name_op=sf\">Поиск</a>"));
  EXPECT_EQ(run(id).status, "not_found");
  serve(page(read_fixture("check_cp1251.html")));
  EXPECT_EQ(run(id).status, "blocked");
}

// Runs a list of failing answers against one case that already has a good card. Each must set the
// status and message of its source while the stored card and the pending proposals stay as they
// were.
TEST_F(SyncRun, EachOutcomeOfTheSiteIsStoredAndReported) {
  struct Case {
    std::string name;
    HttpResponse answer;
    std::string status;
    // What the report tells the user, often with advice on what to do next; the stored field below
    // is the shorter text kept in the source row. For an HTTP error the two are equal.
    std::string shown;
    std::string stored;
  };
  // Kept out of the list because under the fixture's limit of 3000 ms a card that comes after 1500
  // ms would still be read and give "ok".
  HttpResponse slow = page(read_fixture("federal_classic_cp1251.html"));
  slow.delay = 1500ms;
  const std::vector<Case> cases = {
      {"nothing found", page(read_fixture("nothing_cp1251.html")), "not_found",
       "Карточка дела не найдена на сайте суда", "Карточка дела не найдена"},
      {"captcha", page(read_fixture("captcha_cp1251.html")), "blocked",
       "Сайт суда просит пройти проверку — откройте карточку в браузере, сохраните страницу и выберите файл",
       "Сайт суда просит пройти проверку"},
      {"check page", page(read_fixture("check_cp1251.html")), "blocked",
       "Сайт суда просит пройти проверку — откройте карточку в браузере, сохраните страницу и выберите файл",
       "Сайт суда просит пройти проверку"},
      {"outage", page(read_fixture("outage_cp1251.html")), "unavailable",
       "Сайт суда временно недоступен — попробуйте ещё раз через минуту", "Сайт суда временно недоступен"},
      {"site down behind its card markup", page(read_fixture("federal_unavailable_cp1251.html")), "unavailable",
       "Сайт суда временно недоступен — попробуйте ещё раз через минуту", "Сайт суда временно недоступен"},
      {"error status", {503, "text/html", "down", {}, 0ms}, "fetch_error", "HTTP 503", "HTTP 503"},
      {"empty card", page("<table id=\"tablcont\"><tr><th>ДВИЖЕНИЕ ДЕЛА</th></tr></table>", "text/html; charset=utf-8"), "parse_error",
       "Не удалось разобрать карточку дела", "Не удалось разобрать карточку дела"},
  };
  // A good check comes first so that there is a snapshot and a set of pending proposals for the
  // failures to leave alone; on a new case both comparisons at the end would hold trivially.
  auto id = linked_case(federal_link());
  serve(page(read_fixture("federal_classic_cp1251.html")));
  ASSERT_EQ(run(id).status, "ok");
  const auto card = snapshot(id);
  const auto pending = read([&](db::Connection& c) { return repo::list_proposals(c, id); });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    auto got = run(id);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.shown);
    // The nine proposals are still pending in the database, but the report of a failed check lists
    // none of them.
    EXPECT_TRUE(got.proposals.empty());
    EXPECT_TRUE(got.new_kinds.empty());
    EXPECT_EQ(got.new_acts, 0u);
    auto stored = source(id);
    EXPECT_EQ(stored.last_status, c.status);
    EXPECT_EQ(stored.last_message, c.stored);
  }
  EXPECT_EQ(snapshot(id), card);  // only a card that was read replaces it
  EXPECT_EQ(read([&](db::Connection& c) { return repo::list_proposals(c, id); }), pending);

  // The time limit: the site does not answer in time.
  auto quick = fetch::limits();
  // 300 ms is well below the 1500 ms delay of the slow answer, so the card request times out while
  // the search form, served without delay, still succeeds. TearDown restores the limits.
  quick.request_timeout = 300ms;
  fetch::set_limits(quick);
  serve(slow);
  auto late = run(id);
  EXPECT_EQ(late.status, "fetch_error");
  // The wording of a timeout is not fixed by this test; it checks that there is a text, that it
  // shows no address, and that report and source row agree.
  EXPECT_FALSE(late.message.empty());
  EXPECT_EQ(late.message.find("://"), std::string::npos) << late.message;  // no card address in the text
  EXPECT_EQ(source(id).last_message, late.message);
}

// The card request is answered with a redirect, and the target's host decides what follows.
// Another federal site is followed; a magistrate site, though a court site, is of another kind and
// is refused, as are bare loopback names and a file address.
TEST_F(SyncRun, RedirectsAreFollowedOnlyToCourtSitesOfTheLinksKind) {
  test_support::HttpServer other;  // must never be asked
  // The allowed target uses the port of the server that has the card. The refused web targets use
  // the other server's port, so that a redirect wrongly followed would appear in its request log.
  const std::string here = ":" + std::to_string(server.port());
  const std::string there = ":" + std::to_string(other.port());
  struct Case {
    std::string location;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://sud.vsrf.localhost" + here + "/card", "ok", ""},
      {"http://uchastok5.msudrf.localhost" + there + "/card", "fetch_error",
       std::string(fetch::kRedirectToOtherSite) + "uchastok5.msudrf.localhost"},
      {"http://127.0.0.1" + there + "/card", "fetch_error", std::string(fetch::kRedirectToOtherSite) + "127.0.0.1"},
      {"http://localhost" + there + "/card", "fetch_error", std::string(fetch::kRedirectToOtherSite) + "localhost"},
      {"file:///etc/passwd", "fetch_error", std::string(fetch::kRedirectRefused)},
  };
  const std::string card = read_fixture("federal_classic_cp1251.html");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto id = linked_case(federal_link());
    server.set_handler([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (is_prime(r)) return page("<form>поиск</form>");
      // Comes before the redirect so that the allowed target ends at the card after one hop
      // instead of being sent on to itself again.
      if (r.path == "/card") return page(card);
      return HttpResponse{302, "text/html", "", {{"Location", c.location}}};
    });
    auto got = run(id);
    EXPECT_EQ(got.status, c.status);
    // An empty message in the table means that the text is not compared, as for the redirect that
    // succeeds.
    if (!c.message.empty()) {
      EXPECT_EQ(got.message, c.message);
    }
    EXPECT_EQ(source(id).last_status, c.status);
  }
  // A refusal has to happen before a connection is made; a status of fetch_error alone would not
  // show that.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(SyncRun, LinksThatAreNotFetchedOverHttp) {
  // Five links that end before a request: no source row, a row with a blank link, a federal card
  // assigned to kad_arbitr, a foreign host, and a text without a scheme.
  auto unlinked = linked_case(std::nullopt);
  auto blank = linked_case(" \t ");
  auto arbitrazh_on_federal = linked_case(federal_link(), "kad_arbitr");
  auto elsewhere = linked_case("https://example.org/card/1");
  auto not_a_link = linked_case("sudrf.localhost/card");

  const auto expect_report = [](const SyncRunReport& r, const std::string& status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.message, message);
    EXPECT_TRUE(r.proposals.empty() && r.new_kinds.empty() && r.new_acts == 0);
  };
  expect_report(run(unlinked), "not_configured", "Дело не привязано к карточке на сайте суда");
  expect_report(run(blank), "not_configured", "Для синхронизации нужна ссылка на карточку дела на сайте суда");
  // A blank link counts as not configured and leaves the source row untouched. The wrong links
  // further down do count as a failed check and are written to their rows.
  EXPECT_EQ(source(blank).last_status, "");
  EXPECT_FALSE(source(blank).last_sync_at.has_value());

  const std::string link_message =
      "Ссылка должна вести на карточку дела на сайте суда (sudrf.localhost, msudrf.localhost, mos-gorsud.localhost, "
      "kad.localhost)";
  // The message is built from the hosts now in force, so it shows the loopback names. Of the three
  // federal endings it names the first.
  EXPECT_EQ(hs::card_link_message(), link_message);
  for (auto id : {arbitrazh_on_federal, elsewhere, not_a_link}) {
    expect_report(run(id), "fetch_error", link_message);
    EXPECT_EQ(source(id).last_status, "fetch_error");
    EXPECT_EQ(source(id).last_message, link_message);
  }

  // Sites read in a render window: a render that gives no page ends the check as "blocked".
  const auto saved_limits = render_fetch::time_limits();
  // Short limits, since the renders below are expected to give no page and the test would
  // otherwise wait for the usual ones, once for each link.
  render_fetch::set_time_limits({50ms, 50ms, 50ms});
  const std::string port = std::to_string(server.port());
  struct Rendered {
    std::string link;
    std::string provider;
    // Just the start of the message. The text in parentheses after it is not compared, so the test
    // checks the beginning and the ending around it.
    std::string lead;
  };
  const std::vector<Rendered> rendered = {
      {"https://uchastok5.msudrf.localhost/modules.php?name=sud_delo", "gas_pravosudie",
       "Не удалось дождаться загрузки карточки суда"},
      {"https://mos-gorsud.localhost/mgs/cases/1", "mos_gorsud", "Не удалось дождаться загрузки карточки суда"},
      {"https://www.mos-gorsud.localhost/mgs/cases/1", "gas_pravosudie", "Не удалось дождаться загрузки карточки суда"},
      {"https://kad.localhost/Card/1", "kad_arbitr", "Не удалось автоматически загрузить карточку"},
  };
  for (const auto& r : rendered) {
    SCOPED_TRACE(r.link);
    auto id = linked_case(r.link, r.provider);
    auto got = run(id);
    EXPECT_EQ(got.status, "blocked");
    EXPECT_TRUE(got.message.starts_with(r.lead + " (")) << got.message;
    EXPECT_TRUE(got.message.ends_with(") — можно попробовать ещё раз или выбрать файл страницы вручную"))
        << got.message;
    EXPECT_TRUE(got.proposals.empty() && got.new_kinds.empty() && got.new_acts == 0);
    EXPECT_EQ(source(id).last_status, "blocked");
    EXPECT_EQ(source(id).last_message, got.message);
  }
  render_fetch::set_time_limits(saved_limits);
  // Of the links so far, the federal one given to kad_arbitr is the one that names this server's
  // port, so a fetch of it would show up here.
  EXPECT_TRUE(server.requests().empty());

  // The card file's host with another provider is fetched, and read by that provider's parser.
  serve(page(read_fixture("federal_classic_cp1251.html")));
  // The same host with the kad_arbitr provider went to a render window above. With the default
  // provider it is read over HTTP, so for this host the provider takes part in the choice.
  auto fetched = linked_case("http://kad.localhost:" + port + "/modules.php?name=sud_delo&case_id=77");
  auto got = run(fetched);
  EXPECT_EQ(got.status, "ok");
  EXPECT_EQ(got.new_kinds.size(), 9u);
  EXPECT_EQ(card_requests(), 1u);
}

// The world of a check changes while the site is being asked: the result belongs to a source
// and a database that are no longer there, and lands nowhere.
TEST_F(SyncRun, ACheckWhoseWorldChangedDuringTheFetchStoresNothing) {
  const auto card = page(read_fixture("federal_classic_cp1251.html"));
  const auto nothing = page(read_fixture("nothing_cp1251.html"));
  const std::string link = federal_link();
  // Another host under the same ending, on the same port and with the same path, so the corrected
  // link differs from the first in the host name alone.
  const std::string corrected = federal_link("oblsud.sudrf.localhost");
  struct Case {
    std::string name;
    HttpResponse answer;
    // Runs while the card is being fetched; answers the case whose source is looked at after.
    std::function<std::int64_t(std::int64_t id, const db::Bytes& before)> change;
    // The error text that run_case_sync must return: one for a source that changed, another for a
    // database that was replaced.
    const char* answered;
  };
  const auto attach = [&](std::int64_t id, const std::string& url) {
    db::models::CaseSourceInput input;
    input.provider = "gas_pravosudie";
    input.card_url = url;
    EXPECT_TRUE(hs::attach_case_source(*db, id, input).has_value());
  };
  // A backup made before the case existed: after its restore the next case takes the id again.
  const auto restore_and_refill = [&](std::int64_t id, const db::Bytes& before) {
    // The snapshot has no such case, so the next insert gets the same id, and it is given the same
    // link too. Neither id nor link can then tell the new case from the old one, so the check has
    // to notice that the database itself was replaced.
    ok(db->restore_from_raw(before));
    const auto taken = linked_case(link);
    EXPECT_EQ(taken, id);
    return taken;
  };
  const std::vector<Case> cases = {
      {"the link is corrected", card, [&](std::int64_t id, const db::Bytes&) { attach(id, corrected); return id; },
       hs::kSourceChanged},
      {"the link is removed", card,
       [&](std::int64_t id, const db::Bytes&) { EXPECT_TRUE(hs::detach_case_source(*db, id)); return id; },
       hs::kSourceChanged},
      {"a backup is restored and a new case with the same link takes the id", card, restore_and_refill,
       hs::kDatabaseReplaced},
      {"the card is not found after such a restore", nothing, restore_and_refill, hs::kDatabaseReplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be taken before the case is added, or the restore would bring that case back and the
    // new one would get another id.
    const db::Bytes before = ok(db->snapshot_raw());
    const auto id = linked_case(link);
    std::int64_t after = 0;
    // The flag lives in the handler and lets the change run once, even if the card is asked for
    // again.
    server.set_handler([&, done = false](const HttpRequest& r) mutable -> std::optional<HttpResponse> {
      if (is_prime(r)) return page("<form>поиск</form>");
      // The search form has been served by now and the card request is waiting, so the change
      // falls between the moment the check read its source and the moment it would store the
      // result.
      if (!std::exchange(done, true)) after = c.change(id, before);
      return c.answer;
    });
    // Called directly because run() treats an error as a failure, while here the error is the
    // expected outcome.
    auto got = hs::run_case_sync(app, *db, id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.answered);
    EXPECT_TRUE(read([&](db::Connection& conn) { return repo::list_proposals(conn, after); }).empty());
    EXPECT_TRUE(read([&](db::Connection& conn) { return repo::list_acts(conn, after); }).empty());
    auto now = read([&](db::Connection& conn) { return repo::get_source(conn, after); });
    // After the link is removed there is no source row to look at. In the other cases the row is
    // there and must look as if no check had run.
    if (now) {
      EXPECT_EQ(now->last_status, "");
      EXPECT_EQ(snapshot(after), "");
    }
  }
}

TEST_F(SyncRun, InstancesWithoutCourtCodeAreNotRepeatedByLaterImports) {
  // No request is made for this link: the page is handed to ingest_card_html, so the address need
  // not be one of the loopback hosts.
  auto id = linked_case("https://kad.arbitr.ru/Card/5a1b", "kad_arbitr");
  auto html = read_fixture("kad_arbitr_card.html");
  // The appeal instance loses its court code, the first instance keeps both code and number.
  const std::string attribute = " data-court=\"9AAS\"";
  // If the fixture no longer held this attribute, find would give npos and erase would throw, so
  // the test fails rather than passing on an unchanged page.
  html.erase(html.find(attribute), attribute.size());

  // Three imports of one page: if the instance without a code were added anew each time, there
  // would be four rows instead of two.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(hs::ingest_card_html(*db, id, html)->status, "ok");
  auto instances = read([&](db::Connection& c) { return repo::list_instances(c, id); });
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0].court_code, "");
  EXPECT_EQ(instances[0].instance_number, "09АП-1234/2024");

  // Typed by hand, the same instance is kept twice: only the import looks for it.
  ASSERT_TRUE(hs::add_case_instance(*db, id, instances[0].instance_label, "", instances[0].court_name,
                                    instances[0].instance_number, instances[0].date, "", "")
                  .has_value());
  EXPECT_EQ(read([&](db::Connection& c) { return repo::list_instances(c, id); }).size(), 3u);
}

}  // namespace
}  // namespace dumvel::sync_test
