/*
 * Parses short strings of HTML and compares the text, attributes or elements that selectors bring
 * back. Markup without a doctype is read in quirks mode and markup wrapped by page() in standards
 * mode, so two of the tests run one body both ways. Selector tests hold a selector against an
 * equivalent one written differently, and both must agree. The later tests cover broken input and
 * the limits on nesting and attributes, with depth_of measuring the finished tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/child.hpp"
#include "sync/html.hpp"
#include "sync/html_bound.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::html {
namespace {

using test::page;

// The strings follow the order of the elements, so comparing the result with a literal checks
// order, count and duplicates as well as text.
std::vector<std::string> texts(const std::vector<Element>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e.text());
  return out;
}

TEST(Html, ImpliedTbodyAndChildCombinator) {
  // The source has no tbody. The HTML parser inserts one around the rows, which is why the child
  // steps in the selector have to name it.
  auto doc = Document::parse(page("<table id=t><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"));
  EXPECT_EQ(doc.select("table#t > tbody > tr").size(), 2u);
  EXPECT_EQ(texts(doc.select("#t td")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Html, NestedMatchesComeOnceInDocumentOrder) {
  auto doc = Document::parse(page(
      "<table class=o><tr><td>1<table class=i><tr><td>2</td></tr></table></td><td>3</td></tr></table>"
      "<div id=x><div id=x><span>inner</span></div><span>outer</span></div>"));
  // The outer cell's text takes in the nested table, hence "12", and the nested cell then appears
  // by itself as "2". That cell lies below two tbody elements but is listed once.
  EXPECT_EQ(texts(doc.select("tbody td")), (std::vector<std::string>{"12", "2", "3"}));
  EXPECT_EQ(texts(doc.select("#x span")), (std::vector<std::string>{"inner", "outer"}));
}

TEST(Html, SelectBelowAnElementExcludesItAndItsSiblings) {
  auto doc = Document::parse(page("<div class=r><div class=r><b>in</b></div></div><div class=r><b>next</b></div>"));
  auto rows = doc.select(".r");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(texts(rows[0].select(".r")), (std::vector<std::string>{"in"}));
  EXPECT_EQ(texts(rows[0].select("b")), (std::vector<std::string>{"in"}));
  // rows[1] has class r itself but nothing of that class below it: an element is not a candidate
  // for its own select.
  EXPECT_FALSE(rows[1].select_first(".r"));
  ASSERT_TRUE(rows[2].select_first("b"));
  EXPECT_EQ(rows[2].select_first("b")->text(), "next");
}

TEST(Html, TextConcatenatesWithoutSeparatorsAndDecodesReferences) {
  auto doc = Document::parse(page("<p id=p>Иванов<br>Пётр <!-- note -->&amp;&nbsp;<i>сын</i></p>"));
  auto p = doc.select_first("#p");
  ASSERT_TRUE(p);
  // The br and the comment add nothing, so the names run together, while the space before the
  // comment stays. The nbsp reference becomes U+00A0 and is not folded into a plain space.
  EXPECT_EQ(p->text(), "ИвановПётр &\u00A0сын");
}

TEST(Html, AttributesAndClasses) {
  auto doc = Document::parse(page(R"(<a id=a href="/x?a=1&amp;b=2" data-empty class=" Plaintiffs  first">x</a>)"));
  auto a = doc.select_first("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name(), "a");
  EXPECT_EQ(a->attr("href"), "/x?a=1&b=2");
  EXPECT_EQ(a->attr("data-empty"), "");
  EXPECT_EQ(a->attr("title"), std::nullopt);
  // has_class ignores case but compares whole names, so "plaintiff" does not match "Plaintiffs".
  // The extra spaces in the attribute only separate names.
  EXPECT_TRUE(a->has_class("plaintiffs"));
  EXPECT_TRUE(a->has_class("FIRST"));
  EXPECT_FALSE(a->has_class("plaintiff"));
  // Selectors themselves match classes case-sensitively in standards mode.
  EXPECT_FALSE(doc.select_first(".plaintiffs"));
}

// Selectors whose first element needs an id or class are answered from the document's names
// when it has none; quirks mode still matches them without regard to case.
TEST(Html, IdAndClassSelectorsMatchAsTheFinderDoes) {
  auto quirks = Document::parse("<div class=Outer id=Main><p class=x>a</p></div><p class=x>b</p>");
  EXPECT_EQ(texts(quirks.select(".outer p")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts(quirks.select("#main > p.X")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts(quirks.select("div.outer.missing p")), (std::vector<std::string>{}));
  auto doc = Document::parse(page("<div class=Outer id=Main><p class=x>a</p></div><p class=x>b</p>"));
  EXPECT_EQ(texts(doc.select("#Main p")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts(doc.select("p.x")), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(doc.select_first("#none p"));
  EXPECT_FALSE(doc.select_first(".outer"));
  EXPECT_EQ(texts(doc.root().select("p")), (std::vector<std::string>{"a", "b"}));
}

// Selectors of one element's own tests are matched by our walk; with a descendant step in
// front they go through the finder. Both must find the same elements, in quirks mode (case
// does not count) and in standards mode (it does).
TEST(Html, OwnTestSelectorsFindWhatTheFinderFinds) {
  // Class names here are split by a tab, a newline and repeated spaces, one id and one class are
  // empty, and "a-b" and "aa" stand near "a" to catch matching on part of a name.
  const std::string body =
      "<div class=\"a b\" id=m>1<span class=\"A\tb\nc\" id=M>2</span></div><p class=' a  ' id=''>3</p>"
      "<div class=\"a-b _x\" id=n><p class=\"\">4</p><p class=\"b a\">5</p></div>"
      "<table id=t><tr><td class=a>6</td></tr></table><span class=aa id=mm>7</span>";
  const std::vector<std::string> selectors = {".a",     ".A",    ".a.b",   ".b.a",       "#m",      "#M",
                                              "div#m",  "p#m",   "div.a",  "span.a.b#M", "#m.a",    ".a-b",
                                              "._x",    "#t",    "td.a",   "table#t",    ".missing", "p",
                                              "div.a.b.c", "#mm", "span.aa"};
  for (const auto& doc : {Document::parse(body), Document::parse(page(body))}) {
    for (const auto& css : selectors) {
      EXPECT_EQ(doc.select(css), doc.select("html " + css)) << css;
      const auto first = doc.select_first(css);
      const auto all = doc.select("html " + css);
      EXPECT_EQ(first, all.empty() ? std::nullopt : std::optional<Element>(all.front())) << css;
    }
  }
  // Without a doctype .A also takes class a: the first div ("12"), its span, two paragraphs and
  // the cell. In standards mode only the span, whose class is spelled A, is left.
  EXPECT_EQ(texts(Document::parse(body).select(".A")), (std::vector<std::string>{"12", "2", "3", "5", "6"}));
  EXPECT_EQ(texts(Document::parse(page(body)).select(".A")), (std::vector<std::string>{"2"}));
}

// Descendant steps of own tests are matched by our walk too: against the finder (a no-op
// ":not" keeps a selector there), from the document and from inside it, where the scope
// itself counts as an ancestor and what is above it does not.
TEST(Html, OwnDescendantSelectorsFindWhatTheFinderFinds) {
  const std::string body =
      "<div class=x id=p><table id=t1><tr><td>1</td></tr></table><div class=X id=q><table id=t2>"
      "<tr><td class=c>2<div class=x><p>3<span>4</span></p></div></td></tr></table></div></div>"
      "<table id=t3><tr><td>5</td></tr></table><div id=w><div class=case-num>6</div></div>";
  // The second selector of each pair adds :not(.none), which excludes nothing because no element
  // in the body has class none, so both must give equal results.
  const std::vector<std::pair<std::string, std::string>> selectors = {
      {"div.x table", "div.x:not(.none) table"},     {"div.x div.x", "div.x:not(.none) div.x"},
      {"div table", "div:not(.none) table"},         {"#p table td", "#p:not(.none) table td"},
      {"tbody tr", "tbody:not(.none) tr"},           {"div.x td.c div p", "div.x:not(.none) td.c div p"},
      {"#w div.case-num", "#w:not(.none) div.case-num"}, {"#q table", "#q:not(.none) table"},
      {"table div.x span", "table:not(.none) div.x span"}, {"#none td", "#none:not(.none) td"},
      {"p td", "p:not(.none) td"},                   {"td div", "td:not(.none) div"}};
  for (const auto& doc : {Document::parse(body), Document::parse(page(body))}) {
    std::vector<Element> scopes = {doc.root()};
    for (const auto& e : doc.select("div")) scopes.push_back(e);
    for (const auto& e : doc.select("td")) scopes.push_back(e);
    for (const auto& scope : scopes) {
      for (const auto& [css, finder] : selectors) {
        const auto all = scope.select(finder);
        EXPECT_EQ(scope.select(css), all) << css;
        EXPECT_EQ(scope.select_first(css), all.empty() ? std::nullopt : std::optional<Element>(all.front())) << css;
      }
    }
  }
  const auto doc = Document::parse(page(body));
  // Cell 1 has no div.x above it except #p, the scope, so it is found only because the scope
  // counts as an ancestor. Seen from #q, #p is out of reach and nothing matches.
  EXPECT_EQ(texts(doc.select_first("#p")->select("div.x td")), (std::vector<std::string>{"1", "234"}));
  EXPECT_EQ(texts(doc.select_first("#q")->select("#p td")), (std::vector<std::string>{}));
}

TEST(Html, ChildrenTellTextFromElementsAndSkipComments) {
  auto doc = Document::parse(page("<div id=d>one<p>two</p><!--c-->three<span>four</span></div>"));
  auto kids = doc.select_first("#d")->children();
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(std::get<std::string>(kids[0]), "one");
  EXPECT_EQ(std::get<Element>(kids[1]).name(), "p");
  EXPECT_EQ(std::get<std::string>(kids[2]), "three");
  EXPECT_EQ(std::get<Element>(kids[3]).text(), "four");
}

// The allocation-free walk over element children sees exactly the elements children() lists,
// and append_text adds what text() answers after what the buffer held.
TEST(Html, ElementChildWalkAndAppendedTextAgreeWithChildrenAndText) {
  for (const char* body : {"<div id=d>one<p>two</p><!--c-->three<span>fo<b>u</b>r</span><!--e--></div>",
                           "<div id=d><!--only a comment-->text</div>", "<div id=d></div>",
                           "<table id=d><tr><th>a</th> <td>b<br>c</td>\n<td></td></tr></table>"}) {
    SCOPED_TRACE(body);
    auto doc = Document::parse(page(body));
    std::vector<Element> listed;
    // Each round steps down to the first element child, so the two walks are compared at every
    // level of that chain, ending at an element without element children, where both lists must be
    // empty.
    for (auto e = doc.select_first("#d"); e; e = e->first_element_child()) {
      listed.clear();
      for (const auto& kid : e->children())
        if (const auto* k = std::get_if<Element>(&kid)) listed.push_back(*k);
      std::vector<Element> walked;
      for (auto k = e->first_element_child(); k; k = k->next_element_sibling()) walked.push_back(*k);
      EXPECT_EQ(walked, listed);
      std::string appended = "kept";
      e->append_text(appended);
      EXPECT_EQ(appended, "kept" + e->text());
    }
  }
}

TEST(Html, MetaCharsetDoesNotRedecodeTheText) {
  // The text given to parse is taken as UTF-8 even where a meta tag names another charset, so any
  // conversion has to happen before parsing.
  auto doc = Document::parse(page("<p>Суд</p>", "<meta charset=\"windows-1251\">"));
  EXPECT_EQ(doc.select_first("p")->text(), "Суд");
}

TEST(Html, DocumentOutlivesMoves) {
  auto doc = Document::parse(page("<p>x</p>"));
  auto p = doc.select_first("p");
  Document moved = std::move(doc);
  EXPECT_EQ(p->text(), "x");
  EXPECT_EQ(moved.select("p").size(), 1u);
}

TEST(Html, OddInputParsesWithoutCrashing) {
  // The second string states its length, ten bytes, because building it from the literal alone
  // would stop at the first NUL and test an empty string. Others break off inside a cell or an
  // attribute, close what was never opened, or hold invalid UTF-8.
  const std::vector<std::string> inputs = {
      "",
      std::string("\0\0<p>\0</p>", 10),
      "<table><tr><td><table><tr><td>",
      "<div class=\"",
      "<<<>>></td></tr></table></body></html>",
      "\xff\xfe<p>\xc3</p>\xe2\x82",
      std::string(5000, '<') + std::string(5000, 'd'),
      "<ul id=tabs><li>" + std::string(3000, 'x'),
  };
  for (const auto& in : inputs) {
    auto doc = Document::parse(in);
    for (const auto& e : doc.select("td, li, p")) (void)e.text();
    (void)doc.root().text();
  }
}

std::string times(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(part);
  return out;
}

// Levels of elements below the document node, walked without recursion.
std::size_t depth_of(const Document& doc) {
  // An explicit stack stands in for recursion, so a tree that broke the bound, perhaps thousands
  // of levels deep, would be measured and not exhaust the call stack.
  std::size_t deepest = 0;
  std::vector<std::pair<Element, std::size_t>> todo{{doc.root(), 0}};
  while (!todo.empty()) {
    auto [e, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (auto& child : e.children())
      if (auto* kid = std::get_if<Element>(&child)) todo.emplace_back(*kid, depth + 1);
  }
  return deepest;
}

// Shapes that nest without end, each a way the closing rules could be fooled into counting
// too shallow; every one must come out of the parser no deeper than the bound, and quickly.
TEST(Html, NestingPastTheBoundIsFlattenedWhateverTheShape) {
  constexpr std::size_t n = 20000;
  // Several shapes rest on HTML parsing rules. A slash does not close a div, a section stops a new
  // li from closing the one before, and an end tag inside a cell cannot close a div outside it. In
  // the script shape the first script end tag only ends the inner, escaped script, so the div end
  // tags after it are script text and the divs stay open.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"divisions", times("<div>", n)},
      {"self-closed divisions", times("<div/>", n)},
      {"list items inside sections", "<ul>" + times("<li><section>", n)},
      {"formatting", times("<b>", n)},
      {"formatting with attributes", times("<b class=x>", n / 2) + times("<p>t</p>", n / 2)},
      {"tables in cells", times("<table><tr><td>", n)},
      {"end tags a cell keeps out", "<div><table><tr><td>" + times("<ul><li></div>", n)},
      {"end tags inside a script", times("<div><script><!--<script></script></div></div></script>", n)},
      {"comment closed with --!>", "<!-- a --!>" + times("<span>", n) + "-->"},
      {"CDATA outside svg", "<svg><p>" + times("<![CDATA[<div>]]>", n)},
      {"svg content", "<svg>" + times("<g>", n)},
      {"nested lists", times("<ul><li>", n)},
  };
  // CPU time, not the clock: a loaded machine stretches the one, only more work the other.
  const auto cpu = [] { return test_support::cpu_time(::getpid()).value(); };
  for (const auto& [name, body] : shapes) {
    const auto start = cpu();
    auto doc = Document::parse(page(body + "<i id=end>end</i>"));
    const auto spent = cpu() - start;
    EXPECT_LE(depth_of(doc), kMaxNesting + 2) << name;
    EXPECT_LT(spent.count(), 3000) << name;
  }
}

TEST(Html, AFlattenedPageKeepsItsTextAndWhatFollows) {
  auto doc = Document::parse(page("<div id=top>" + times("<div>", 1000) + "глубоко" + times("</div>", 1000) +
                                  "</div><p id=after>после</p>"));
  ASSERT_TRUE(doc.select_first("#top"));
  // The text below the limit survives, and it is the whole text of #top: the closing tags still
  // pair up, so the paragraph after them is not drawn into it.
  EXPECT_EQ(doc.select_first("#top")->text(), "глубоко");
  ASSERT_TRUE(doc.select_first("#after"));
  EXPECT_EQ(doc.select_first("#after")->text(), "после");
  // The input has 1001 divs. Fewer than kMaxNesting may come out, so surplus ones have to be
  // dropped and not kept as siblings.
  EXPECT_LT(doc.select("div").size(), kMaxNesting);
}

TEST(Html, AttributesPastTheBoundAreLeftOut) {
  std::string many;
  // The id stands before the numbered attributes and the href after three times the bound, so the
  // first is kept and the last is cut, while the element's text and what follows it stay intact.
  for (std::size_t i = 0; i < 3 * kMaxAttributes; ++i) many += " a" + std::to_string(i) + "=\"v\"";
  auto doc = Document::parse(page("<a id=first" + many + " href=/late>x</a><p id=next>y</p>"));
  ASSERT_TRUE(doc.select_first("#first"));
  EXPECT_EQ(doc.select_first("#first")->attr("href"), std::nullopt);
  EXPECT_EQ(doc.select_first("#first")->text(), "x");
  EXPECT_EQ(doc.select_first("#next")->text(), "y");
}

TEST(Html, PagesWithinTheBoundsAreParsedAsWritten) {
  for (const char* name : {"federal_classic.html", "federal_compact.html", "federal_tabbed.html", "mos_gorsud_card.html",
                           "kad_arbitr_card.html"})
    EXPECT_EQ(bounded_markup(test::read_fixture(name)), std::nullopt) << name;
  // Thousands of siblings, many with end tags left out: the open font ends with its cell, the p
  // ends at the ul, and an li ends at the next li. A depth count that missed these closings would
  // climb with each repeat and pass the bound.
  const std::string shallow = times("<table><tr><td><font>x</td></tr></table>", 3000) +
                              times("<p>x<ul><li>a<li>b</ul>", 3000) + times("<div>x</div>", 3000);
  EXPECT_EQ(bounded_markup(page(shallow)), std::nullopt);
}

}  // namespace
}  // namespace dumvel::sync::html
