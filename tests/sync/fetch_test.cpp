// Court pages over HTTP against a loopback site, and the decoding of page bytes.
#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "sync/fetch.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::fetch {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of the outcome types. With it, a failed comparison shows which alternative came back and not
// just raw bytes.
inline void PrintTo(const FetchOutcome& o, std::ostream* os) {
  // The entries are picked by the variant's index and must follow the order in which FetchOutcome
  // lists its alternatives. An alternative added there without a name here would make the lookup
  // read past the array.
  static constexpr const char* kNames[] = {"Html", "Blocked", "Unavailable", "NotFound", "Error"};
  *os << kNames[o.index()];
  // Only the first 200 bytes of a page are printed, so a mismatch does not flood the log. The cut
  // counts bytes, so it can split a two-byte Cyrillic letter.
  if (const auto* h = std::get_if<Html>(&o)) *os << "(" << h->text.substr(0, 200) << ")";
  if (const auto* e = std::get_if<Error>(&o)) *os << "(" << e->message << ")";
}
}  // namespace dumvel::sync::fetch

namespace {

namespace fetch = dumvel::sync::fetch;
using dumvel::sync::test::read_fixture;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;
using namespace std::chrono_literals;

// ---- decoding --------------------------------------------------------------------------

TEST(Decode, LabelsMarksAndTheWindows1251Default) {
  // An empty label means that nothing was declared, which is a different case from a label that is
  // present but unknown.
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> label;
    std::string text;
  };
  // A byte order mark outranks the label. Without a mark, a missing or unknown label means
  // windows-1251. In the lone-surrogate row, the pair 00 D8 after the mark gives one U+FFFD and
  // the leftover 41 gives the second; that row passes its length because the zero byte would
  // otherwise end the literal. A single FF is too short to be a mark and decodes as a letter.
  const std::vector<Case> cases = {
      {"no label", "\xC4\xE5\xEB\xEE", std::nullopt, "Дело"},
      {"unknown label", "\xC4\xE5\xEB\xEE", "x-no-such-charset", "Дело"},
      {"label trimmed, any case", "\xC4\xE5\xEB\xEE", " CP1251\t", "Дело"},
      {"koi8-r", "\xe4\xc5\xcc\xcf", "koi8-r", "Дело"},
      {"utf-8", "Дело", "utf8", "Дело"},
      // Bytes labelled UTF-8 that are not: windows-1251, as the court sites serve them.
      {"windows-1251 labelled utf-8", "\xC4\xE5\xEB\xEE \xB9 1", "utf-8", "Дело № 1"},
      {"no utf-8 sequence whole", "a\xC3(b\xF0\x9F", "utf-8", "aГ(bрџ"},
      // UTF-8 with a flaw, a page cut off mid-character, stays UTF-8.
      {"utf-8 cut off", "Судья Иванова\xD0", "utf-8", "Судья Иванова\uFFFD"},
      {"one stray byte", "Дело\xFF № 1", "utf-8", "Дело\uFFFD № 1"},
      {"utf-16le mark over the label", std::string("\xFF\xFE\x14\x04\x35\x04", 6), "windows-1251", "Де"},
      {"utf-16be mark", std::string("\xFE\xFF\x04\x14\x04\x35", 6), std::nullopt, "Де"},
      {"utf-8 mark removed", "\xEF\xBB\xBF\xD0\x94", "koi8-r", "Д"},
      {"lone surrogate and odd byte", std::string("\xFF\xFE\x00\xD8\x41", 5), std::nullopt, "\uFFFD\uFFFD"},
      {"short input keeps its bytes", "\xFF", std::nullopt, "я"},
      {"windows-1251 specials", "\xB9\x96\xA8\x88", "windows-1251", "№–Ё€"},
      {"iconv malformed", "\x81\x20", "shift_jis", "\uFFFD "},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch::decode(c.bytes, c.label), c.text);
  }
}

// Checks the decoder's upper half byte by byte against an independent converter, so a single wrong
// table entry is reported with its byte value.
TEST(Decode, Windows1251TableAgreesWithIconv) {
  iconv_t cd = iconv_open("UTF-8", "CP1251");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // The counter is an int because an unsigned char could never exceed 0xFF and the loop would not
  // end.
  for (int b = 0x80; b <= 0xFF; ++b) {
    if (b == 0x98) continue;  // unassigned in iconv, U+0098 in the web's table
    char in[1] = {static_cast<char>(b)};
    char out[8];
    // iconv moves both pointers and lowers both counts as it works, so they are set up afresh for
    // each byte.
    char* ip = in;
    char* op = out;
    std::size_t il = 1, ol = sizeof out;
    ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << b;
    // What iconv wrote is the buffer size less the room left. For 0xC4 the two bytes of Д take ol
    // from 8 to 6, and the expected string is the first two bytes of the buffer.
    EXPECT_EQ(fetch::decode(std::string(1, static_cast<char>(b)), "windows-1251"),
              std::string(out, sizeof out - ol))
        << b;
  }
  iconv_close(cd);
}

TEST(Decode, AnyBytesInAnyEncodingGiveValidUtf8) {
  // The noise comes from a linear congruential generator with a fixed seed, so a failure repeats
  // on the next run. The unsigned arithmetic wraps by definition.
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    // The byte is taken from bit 16 upwards because the lowest bits of such a generator repeat
    // after very few steps.
    noise.push_back(static_cast<char>(x >> 16));
  }
  for (const char* label : {"utf-8", "utf-16le", "utf-16be", "windows-1251", "koi8-r", "shift_jis", "euc-jp",
                            "iso-2022-jp", "gb18030", "big5", "euc-kr", "x-user-defined", "replacement",
                            "ibm866", "x-mac-cyrillic"}) {
    SCOPED_TRACE(label);
    // Without this check an unrecognised label would fall back to windows-1251, and the test would
    // pass without touching the encoding it names.
    ASSERT_TRUE(fetch::encoding_for_label(label));
    // The cuts give an empty input, a single byte, an odd length that splits two-byte units, and
    // the whole 3000 bytes.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, noise.size()})
      EXPECT_TRUE(fetch::is_valid_utf8(fetch::decode(noise.substr(0, cut), label)));
  }
}

TEST(CharsetFromContentType, EndsAtSemicolonOrWhiteSpace) {
  // Both sides are optional: a missing header is a valid input, and an absent label is reported as
  // no value and not as an empty string.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> label;
  };
  // The parameter name matches in any case, the label comes back in lower case, and quotes of
  // either kind and spaces around it are removed. An empty "charset=" counts as no label, which
  // leaves the choice of encoding to the caller's other sources.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"text/html", std::nullopt},
      {"text/html; charset=UTF-8", "utf-8"},
      {"text/html; Charset=\"windows-1251\"", "windows-1251"},
      {"text/html; charset=utf-8; x=y", "utf-8"},
      {"text/html;charset= 'koi8-r' ", "koi8-r"},
      {"text/html; charset=utf-8 x", "utf-8"},
      {"text/html; charset=", std::nullopt},
  };
  for (const auto& c : cases) {
    // A missing header has no text to trace, so it is shown as "(none)".
    SCOPED_TRACE(c.value.value_or("(none)"));
    EXPECT_EQ(fetch::charset_from_content_type(c.value), c.label);
  }
}

TEST(DecodeSavedPage, Utf8StaysAndOtherBytesFollowTheirDeclaration) {
  const std::string utf8 = read_fixture("federal_classic.html");
  // A page that is already UTF-8 must come back byte for byte, whatever else is in it.
  EXPECT_EQ(fetch::decode_saved_page(utf8), utf8);
  // The mark stays here, whereas decode() removes it.
  EXPECT_EQ(fetch::decode_saved_page("\xEF\xBB\xBFДело"), "\xEF\xBB\xBFДело");
  // The windows-1251 copy of the same page says so in its markup.
  EXPECT_EQ(fetch::decode_saved_page(read_fixture("federal_classic_cp1251.html")), utf8);
  // The KOI8-R page is checked by one heading, which can only be found if its Cyrillic letters
  // were mapped through the right table.
  EXPECT_NE(fetch::decode_saved_page(read_fixture("card_koi8r.html")).find("ДВИЖЕНИЕ ДЕЛА"), std::string::npos);
  // A charset word past the first 4096 bytes is not looked at: windows-1251 it stays.
  const std::string late = fetch::decode_saved_page(read_fixture("saved_late_charset_cp1251.html"));
  EXPECT_NE(late.find("Судебное заседание отложено."), std::string::npos);
  // The closing words are looked for as well, so the tail of the page is known to be decoded and
  // not cut off.
  EXPECT_NE(late.find("Конец страницы"), std::string::npos);
}

TEST(StripUrl, DropsAddressWordsOnly) {
  // The whole word that holds the address goes, together with one of the spaces beside it, so the
  // neighbours are left with a single space between them.
  EXPECT_EQ(fetch::strip_url("Could not resolve host for http://a.sudrf.ru/modules.php?x=1 now"),
            "Could not resolve host for now");
  // Text without an address keeps its double spaces, its tab and its outer blanks.
  EXPECT_EQ(fetch::strip_url("  two  spaces\tstay  "), "  two  spaces\tstay  ");
  // A message that is only an address becomes empty, so a caller cannot count on text being left.
  EXPECT_EQ(fetch::strip_url("https://only.example/"), "");
}

// Several markers can stand on one page, so most rows combine two or more and fix which of them
// wins. Changing the order of the checks in classify() should show up here.
TEST(Classify, MarkersInTheirOrder) {
  struct Case {
    std::string page;
    fetch::FetchOutcome outcome;
  };
  const std::string card = "<table id=tablcont>ДВИЖЕНИЕ ДЕЛА</table>";
  // This holds a case number and also the "op=sf" link that on its own would mean a search form,
  // so it shows that a filled heading outranks the link.
  const std::string tabbed_card = "<div id=case_window><div class=case-num>ДЕЛО № 2-1/2025</div></div><a href='?op=sf'>";
  // Here the card is recognised by a filled pane, with no case-num at all, although the check-page
  // marker follows it.
  const std::string tabbed_pane =
      "<div id=tab_content_Case><table class=law-case-table><tr><td>Судья</td></tr></table></div> kcaptchaForm";
  // "tablcont" alone is not a card: it needs a docket title or the print call beside it, so
  // "tablcont only, name_op=sf" is NotFound. A page with no known marker ends as Unavailable. When
  // the outage notice is present the bare name openPrintWinCases no longer suffices, while a call
  // with a number in it, such as '2-1/2024', still does.
  const std::vector<Case> cases = {
      {card, fetch::Html{card}},
      {"tablcont openPrintWinCases kcaptchaForm", fetch::Html{"tablcont openPrintWinCases kcaptchaForm"}},
      {"tablcont only, name_op=sf", fetch::NotFound{}},
      {"<table id=tablcont>СЛУШАНИЯ</table> op=sf", fetch::Html{"<table id=tablcont>СЛУШАНИЯ</table> op=sf"}},
      {"kcaptchaForm ДВИЖЕНИЕ ДЕЛА", fetch::Blocked{}},
      {"нужна дополнительную проверку", fetch::Blocked{}},
      {"временно недоступна op=sf", fetch::Unavailable{}},
      {"По вашему запросу ничего не найдено", fetch::NotFound{}},
      {"<a href='?op=sf'>", fetch::NotFound{}},
      {"<html>something else</html>", fetch::Unavailable{}},
      // The tabbed card: its containers decide before the search-form and check-page markers.
      {tabbed_card, fetch::Html{tabbed_card}},
      {tabbed_pane, fetch::Html{tabbed_pane}},
      {"<div id=case_window></div><a href='?op=sf'>", fetch::NotFound{}},
      {"<div id=case_window></div> kcaptchaForm", fetch::Blocked{}},
      {"<p>tab_content_Case</p> временно недоступна", fetch::Unavailable{}},
      // A site that is down keeps its card markup and scripts around the notice: the notice
      // decides unless a card is there to read.
      {"tablcont openPrintWinCases Информация временно недоступна", fetch::Unavailable{}},
      {"<div id=case_window><div class=case-num></div></div> временно недоступна", fetch::Unavailable{}},
      {"openPrintWinCases('2-1/2024') tablcont временно недоступна",
       fetch::Html{"openPrintWinCases('2-1/2024') tablcont временно недоступна"}},
      {tabbed_card + " временно недоступна", fetch::Html{tabbed_card + " временно недоступна"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // Equality covers the text too, so an Html outcome must carry the page exactly as it was
    // passed in.
    EXPECT_EQ(fetch::classify(c.page), c.outcome);
  }
}

TEST(PrimingUrl, SearchFormOfTheCardsServer) {
  struct Case {
    std::string card;
    std::string prime;
  };
  // The address is rebuilt with a fixed path and parameter order, and only scheme, host, port and
  // srv_num are taken from the card. A missing srv_num becomes 1, but an empty one stays empty. In
  // the fourth row xsrv_num is another name and the bare srv_num has no "=", so the first real
  // value, 7, is used and not the later 8.
  const std::vector<Case> cases = {
      {"http://a.sudrf.ru/modules.php?name=sud_delo&name_op=case&case_id=5",
       "http://a.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=sf"},
      {"http://a.sudrf.ru/modules.php?name=sud_delo&srv_num=3&name_op=case",
       "http://a.sudrf.ru/modules.php?name=sud_delo&srv_num=3&name_op=sf"},
      {"http://a.sudrf.ru/modules.php?srv_num=&name_op=case", "http://a.sudrf.ru/modules.php?name=sud_delo&srv_num=&name_op=sf"},
      {"http://a.sudrf.ru:81/x?xsrv_num=5&srv_num&srv_num=7&srv_num=8#f",
       "http://a.sudrf.ru:81/modules.php?name=sud_delo&srv_num=7&name_op=sf"},
      {"https://a.sudrf.ru", "https://a.sudrf.ru/modules.php?name=sud_delo&srv_num=1&name_op=sf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    auto link = dumvel::sync::site::Link::parse(c.card);
    // The parsed link is optional and is dereferenced on the next line, so a row that does not
    // parse has to stop here.
    ASSERT_TRUE(link);
    EXPECT_EQ(fetch::priming_url(*link), c.prime);
  }
}

TEST(Encode, Cp1251WithNumericReferences) {
  // Letters that windows-1251 has become single bytes: the Cyrillic а turns into E0 and № into B9,
  // while ASCII passes through unchanged.
  EXPECT_EQ(fetch::encode_cp1251("2а-1/2024 №"), "2\xE0-1/2024 \xB9");
  // A character outside the code page is written as a decimal reference, here U+1F600 as 128512,
  // instead of being dropped or replaced by a question mark.
  EXPECT_EQ(fetch::encode_cp1251("a😀b"), "a&#128512;b");
}

// ---- fetching over loopback ------------------------------------------------------------

HttpResponse html(std::string body, std::string type = "text/html") {
  HttpResponse r;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

// The two kinds of request are told apart by this one parameter. Card addresses in these tests
// carry name_op=case or none, so they are never counted as priming.
bool is_prime(const HttpRequest& r) { return r.target.find("name_op=sf") != std::string::npos; }

// Runs the fetcher against a server on loopback with its pauses cut down. The limits belong to the
// fetch module and not to the fixture, so each test has to hand them back as it found them.
class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings in the environment could send the loopback requests elsewhere. The last
    // argument makes this value replace one that is already set.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Saved before anything is changed, both for TearDown and for the one test that needs the real
    // pauses.
    saved_ = fetch::limits();
    auto quick = saved_;
    // Only the waiting is shortened. The number of attempts and the priming before each one stay
    // as they are, so the request counts in the tests still hold.
    quick.prime_pause = 0ms;
    quick.retry_pause = 10ms;
    fetch::set_limits(quick);
  }
  void TearDown() override { fetch::set_limits(saved_); }

  // The default srv_num is 2 and not 1, so a priming request that ignored the card's value and
  // used its own default would be noticed.
  std::string card_url(std::string query = "name=sud_delo&srv_num=2&name_op=case&case_id=7") const {
    return server_.origin() + "/modules.php?" + query;
  }

  // The site answers its search form with a cookie and every card request with `pages` in
  // turn (the last one repeated).
  void serve_cards(std::vector<HttpResponse> pages) {
    // The handler owns the pages and the counter, hence the move and the mutable lambda. Calling
    // serve_cards again installs a new handler that starts over at its first page. The list must
    // not be empty, since size() - 1 would wrap round and the index would then be out of range.
    server_.set_handler([pages = std::move(pages), n = std::size_t{0}](const HttpRequest& r) mutable
                        -> std::optional<HttpResponse> {
      // Priming requests return before the counter is touched, so they do not use up a page.
      if (is_prime(r)) {
        HttpResponse form = html("<form>поиск</form>");
        form.headers.push_back({"Set-Cookie", "sid=abc; Path=/"});
        return form;
      }
      // With two pages the card requests get page 0, then 1, then 1 again.
      const HttpResponse& page = pages[std::min(n, pages.size() - 1)];
      ++n;
      return page;
    });
  }

  // Counts from the start of the test, since the server keeps its list of requests when its
  // handler is replaced.
  std::size_t card_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += is_prime(r) ? 0 : 1;
    return n;
  }

  // GoogleTest builds a new fixture object for each test, so every test starts with a fresh server
  // and an empty request list.
  HttpServer server_;
  fetch::Limits saved_;
};

TEST_F(Fetch, CardAfterPrimingWithCookieRefererAndBrowserHeaders) {
  // The page is served as windows-1251 and compared below with its UTF-8 twin, which checks the
  // conversion of the whole text along with the request headers.
  serve_cards({html(read_fixture("federal_classic_cp1251.html"))});
  const auto outcome = fetch::fetch_card(card_url());
  ASSERT_TRUE(std::holds_alternative<fetch::Html>(outcome));
  EXPECT_EQ(std::get<fetch::Html>(outcome).text, read_fixture("federal_classic.html"));

  const auto requests = server_.requests();
  // The requests are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(requests.size(), 2u);
  // The Referer is a full address, while the target the server records is only the path and query.
  const std::string prime = server_.origin() + "/modules.php?name=sud_delo&srv_num=2&name_op=sf";
  EXPECT_EQ(requests[0].target, "/modules.php?name=sud_delo&srv_num=2&name_op=sf");
  // The priming request opens the visit: it comes from no page and does not send the card
  // request's language list.
  EXPECT_EQ(requests[0].headers.count("referer"), 0u);
  EXPECT_EQ(requests[0].headers.count("accept-language"), 0u);
  const auto& card = requests[1];
  EXPECT_EQ(card.method, "GET");
  EXPECT_EQ(card.target, "/modules.php?name=sud_delo&srv_num=2&name_op=case&case_id=7");
  // Only the name and value are sent back; the Path attribute stays with the client.
  EXPECT_EQ(card.headers.at("cookie"), "sid=abc");
  EXPECT_EQ(card.headers.at("referer"), prime);
  EXPECT_EQ(card.headers.at("accept-language"), "ru-RU,ru;q=0.9,en;q=0.8");
  EXPECT_EQ(card.headers.at("accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(card.headers.at("user-agent"), fetch::kUserAgent);
  // The fixed length makes an accidental edit of the constant visible, which the comparison above
  // cannot do because both of its sides use it.
  EXPECT_EQ(fetch::kUserAgent.size(), 111u);
}

TEST_F(Fetch, BodyCharsetFromHeaderElseMarkup) {
  // The content type names no charset here, so the encoding has to come from the page's own
  // markup.
  serve_cards({html(read_fixture("card_koi8r.html"))});
  auto outcome = fetch::fetch_card(card_url());
  ASSERT_TRUE(std::holds_alternative<fetch::Html>(outcome));
  EXPECT_NE(std::get<fetch::Html>(outcome).text.find("Ленинский районный суд"), std::string::npos);

  // A label followed by another parameter still names its encoding.
  const std::string utf8 = read_fixture("federal_classic.html");
  serve_cards({html(utf8, "text/html; charset=utf-8; x=y")});
  outcome = fetch::fetch_card(card_url());
  ASSERT_TRUE(std::holds_alternative<fetch::Html>(outcome));
  EXPECT_EQ(std::get<fetch::Html>(outcome).text, utf8);
}

TEST_F(Fetch, OutcomesOfTheSitesPages) {
  struct Case {
    std::string fixture;
    fetch::FetchOutcome outcome;
    // Outages are tried a second time, while a check page or an empty search result is accepted as
    // the answer at once.
    std::size_t card_requests;
  };
  const std::vector<Case> cases = {
      {"captcha_cp1251.html", fetch::Blocked{}, 1},
      {"check_cp1251.html", fetch::Blocked{}, 1},
      {"nothing_cp1251.html", fetch::NotFound{}, 1},
      {"outage_cp1251.html", fetch::Unavailable{}, 2},
      {"federal_unavailable_cp1251.html", fetch::Unavailable{}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Each row has its own server, so the counts below start from zero. It is declared inside the
    // loop body, so the row its handler refers to outlives it.
    HttpServer server;
    server.set_handler([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      return is_prime(r) ? html("form") : html(read_fixture(c.fixture));
    });
    EXPECT_EQ(fetch::fetch_card(server.origin() + "/modules.php?name=sud_delo&name_op=case"), c.outcome);
    std::size_t cards = 0, primes = 0;
    // The conditional picks one of the two counters itself, and the increment applies to that one.
    for (const auto& r : server.requests()) (is_prime(r) ? primes : cards)++;
    EXPECT_EQ(cards, c.card_requests);
    EXPECT_EQ(primes, c.card_requests);  // every attempt primes again
  }
}

TEST_F(Fetch, OutageTwiceWaitsTheRetryPause) {
  fetch::set_limits(saved_);  // the real pauses: 0.4 s after each priming, 1.2 s between attempts
  serve_cards({html(read_fixture("outage_cp1251.html"))});
  // The steady clock does not jump when the system time is set, so the measured span can be
  // trusted as a duration.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch::fetch_card(card_url()), fetch::FetchOutcome(fetch::Unavailable{}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(card_requests(), 2u);
  // Two primings and one gap between attempts make 0.4 + 1.2 + 0.4 = 2.0 s, the least the call can
  // take. The upper bound leaves as much again for the requests and a busy machine.
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 4000ms);
}

TEST_F(Fetch, OutageThenCardIsTheCard) {
  // The first attempt gets the outage page and the second the card, so the outcome of the last
  // attempt is the one returned.
  serve_cards({html(read_fixture("outage_cp1251.html")), html(read_fixture("federal_classic_cp1251.html"))});
  EXPECT_TRUE(std::holds_alternative<fetch::Html>(fetch::fetch_card(card_url())));
  EXPECT_EQ(card_requests(), 2u);
}

TEST_F(Fetch, ErrorStatusesAreNotRetried) {
  for (int status : {404, 503}) {
    HttpServer server;
    server.set_handler([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (is_prime(r)) return HttpResponse{500, "text/plain", "prime failed", {}};  // never reported
      // The body carries the outage notice on purpose: if it were classified, the result would be
      // Unavailable and a second attempt would follow. The status has to decide first.
      return HttpResponse{status, "text/html", "временно недоступна", {}};
    });
    EXPECT_EQ(fetch::fetch_card(server.origin() + "/modules.php?name_op=case"),
              fetch::FetchOutcome(fetch::Error{"HTTP " + std::to_string(status)}));
    // One priming and one card request; a retry would have made it four.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(Fetch, TransportFailuresNameNoAddress) {
  auto quick = fetch::limits();
  // Well below the 1500 ms the server waits, so the client gives up first.
  quick.request_timeout = 300ms;
  fetch::set_limits(quick);
  HttpResponse slow = html(read_fixture("federal_classic_cp1251.html"));
  slow.delay = 1500ms;
  serve_cards({slow});
  auto outcome = fetch::fetch_card(card_url());
  ASSERT_TRUE(std::holds_alternative<fetch::Error>(outcome));
  const std::string timed_out = std::get<fetch::Error>(outcome).message;
  EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;
  // Messages may be shown or stored, so no part of the address may be left in them.
  EXPECT_EQ(timed_out.find("://"), std::string::npos);
  // A timeout is final for a card: it does not lead to a second attempt.
  EXPECT_EQ(card_requests(), 1u);

  std::string refused_url;
  {
    // The server lives only in this block. Once it is gone nothing listens on its port, so the
    // address is well formed but the connection fails.
    HttpServer gone;
    refused_url = gone.origin() + "/modules.php?name_op=case";
  }
  outcome = fetch::fetch_card(refused_url);
  ASSERT_TRUE(std::holds_alternative<fetch::Error>(outcome));
  EXPECT_FALSE(std::get<fetch::Error>(outcome).message.empty());
  EXPECT_EQ(std::get<fetch::Error>(outcome).message.find("://"), std::string::npos);

  EXPECT_TRUE(std::holds_alternative<fetch::Error>(fetch::fetch_card("https://a.sudrf.ru\\@127.0.0.1/")));
}

TEST_F(Fetch, RedirectsStayOnHttpAndAreLimited) {
  server_.on("/moved", html(read_fixture("federal_classic_cp1251.html")));
  // The Location is relative, so following it also shows that it is resolved against the current
  // address.
  HttpResponse to_moved{302, "text/html", "", {{"Location", "/moved"}}};
  HttpResponse to_file{302, "text/html", "", {{"Location", "file:///etc/passwd"}}};
  HttpResponse loop{302, "text/html", "", {{"Location", "/loop"}}};
  server_.on("/to-moved", to_moved);
  server_.on("/to-file", to_file);
  server_.on("/loop", loop);

  EXPECT_TRUE(std::holds_alternative<fetch::Html>(fetch::fetch_card(server_.origin() + "/to-moved")));
  EXPECT_TRUE(std::holds_alternative<fetch::Error>(fetch::fetch_card(server_.origin() + "/to-file")));
  // The earlier fetches are already in the list, so the loop is measured as a difference.
  const auto before = server_.requests().size();
  EXPECT_TRUE(std::holds_alternative<fetch::Error>(fetch::fetch_card(server_.origin() + "/loop")));
  // The priming request (to the fallback) and the card's first request with ten redirects.
  EXPECT_EQ(server_.requests().size() - before, 12u);
}

TEST(Redirects, OnlyToTheLinksKindOfCourtSiteAndNeverDownToHttp) {
  namespace site = dumvel::sync::site;
  // The link is what was asked for, and from and to are the two ends of one hop. They are separate
  // because the site check looks at the link and the scheme check at the hop. No refusal means the
  // hop may be followed.
  struct Case {
    std::string link, from, to;
    std::optional<std::string> refusal;
  };
  const std::string other(fetch::kRedirectToOtherSite);
  const std::string down(fetch::kRedirectToPlainHttp);
  // The host is judged by its ending, so sudrf.ru.example.org is another site. A magistrate host
  // is refused from a federal link although both are court sites. A host of no known kind may only
  // lead to itself, but the port is free to change.
  const std::vector<Case> cases = {
      {"http://a.sudrf.ru/c", "http://a.sudrf.ru/c", "http://b.sudrf.ru/d", std::nullopt},
      {"http://a.sudrf.ru/c", "http://a.sudrf.ru/c", "https://a.sudrf.ru/c", std::nullopt},
      {"http://a.sudrf.ru/c", "http://a.sudrf.ru/c", "http://sud.vsrf.ru/c", std::nullopt},  // also federal
      {"https://a.sudrf.ru/c", "https://a.sudrf.ru/c", "http://a.sudrf.ru/c", down},
      {"http://a.sudrf.ru/c", "https://a.sudrf.ru/c", "http://a.sudrf.ru/c", down},  // once on https
      {"http://a.sudrf.ru/c", "http://a.sudrf.ru/c", "http://u5.msudrf.ru/c", other + "u5.msudrf.ru"},
      {"http://a.sudrf.ru/c", "http://a.sudrf.ru/c", "http://sudrf.ru.example.org/", other + "sudrf.ru.example.org"},
      {"http://a.sudrf.ru/c", "http://a.sudrf.ru/c", "http://127.0.0.1:8080/", other + "127.0.0.1"},
      {"https://kad.arbitr.ru/Card/1", "https://kad.arbitr.ru/Card/1", "https://www.arbitr.ru/", other + "www.arbitr.ru"},
      {"http://127.0.0.1:1/c", "http://127.0.0.1:1/c", "http://127.0.0.1:2/d", std::nullopt},  // no kind: its own host
      {"http://127.0.0.1:1/c", "http://127.0.0.1:1/c", "http://localhost:1/d", other + "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " | " + c.from + " -> " + c.to);
    auto link = site::Link::parse(c.link), from = site::Link::parse(c.from), to = site::Link::parse(c.to);
    ASSERT_TRUE(link && from && to);
    EXPECT_EQ(fetch::redirect_refusal(*link, *from, *to), c.refusal);
  }
}

TEST_F(Fetch, BodyOverTheCapFails) {
  auto small = fetch::limits();
  small.max_body = 1000;
  fetch::set_limits(small);
  // Five times the cap, so the body cannot fit. The outcome is an Error that states the limit, not
  // a shortened page.
  serve_cards({html(std::string(5000, 'x'))});
  EXPECT_EQ(fetch::fetch_card(card_url()),
            fetch::FetchOutcome(fetch::Error{"the page is larger than 1000 bytes"}));
}

TEST_F(Fetch, PlainPageWithOneRetry) {
  int calls = 0;
  server_.set_handler([&](const HttpRequest&) -> std::optional<HttpResponse> {
    // The first call fails and later ones succeed. Unlike fetch_card, fetch_html makes a second
    // attempt after an error status.
    return ++calls == 1 ? HttpResponse{500, "text/plain", "", {}} : html(read_fixture("results_cp1251.html"));
  });
  auto page = fetch::fetch_html(server_.origin() + "/modules.php?name=sud_delo&name_op=r");
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("ИСТЕЦ: Иванов И.И."), std::string::npos);
  const auto requests = server_.requests();
  // Two attempts and nothing more: a plain page is not primed.
  ASSERT_EQ(requests.size(), 2u);
  // The language list is shorter than the one sent with a card, so the two header sets must not be
  // merged.
  EXPECT_EQ(requests[1].headers.at("accept-language"), "ru-RU,ru;q=0.9");
  EXPECT_EQ(requests[1].headers.count("referer"), 0u);
  EXPECT_EQ(requests[1].headers.at("user-agent"), fetch::kUserAgent);

  server_.set_handler([](const HttpRequest&) -> std::optional<HttpResponse> {
    return HttpResponse{502, "text/plain", "", {}};
  });
  // When both attempts fail the status comes back as the error text.
  EXPECT_EQ(fetch::fetch_html(server_.origin() + "/x"), std::unexpected(std::string("HTTP 502")));
  // The list still holds the two requests from above, and the two failed attempts bring it to
  // four.
  EXPECT_EQ(server_.requests().size(), 4u);
}

}  // namespace
