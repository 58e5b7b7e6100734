/*
 * Checks how parse_card turns an arbitration case page into a ParsedCard. Fixture pages test the
 * card as a whole, while small inline pages single out one rule at a time, such as word dates, the
 * case number's level, hearings, the judges column and acts. Dates come out as year-month-day, and
 * a value that cannot be read is left empty. Some fields depend on the first-instance block being
 * present.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/kad_arbitr.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::kad_arbitr {
namespace {

using card::CardAct;
using card::CardEvent;
using card::CardHearing;
using card::CardInstance;
using card::CardParty;
using card::ParsedCard;
using test::page;
using test::read_fixture;

TEST(KadArbitrCard, CardPage) {
  ParsedCard want;
  want.number = "А40-12345/2024";
  // The uid keeps its surrounding spaces; they are not trimmed.
  want.uid = " 5a1b2c3d-0000-4000-8000-123456789abc ";
  want.courtName = "АС города Москвы";
  want.courtCode = "MSK";
  want.judge = "Судьин С.С., Второй В.В.";
  want.filedOn = "2024-03-05";
  want.category = "О взыскании задолженности";
  want.result = "Иск удовлетворить полностью";
  want.events = {
      {"Принять к производству", "2024-04-15", "", "", "",
       "Дата и время судебного заседания 20.05.2024, 11:00, зал 5", "Апелляционная жалоба"},
      {"Исковое заявление", "2024-03-05", "", "", "",
       "Дата и время судебного заседания 20.05.2024, 11:00, зал 7", "Исковое заявление"},
      {"Определение", "2024-03-07", "", "", "",
       "Дата и время судебного заседания: 20.05.2024, 12:00", "Определение"},
      {"Ходатайство", "2024-03-08", "", "", "", "Дата и время судебного заседания 21.05.2024",
       "Ходатайство"},
  };
  // The four events give two hearings. The second repeats 20.05.2024 at 11:00, so the first one's
  // room 5 stands; the third, with a colon after the phrase, adds no hearing at 12:00; the fourth
  // has no time and gets an empty one.
  want.hearings = {
      {"2024-05-20", "11:00", "зал 5", "", "Судебное заседание"},
      {"2024-05-21", "", "", "", "Судебное заседание"},
  };
  want.parties = {
      {"ИСТЕЦ", "ООО \"Альфа\"", "", ""},
      {"ОТВЕТЧИК", "АО \"Бета\"", "", ""},
      {"ИСТЕЦ", "ИП Гамма", "", ""},
      {"ИНОЕ ЛИЦО", "Дельта", "", ""},
  };
  want.acts = {
      {"Решение", "2024-03-05", "/Kad/PdfDocument/abc/A40-12345-2024_20240305.pdf"},
      {"Определение о принятии", "", "https://kad.example/doc/2"},
  };
  // The appeal is listed first, yet the card's court, filing date and result above equal those of
  // the first-instance entry.
  want.instances = {
      {"Апелляционная инстанция", "9AAS", "Девятый арбитражный апелляционный суд", "09АП-1234/2024",
       "2024-04-10", "", ""},
      {"Первая инстанция", "MSK", "АС города Москвы", "А40-12345/2024", "2024-03-05",
       "Иск удовлетворить полностью", "/Document/Pdf/1"},
  };
  EXPECT_EQ(parse_card(read_fixture("kad_arbitr_card.html")), want);
}

TEST(KadArbitrCard, FiledOnFromWords) {
  // A date needs a day of one or two digits, even with an ending as in 5-го, a month in the
  // genitive, in upper or lower case, and a four-digit year with nothing but spaces after it. Thus
  // "5 Марта 2024" gives 2024-03-05, while a trailing "г.", the nominative "март", a year 24 or a
  // day 123 leaves filedOn empty.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"5 Марта 2024", "2024-03-05"},   {"  15  декабря   2023 ", "2023-12-15"},
      {"05 ЯНВАРЯ 2024", "2024-01-05"}, {"5-го мая 2024", "2024-05-05"},
      {"5 марта 2024 г.", ""},          {"5 март 2024", ""},
      {"5 марта 24", ""},               {"123 марта 2024", ""},
      {"марта 2024", ""},               {"й марта 2024", ""},
  };
  for (const auto& c : cases) {
    auto card = parse_card(page("<ul><li class=case-date><a>" + c.text + "</a></li></ul>"));
    EXPECT_EQ(card.filedOn, c.want) << c.text;
  }
}

TEST(KadArbitrCard, NumberNeedsInstanceLevelExactlyOne) {
  // The level is compared as text with "1", not as a number: "01" and values with a space are
  // refused. The quotes in the markup keep those spaces in the attribute.
  for (std::string level : {"2", " 1", "01", "1 "}) {
    auto card = parse_card(page("<span class=js-case-header-case_num data-instance_level='" + level +
                                "'>А40-1/2024</span>"));
    EXPECT_EQ(card.number, "") << level;
  }
}

TEST(KadArbitrCard, NextHearingOnlyWithoutChronologyHearings) {
  std::string header =
      "<div class=b-chrono-item-header data-court=MSK><div class=l-col><strong>Первая инстанция</strong></div>"
      "<div class=b-instanceAdditional>Следующее заседание: 01.06.2024, 10:00, 5045, 5 этаж</div></div>";
  auto card = parse_card(page(header));
  // The text after the colon splits at commas into date, time and room; the floor after 5045 is
  // left out.
  EXPECT_EQ(card.hearings,
            (std::vector<CardHearing>{{"2024-06-01", "10:00", "5045", "", "Судебное заседание"}}));
  EXPECT_EQ(card.instances.size(), 1u);

  std::string item =
      "<div class=b-chrono-item data-date=01.05.2024><span class=additional-info>"
      "Дата и время судебного заседания 02.05.2024, 09:00</span></div>";
  // Now that the chronology has a hearing of its own, the one in the header is not added, though
  // it falls on a different day.
  card = parse_card(page(header + item));
  EXPECT_EQ(card.hearings, (std::vector<CardHearing>{{"2024-05-02", "09:00", "", "", "Судебное заседание"}}));

  // Without a first-instance block no next hearing is looked for.
  card = parse_card(page("<div class=b-chrono-item-header><div class=l-col><strong>Апелляционная инстанция</strong>"
                         "</div><div class=b-instanceAdditional>Следующее заседание: 01.06.2024</div></div>"));
  EXPECT_TRUE(card.hearings.empty());
  EXPECT_EQ(card.courtName, "");
  EXPECT_EQ(card.judge, "");
}

TEST(KadArbitrCard, SameDateDifferentTimesGiveTwoHearings) {
  std::string items;
  for (std::string time : {"10:00, зал 1", "11:00, зал 2", "10:00, зал 3"})
    items += "<div class=b-chrono-item data-date=01.05.2024><span class=additional-info>"
             "Дата и время судебного заседания 02.05.2024, " + time + "</span></div>";
  auto card = parse_card(page(items));
  // Date and time together identify a hearing. The third item repeats 10:00, so it is dropped with
  // its room 3, and the first item's room 1 stays.
  EXPECT_EQ(card.hearings, (std::vector<CardHearing>{{"2024-05-02", "10:00", "зал 1", "", "Судебное заседание"},
                                                     {"2024-05-02", "11:00", "зал 2", "", "Судебное заседание"}}));
}

TEST(KadArbitrCard, JudgesColumnOfTheFirstInstanceCourt) {
  // The heading row names the courts, and a court's position there picks the cell of the body row.
  // Суд Б is second but the body has one cell, so the answer is empty and not А1, which belongs to
  // Суд А.
  std::string judges =
      "<div id=gr_case_judges><table><thead><tr><td><a>Суд А</a></td><td><a>Суд Б</a></td></tr></thead>"
      "<tbody><tr><td><ul><li>А1</li></ul></td></tr></tbody></table></div>";
  std::string header =
      "<div class=b-chrono-item-header><div class=l-col><strong>Первая инстанция</strong></div>"
      "<span class=instantion-name>Суд Б</span></div>";
  // The column exists in the heading but the body row is too short.
  EXPECT_EQ(parse_card(page(judges + header)).judge, "");
  EXPECT_EQ(judges_for_court(html::Document::parse(page(judges)), "Суд А"), "А1");
  // The court name must match exactly, letter case included.
  EXPECT_EQ(judges_for_court(html::Document::parse(page(judges)), "суд а"), "");
}

// Saved from a browser, the acts tab holds only its loader: the acts are the chronology's
// document links, with their item's date and kind. A tab that lists acts keeps them alone.
TEST(KadArbitrCard, SavedPageTakesItsActsFromTheChronology) {
  const auto card = parse_card(read_fixture("kad_arbitr_saved.html"));
  EXPECT_EQ(card.number, "А40-54321/2025");
  EXPECT_EQ(card.acts,
            (std::vector<CardAct>{
                {"Определение", "2025-02-10",
                 "https://kad.arbitr.ru/Kad/PdfDocument/0f1e2d3c-0000-4000-8000-abcdefabcdef/"
                 "11aa22bb-0000-4000-8000-000000000001/A40-54321-2025_20250210_Opredelenie.pdf"},
                {"Исковое заявление", "2025-02-03",
                 "/Kad/PdfDocument/0f1e2d3c-0000-4000-8000-abcdefabcdef/11aa22bb-0000-4000-8000-000000000002/"
                 "A40-54321-2025_20250203_Iskovoe_zayavlenie.PDF"},
            }));
  EXPECT_EQ(card.events.size(), 3u);

  // Without a kind the link's text names the act; an item without a usable date gives an undated act.
  const std::string link =
      "<h2 class=b-case-result><a class=js-case-result-text--doc_link href=/Kad/PdfDocument/a/b.pdf>О возврате</a></h2>";
  // The one-digit day in 1.02.2025 is what makes this date unusable; the act is kept all the same.
  EXPECT_EQ(parse_card(page("<div class=b-chrono-item data-date=1.02.2025>" + link + "</div>")).acts,
            (std::vector<CardAct>{{"О возврате", "", "/Kad/PdfDocument/a/b.pdf"}}));
  // Links outside an item's result heading, or of another class, are not acts.
  EXPECT_TRUE(parse_card(page("<div class=b-chrono-item data-date=01.02.2025><h2 class=b-case-result>"
                              "<a class=other href=/Kad/PdfDocument/a/b.pdf>x</a></h2>"
                              "<a class=js-case-result-text--doc_link href=/Kad/PdfDocument/a/c.pdf>y</a></div>"))
                  .acts.empty());
  EXPECT_EQ(parse_card(read_fixture("kad_arbitr_card.html")).acts.size(), 2u);
  auto with_tab = read_fixture("kad_arbitr_saved.html");
  // The act goes in just before the loader, so the tab now lists one and the chronology's links
  // are ignored. If the fixture lost that div, find would return npos and replace would throw,
  // failing the test here.
  with_tab.replace(with_tab.find("<div class=\"b-case-acts-loader"), 0,
                   "<div class=b-act><h4><a href=/Kad/PdfDocument/x/y.pdf>Решение</a></h4></div>");
  EXPECT_EQ(parse_card(with_tab).acts, (std::vector<CardAct>{{"Решение", "", "/Kad/PdfDocument/x/y.pdf"}}));
}

TEST(KadArbitrCard, WrongKindOfPageIsEmpty) {
  // A page of another kind and an empty string both give a default card, with no exception and no
  // partly filled fields.
  EXPECT_EQ(parse_card(read_fixture("federal_classic.html")), ParsedCard{});
  EXPECT_EQ(parse_card(""), ParsedCard{});
}

}  // namespace
}  // namespace dumvel::sync::kad_arbitr
