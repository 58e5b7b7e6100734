#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/html.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::html {
namespace {

using test::page;

std::vector<std::string> texts(const std::vector<Element>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) out.push_back(e.text());
  return out;
}

TEST(Html, ImpliedTbodyAndChildCombinator) {
  auto doc = Document::parse(page("<table id=t><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"));
  EXPECT_EQ(doc.select("table#t > tbody > tr").size(), 2u);
  EXPECT_EQ(texts(doc.select("#t td")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Html, NestedMatchesComeOnceInDocumentOrder) {
  auto doc = Document::parse(page(
      "<table class=o><tr><td>1<table class=i><tr><td>2</td></tr></table></td><td>3</td></tr></table>"
      "<div id=x><div id=x><span>inner</span></div><span>outer</span></div>"));
  EXPECT_EQ(texts(doc.select("tbody td")), (std::vector<std::string>{"12", "2", "3"}));
  EXPECT_EQ(texts(doc.select("#x span")), (std::vector<std::string>{"inner", "outer"}));
}

TEST(Html, SelectBelowAnElementExcludesItAndItsSiblings) {
  auto doc = Document::parse(page("<div class=r><div class=r><b>in</b></div></div><div class=r><b>next</b></div>"));
  auto rows = doc.select(".r");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(texts(rows[0].select(".r")), (std::vector<std::string>{"in"}));
  EXPECT_EQ(texts(rows[0].select("b")), (std::vector<std::string>{"in"}));
  EXPECT_FALSE(rows[1].select_first(".r"));
  ASSERT_TRUE(rows[2].select_first("b"));
  EXPECT_EQ(rows[2].select_first("b")->text(), "next");
}

TEST(Html, TextConcatenatesWithoutSeparatorsAndDecodesReferences) {
  auto doc = Document::parse(page("<p id=p>Иванов<br>Пётр <!-- note -->&amp;&nbsp;<i>сын</i></p>"));
  auto p = doc.select_first("#p");
  ASSERT_TRUE(p);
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
  EXPECT_TRUE(a->has_class("plaintiffs"));
  EXPECT_TRUE(a->has_class("FIRST"));
  EXPECT_FALSE(a->has_class("plaintiff"));
  // Selectors themselves match classes case-sensitively in standards mode.
  EXPECT_FALSE(doc.select_first(".plaintiffs"));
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

TEST(Html, MetaCharsetDoesNotRedecodeTheText) {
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
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  auto doc = Document::parse(page(deep + "x"));
  EXPECT_EQ(doc.select("div").size(), 2000u);
}

}  // namespace
}  // namespace dumvel::sync::html
