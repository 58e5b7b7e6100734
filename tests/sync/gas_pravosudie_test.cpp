/*
 * Turns court case pages into ParsedCard values and compares them with cards written out by hand.
 * Saved pages come from read_fixture, pass through decode_saved_page first when they are in
 * windows-1251, and then go to parse_card; small pages are put together from tablcont and page.
 * Three layouts are covered, classic, compact and tabbed, and many tests fix which one wins when a
 * page holds parts of several. A few tests call the smaller steps directly, such as parse_deal,
 * parse_parties and hearings_from_events. No state passes between tests.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sync/fetch.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/page_fixture.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::gas_pravosudie {
namespace {

using card::CardAct;
using card::CardEvent;
using card::CardHearing;
using card::CardInstance;
using card::CardParty;
using card::ParsedCard;
using test::page;
using test::read_fixture;

// Builds one section of the classic layout: the title in a header cell of the first row, then the
// given rows. Title and rows go in as raw markup. A page may hold several such tables with the
// same id, as the callers do by joining the results.
std::string tablcont(std::string_view title, std::string_view rows) {
  std::string out = "<table id=tablcont><tr><th>";
  out.append(title).append("</th></tr>").append(rows).append("</table>");
  return out;
}

TEST(GasPravosudieCard, ClassicAppealPage) {
  // The whole card is compared at the end, so a field not set here must stay at its default. A
  // parser that fills something extra fails just like one that misses something.
  ParsedCard want;
  want.number = "33-4521/2024";
  want.uid = "63RS0038-01-2023-004512-17";
  want.courtName = "Самарский областной суд";
  want.courtCode = "63OS0000";
  want.judge = "Петров П.П.";
  want.filedOn = "2024-02-05";
  want.category = "Споры, возникающие из трудовых отношений";
  want.result = "Решение оставлено без изменения";
  want.decidedOn = "2024-03-12";
  want.lowerCourt = "Ленинский районный суд г. Самары";
  want.lowerNumber = "2-1812/2023";
  want.lowerJudge = "Морозова М.М.";
  want.lastModified = "12.03.2024 10:15";
  // The values are name, date, time, place, result, reason and note. The third row has no date and
  // is still an event.
  want.events = {
      {"Регистрация поступившей жалобы", "2024-02-05", "09:12", "", "", "", ""},
      {"Судебное ЗАСЕДАНИЕ", "2024-02-20", "10:00", "зал № 5", "Отложено", "Неявка стороны",
       "по ходатайству"},
      {"Судебное заседание", "", "11:30", "зал № 5", "Вынесено решение", "", ""},
  };
  // Hearings are derived from the events above. The two whose name holds "заседание" in any case
  // are kept in order, and the registration is left out. The event's name moves to the last place.
  want.hearings = {
      {"2024-02-20", "10:00", "зал № 5", "Отложено", "Судебное ЗАСЕДАНИЕ"},
      {"", "11:30", "зал № 5", "Вынесено решение", "Судебное заседание"},
  };
  // The values are role, name, articles and tax number; columns the page does not fill stay empty.
  want.parties = {
      {"ИСТЕЦ", "Сидоров Сидор Сидорович", "", ""},
      {"ОТВЕТЧИК", "ООО \"Ромашка\"", "", "6312345678"},
      {"ПРЕДСТАВИТЕЛЬ", "Кузнецова К.К.", "", ""},
  };
  // Links are kept as the page writes them, so a relative one is not made absolute. The second act
  // has neither name nor date and is kept for its link alone.
  want.acts = {
      {"Апелляционное определение", "2024-03-12", "/modules.php?name=sud_delo&name_op=doc&id=1"},
      {"", "", "https://example.test/act/2"},
  };
  // A card with a lower court gives two instances. The page's own court comes first as the current
  // one and the lower court second, with its name standing in for the code that the page does not
  // give.
  want.instances = {
      {"Текущая инстанция", "63OS0000", "Самарский областной суд", "33-4521/2024", "2024-02-05",
       "Решение оставлено без изменения", ""},
      {"Первая инстанция", "Ленинский районный суд г. Самары", "Ленинский районный суд г. Самары",
       "2-1812/2023", "", "", ""},
  };
  EXPECT_EQ(parse_card(read_fixture("federal_classic.html")), want);
}

TEST(GasPravosudieCard, CompactMagistratePage) {
  // One string serves as name, code and instance, since the compact card takes the court's name as
  // its code when it has no other.
  const std::string court = "Судебный участок № 3 Кировского судебного района г. Самары";
  ParsedCard want;
  want.number = "1-15/2024";
  want.courtName = court;
  want.courtCode = court;
  want.judge = "Соколова С.С.";
  want.filedOn = "2024-01-14";
  want.category = "Кража";
  want.result = "Вынесен приговор";
  want.events = {
      {"Поступление дела", "2024-01-14", "12:00", "", "", "", "первичное"},
      {"Судебное заседание", "2024-03-01", "09:30", "", "Рассмотрено", "", ""},
  };
  want.hearings = {{"2024-03-01", "09:30", "", "Рассмотрено", "Судебное заседание"}};
  want.parties = {
      {"Подсудимый", "Волков Василий Васильевич", "ст. 158 ч. 1", ""},
      {"Подсудимый", "Зайцев Захар", "", ""},
  };
  // Without a lower court there is a single entry, and it is called the first instance and not the
  // current one.
  want.instances = {{"Первая инстанция", court, court, "1-15/2024", "2024-01-14", "Вынесен приговор", ""}};
  EXPECT_EQ(parse_card(read_fixture("federal_compact.html")), want);
}

// The tabbed layout: tabs and panes by id, the same tables repeated for phones and in a hidden
// print copy, event columns in the order of each court.
TEST(GasPravosudieCard, TabbedDistrictPage) {
  const std::string court = "Кировский районный суд г. Самары";
  const std::string number = "2-1540/2025";  // the heading's earlier and material numbers left out
  ParsedCard want;
  want.number = number;
  want.uid = "63RS0012-01-2025-001540-11";
  want.courtName = court;
  want.courtCode = "63RS0012";
  want.judge = "Андреева А. А.";
  want.filedOn = "2025-03-14";
  want.category = "Иски о взыскании сумм по договору займа";
  want.result = "Иск удовлетворён частично";
  want.decidedOn = "2025-04-01";
  want.lastModified = "02.04.2025 16:40";
  want.events = {
      {"Регистрация иска (заявления, жалобы) в суде", "2025-03-14", "10:12", "", "", "", ""},
      {"Подготовка дела (собеседование)", "2025-03-20", "11:00", "Кабинет № 214", "Проведена беседа", "", ""},
      {"Судебное заседание", "2025-04-01", "09:30", "Зал № 7", "Вынесено решение", "", "с перерывом"},
  };
  // The interview of 20 March has a room and a result too, but only the name decides, so it is not
  // a hearing.
  want.hearings = {{"2025-04-01", "09:30", "Зал № 7", "Вынесено решение", "Судебное заседание"}};
  want.parties = {
      {"ИСТЕЦ", "Смирнов Сергей Сергеевич", "", ""},
      {"ОТВЕТЧИК", "ООО «Вектор»", "", "6312000001"},
  };
  // The address holds "&" between its parameters, so the expected text is the attribute with its
  // references resolved.
  want.acts = {{"Решение", "2025-04-01", "/modules.php?name=sud_delo&name_op=doc&number=7741&delo_id=1540005"}};
  // The page gives a real court code here, so code and name differ, unlike in the compact card.
  want.instances = {{"Первая инстанция", "63RS0012", court, number, "2025-03-14", "Иск удовлетворён частично", ""}};
  EXPECT_EQ(parse_card(read_fixture("federal_tabbed.html")), want);
}

TEST(GasPravosudieCard, TabbedAppealPageInWindows1251) {
  const std::string court = "Самарский областной суд (г. Самара, ул. Лейтенанта Шмидта, 1)";
  const std::string lower = "Ленинский районный суд г. Самары";
  ParsedCard want;
  want.number = "33-2210/2025";
  want.courtName = court;
  want.courtCode = court;  // no "vnkod=" on the page
  want.judge = "Петрова П.П.";
  want.filedOn = "2025-02-03";
  want.category = "Споры, возникающие из трудовых отношений";
  want.result = "Решение оставлено без изменения";
  // This string comes back as both code and name of the second instance below.
  want.lowerCourt = lower;
  want.lowerNumber = "2-1812/2024";
  want.events = {
      {"Передача дела судье", "2025-02-04", "14:00", "", "", "", ""},
      {"Судебное заседание", "2025-02-18", "10:00", "Зал № 5", "Отложено", "Неявка стороны", ""},
      {"Судебное заседание", "2025-03-04", "11:30", "Зал № 5", "Вынесено решение", "", "по ходатайству"},
  };
  // Both sittings carry the same name and are kept apart by their dates, so equal names must not
  // be merged.
  want.hearings = {
      {"2025-02-18", "10:00", "Зал № 5", "Отложено", "Судебное заседание"},
      {"2025-03-04", "11:30", "Зал № 5", "Вынесено решение", "Судебное заседание"},
  };
  want.parties = {
      {"ИСТЕЦ", "Сидоров Сидор Сидорович", "", ""},
      {"ОТВЕТЧИК", "ООО \"Ромашка\"", "", "6312345678"},
  };
  want.instances = {
      {"Текущая инстанция", court, court, "33-2210/2025", "2025-02-03", "Решение оставлено без изменения", ""},
      {"Первая инстанция", lower, lower, "2-1812/2024", "", "", ""},
  };
  // The labels are compared as UTF-8 text, so the saved bytes are decoded before they are parsed.
  // Passed in raw, none of the Russian labels would match.
  EXPECT_EQ(parse_card(fetch::decode_saved_page(read_fixture("federal_tabbed_cp1251.html"))), want);
}

// An administrative-offence cassation card: the sittings pane is the docket, the complaints
// pane is not read, and the court plot in the judge's row is the lower court.
TEST(GasPravosudieCard, ClassicCassationPage) {
  const std::string court = "Пятый кассационный суд общей юрисдикции";
  const std::string plot = "Судебный участок №98 Советского района г. Махачкалы";
  ParsedCard want;
  want.number = "16-1207/2026";
  want.uid = "05MS0098-01-2025-000412-31";
  // No courtCode is set for this card, so it must stay empty, and so does the code of the current
  // instance below. The classic layout does not put the name in its place here, as the tabbed
  // appeal does.
  want.courtName = court;
  want.judge = "Абдуллаев А.А.";
  want.filedOn = "2026-04-14";
  want.category = "КоАП: ст. 12.26 ч. 1";
  // The plot is expected only as the lower court. It must not end up as part of the judge's name,
  // which is read from the same row.
  want.lowerCourt = plot;
  want.lowerNumber = "5-412/2025";
  want.events = {
      {"Передача дела судье", "2026-04-15", "09:00", "", "", "", ""},
      {"Судебное заседание", "2026-05-19", "10:15", "Зал №3", "", "", ""},
  };
  want.hearings = {{"2026-05-19", "10:15", "Зал №3", "", "Судебное заседание"}};
  want.parties = {{"ЛИЦО, В ОТНОШЕНИИ КОТОРОГО ВЕДЕТСЯ ПРОИЗВОДСТВО", "Магомедов М.М.", "", ""}};
  want.instances = {
      {"Текущая инстанция", "", court, "16-1207/2026", "2026-04-14", "", ""},
      {"Первая инстанция", plot, plot, "5-412/2025", "", "", ""},
  };
  EXPECT_EQ(parse_card(fetch::decode_saved_page(read_fixture("federal_cassation_cp1251.html"))), want);
}

// The other layouts' sittings tab is their docket too; their complaints tab stays out.
TEST(GasPravosudieCard, SittingsTabsOfTheTabbedAndCompactLayouts) {
  // The expected hearing of the tabbed page, in the order date, time, place, result and event
  // name.
  const CardHearing sitting{"2026-05-19", "10:15", "Зал №3", "", "Судебное заседание"};
  auto tabbed = parse_card(read_fixture("federal_tabbed_sittings.html"));
  EXPECT_EQ(tabbed.number, "88-5120/2026");
  EXPECT_EQ(tabbed.judge, "Белова Б. Б.");
  // The outer parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(tabbed.events, (std::vector<CardEvent>{{"Судебное заседание", "2026-05-19", "10:15", "Зал №3", "", "", ""}}));
  EXPECT_EQ(tabbed.hearings, std::vector<CardHearing>{sitting});

  auto compact = parse_card(read_fixture("federal_compact_sittings.html"));
  EXPECT_EQ(compact.number, "5-77/2026");
  EXPECT_EQ(compact.events, (std::vector<CardEvent>{{"Судебное заседание", "2026-05-19", "10:15", "", "", "", ""}}));
  // The compact page gives no place, so this hearing cannot share the value used for the tabbed
  // one.
  EXPECT_EQ(compact.hearings, (std::vector<CardHearing>{{"2026-05-19", "10:15", "", "", "Судебное заседание"}}));
}

// Cards that have a movement section parse as they did: sittings never replace it.
TEST(GasPravosudieCard, SittingsAreTheDocketOnlyWithoutAMovementSection) {
  // The two sections differ in both name and date, so the event that is left shows which of them
  // was read.
  const std::string movement = tablcont("ДВИЖЕНИЕ ДЕЛА", "<tr><td>Движение</td><td>01.01.2024</td><td></td><td></td></tr>");
  const std::string sittings = tablcont("Слушания", "<tr><td>Слушание</td><td>02.01.2024</td><td></td><td></td></tr>");
  // Both orders are tried: the movement section must win whether it is met first or last, so its
  // choice cannot depend on the last table overwriting the earlier one.
  for (const auto& body : {movement + sittings, sittings + movement}) {
    auto card = parse_card(page(body));
    ASSERT_EQ(card.events.size(), 1u) << body;
    EXPECT_EQ(card.events[0].name, "Движение");
  }
  // An empty movement section still wins.
  EXPECT_TRUE(parse_card(page(sittings + tablcont("ДВИЖЕНИЕ ДЕЛА", ""))).events.empty());

  // In the compact layout tabs and panes belong together by position: the first list entry names
  // the first pane. The sittings stand first here, so a parser that just took the first docket
  // would return the wrong event.
  const std::string tabs =
      "<ul id=tabs><li>Слушания</li><li>Движение дела</li></ul><div id=contentt>"
      "<div class=tab-content><table><tr><td>Слушание</td><td></td><td>02.01.2024</td><td></td><td></td><td></td></tr></table></div>"
      "<div class=tab-content><table><tr><td>Движение</td><td></td><td>01.01.2024</td><td></td><td></td><td></td></tr></table></div></div>";
  // The heading gives the card its number in the compact layout, and the tabs follow it as on a
  // real page.
  auto compact = parse_card(page("<div class=lawcase-content><h2>Дело № 5-1/2024</h2></div>" + tabs));
  ASSERT_EQ(compact.events.size(), 1u);
  EXPECT_EQ(compact.events[0].name, "Движение");

  auto tabbed_html = read_fixture("federal_tabbed.html");
  const std::string sitting_tab = "<li id=\"tab_id_Hearing\">Слушания</li>";
  // The new tab goes at the end of the first list. If the fixture lost its "</ul>", find would
  // return npos and insert would throw.
  tabbed_html.insert(tabbed_html.find("</ul>"), sitting_tab);
  // The pane is placed before the print copy, so it stands among the visible panes and is tied to
  // its tab by the shared end of the id, "Hearing".
  tabbed_html.insert(tabbed_html.find("<div id=\"print_version\""),
                     "<div class=lawcase-tab-content id=tab_content_Hearing><table class=law-case-table>"
                     "<tr><th>Наименование события</th><th>Дата</th></tr><tr><td>Слушание</td><td>02.01.2024</td></tr>"
                     "</table></div>");
  // The changed page must give the same card as the untouched fixture, which covers every field
  // and not only the events.
  EXPECT_EQ(parse_card(tabbed_html), parse_card(read_fixture("federal_tabbed.html")));
}

// Only the heading "СЛУШАНИЯ" itself is the sittings section: headings that merely hold the
// word keep their own readers.
TEST(GasPravosudieCard, SittingsHeadingIsTheWordAlone) {
  // The judge in this section makes the page a readable classic card, so the compact step stays
  // out of the cases below.
  const std::string deal = tablcont("ДЕЛО", "<tr><td>Судья</td><td>Иванов</td></tr>");
  const std::string docket_row = "<tr><td>Судебное заседание</td><td>02.01.2024</td><td></td><td></td></tr>";
  // The title ends in the very word for sittings, so a search for the word would send this table
  // to the docket reader. It has to be read as acts, and the events must stay empty.
  auto acts = parse_card(page(deal + tablcont("СУДЕБНЫЕ АКТЫ ПО ИТОГАМ СЛУШАНИЯ",
                                              "<tr><td><a href=/act/1>Постановление</a></td><td>03.01.2024</td></tr>")));
  EXPECT_EQ(acts.acts, (std::vector<CardAct>{{"Постановление", "2024-01-03", "/act/1"}}));
  EXPECT_TRUE(acts.events.empty());
  // The same check for the parties, whose table needs its own heading row before the names.
  auto parties = parse_card(page(deal + tablcont("УЧАСТНИКИ СЛУШАНИЯ",
                                                 "<tr><td>Вид лица, участвующего в деле</td><td>Фамилия / наименование</td></tr>"
                                                 "<tr><td>Заявитель</td><td>Петров П.П.</td></tr>")));
  EXPECT_EQ(parties.parties, (std::vector<CardParty>{{"Заявитель", "Петров П.П.", "", ""}}));
  EXPECT_TRUE(parties.events.empty());
  // Spaces around the word and its case do not matter, so both titles are the sittings section.
  for (const std::string title : {" Слушания ", "СЛУШАНИЯ"}) {
    auto sittings = parse_card(page(deal + tablcont(title, docket_row)));
    ASSERT_EQ(sittings.events.size(), 1u) << title;
    EXPECT_EQ(sittings.events[0].name, "Судебное заседание");
  }

  // The tabbed layout's tab "Участники слушания" is not its sittings tab.
  auto tabbed_html = read_fixture("federal_tabbed.html");
  // The count is the length of the old id, so the id is replaced whole. The pane's id is changed
  // to match further down, which keeps tab and pane together.
  tabbed_html.replace(tabbed_html.find("tab_id_EventList"), 16, "tab_id_Persons2");
  tabbed_html.replace(tabbed_html.find("Движение дела</li>"), 13, "Участники слушания");
  tabbed_html.replace(tabbed_html.find("tab_content_EventList"), 21, "tab_content_Persons2");
  EXPECT_TRUE(parse_card(tabbed_html).events.empty());
  // The unchanged fixture does have events, so the empty list above comes from the renaming and
  // not from a page that had none.
  EXPECT_FALSE(parse_card(read_fixture("federal_tabbed.html")).events.empty());
}

TEST(GasPravosudieCard, ClassicNumberFromTheHeadingWhenThePrintCallGivesNone) {
  const std::string deal = tablcont("ДЕЛО", "<tr><td>Судья</td><td>Иванов</td></tr>");
  // The heading is read with or without its leading words, and a non-breaking space after "№"
  // counts as a space. A print call with a number outranks it, 11-91 over 11-90, but a call with
  // empty quotes does not.
  struct Case {
    std::string body;
    std::string number;
  } cases[] = {
      {"<div class=casenumber>ДЕЛО №&nbsp;11-90/2024 </div>" + deal, "11-90/2024"},
      {"<div class=casenumber>11-90/2024</div>" + deal, "11-90/2024"},
      {"<div class=casenumber>ДЕЛО № 11-90/2024</div><a onclick=\"openPrintWinCases('11-91/2024')\">" + deal,
       "11-91/2024"},
      {"<div class=casenumber>ДЕЛО № 11-90/2024</div><a onclick=\"openPrintWinCases('')\">" + deal, "11-90/2024"},
      // Only a classic card reads it: without its sections the heading is not taken.
      {"<div class=casenumber>ДЕЛО № 11-90/2024</div>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_card(page(c.body)).number, c.number) << c.body;

  // The same rule on a saved page, where the number must also reach the instance entry.
  auto saved = parse_card(fetch::decode_saved_page(read_fixture("federal_classic_heading_cp1251.html")));
  EXPECT_EQ(saved.number, "11-90/2024");
  EXPECT_EQ(saved.judge, "Морозова М.М.");
  // The page gives no court code, so that value stays empty although the court's name is known.
  EXPECT_EQ(saved.instances,
            (std::vector<CardInstance>{{"Первая инстанция", "", "Ленинский районный суд г. Самары", "11-90/2024",
                                        "2024-03-11", "", ""}}));
}

TEST(GasPravosudieCard, TabbedColumnsByHeadingAndOnlyWhenTheOlderLayoutsGiveNothing) {
  // The columns stand in an unusual order, with the date first and the name third, so they must be
  // found by their headings. "Дата размещения" also starts with the word for date but is not the
  // event's date. The first table in the events pane has the heading of a parties table and has to
  // be passed over.
  const std::string panes =
      "<div class=lawcase-tab-content id=tab_content_Case><table class=law-case-table>"
      "<tr><td><b>Докладчик</b></td><td>Орлов О.О.</td></tr>"
      "<tr><td><b>Суд первой инстанции</b></td><td>Советский районный суд</td></tr></table></div>"
      "<div class=lawcase-tab-content id=tab_content_EventList style='display:none'>"
      "<table class=law-case-table><tr><th>Вид лица, участвующего в деле</th></tr><tr><td>не события</td></tr></table>"
      "<table class=law-case-table><tr><th>Дата</th><th>Время слушания</th><th>Наименование события</th>"
      "<th>Место проведения</th><th>Дата размещения</th><th>Примечание</th></tr>"
      "<tr><td>05.05.2025</td><td>12:00</td><td>Судебное заседание</td><td>Зал 1</td><td>01.05.2025</td><td>н</td></tr>"
      "<tr><td>06.05.2025 10:00</td><td></td><td>Без даты</td><td></td><td></td><td></td></tr>"
      "<tr><td>07.05.2025</td><td></td><td></td><td></td><td></td><td></td></tr></table></div>";
  auto card = parse_card(page(panes));
  EXPECT_EQ(card.number, "");
  // "Докладчик" is accepted as a label for the judge, next to the usual one.
  EXPECT_EQ(card.judge, "Орлов О.О.");
  EXPECT_EQ(card.lowerCourt, "Советский районный суд");
  // One of three rows is left. The second has a time in its date cell, "06.05.2025 10:00", which
  // does not read as a date, and the third has no name.
  EXPECT_EQ(card.events, (std::vector<CardEvent>{{"Судебное заседание", "2025-05-05", "12:00", "Зал 1", "", "", "н"}}));

  // A classic print call wins: the tabbed panes are not read.
  auto classic = parse_card(page("<a onclick=\"openPrintWinCases('1-7/2025')\">печать</a>" + panes));
  // The print call makes the page a classic one, and its number is all that such a page yields
  // here.
  EXPECT_EQ(classic.number, "1-7/2025");
  EXPECT_EQ(classic.judge, "");
  EXPECT_TRUE(classic.events.empty());
}

TEST(GasPravosudieCard, PrintCallNumber) {
  // The text between the single quotes is taken as it stands, with its spaces, and the first call
  // wins over the later '3-3'. A call without a closing quote, or with double quotes, gives no
  // number.
  struct Case {
    std::string html;
    std::string number;
  } cases[] = {
      {"x openPrintWinCases('  2-1/2024 ') openPrintWinCases('3-3')", "  2-1/2024 "},
      {"openPrintWinCases('2-1/2024", ""},
      {"openPrintWinCases(\"2-1\")", ""},
  };
  // These strings are parsed without the page() wrapper, so the call is found in bare text and
  // needs no attribute or element around it.
  for (const auto& c : cases) EXPECT_EQ(parse_card(c.html).number, c.number) << c.html;
}

TEST(GasPravosudieCard, VnkodTakesTheAlphanumericRun) {
  // The run ends at the first character that is neither letter nor digit. Here that is the "&"
  // right after "=", so the code is empty.
  EXPECT_EQ(extract_vnkod("?a=1&vnkod=&b=2"), "");
  // The first occurrence counts and the later XX is ignored.
  EXPECT_EQ(extract_vnkod("?vnkod=52RS0001&srv=1 vnkod=XX"), "52RS0001");
  EXPECT_EQ(extract_vnkod("no code"), "");
  EXPECT_EQ(extract_vnkod("vnkod=abc"), "abc");
}

TEST(GasPravosudieCard, LastModifiedFromPublishInfo) {
  // The word "изменено" must be followed by a colon inside the publishInfo block. The run of
  // colons after it and the blanks that follow are skipped, but only once: ": : 01.02.2024" keeps
  // its second colon. Without the colon, the word or the block the result is empty.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"<div class=publishInfo>Дело изменено ::: 01.02.2024</div>", "01.02.2024"},
      {"<div class=publishInfo>изменено: : 01.02.2024</div>", ": 01.02.2024"},
      {"<div class=publishInfo>Дело   изменено</div>", ""},
      {"<div class=publishInfo>Опубликовано 01.02.2024</div>", ""},
      {"<p>изменено: 01.02.2024</p>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_card(page(c.body)).lastModified, c.want) << c.body;
}

TEST(GasPravosudieCard, SectionsByTitle) {
  // Each table has one event, so the name alone tells which table the result came from.
  const std::string movement_a = tablcont("Движение дела", "<tr><td>A</td><td>01.01.2024</td><td></td><td></td></tr>");
  const std::string movement_b = tablcont("ДВИЖЕНИЕ ДЕЛА (2)", "<tr><td>B</td><td>02.01.2024</td><td></td><td></td></tr>");
  auto card = parse_card(page(movement_a + movement_b));
  // The later table replaces the earlier one; their rows are not added together. The title is
  // matched by the words it holds, so "(2)" after them does no harm.
  ASSERT_EQ(card.events.size(), 1u);
  EXPECT_EQ(card.events[0].name, "B");

  // An empty later movement table still replaces the events.
  card = parse_card(page(movement_a + tablcont("ДВИЖЕНИЕ ДЕЛА", "")));
  EXPECT_TRUE(card.events.empty());

  // Case data needs the title "ДЕЛО" exactly (after upper-casing).
  card = parse_card(page(tablcont("дело", "<tr><td>Судья</td><td>Иванов</td></tr>")));
  // The title is given in lower case here, so finding the judge proves that it is upper-cased
  // before the comparison.
  EXPECT_EQ(card.judge, "Иванов");
  card = parse_card(page(tablcont("ДЕЛО № 2-1", "<tr><td>Судья</td><td>Иванов</td></tr>")));
  EXPECT_EQ(card.judge, "");

  // A table without a header cell is ignored.
  card = parse_card(page("<table id=tablcont><tr><td>Судья</td><td>Иванов</td></tr></table>"));
  EXPECT_EQ(card.judge, "");
}

TEST(GasPravosudieCard, CaseDataLabels) {
  // Runs the row reader on a bare table, without the choice of section around it. The filing date
  // starts with a marker text, so the test can tell a field that was overwritten with nothing from
  // one that was left alone.
  auto deal = [](std::string_view rows) {
    ParsedCard card;
    card.filedOn = "keep";
    auto doc = html::Document::parse(page("<table>" + std::string(rows) + "</table>"));
    parse_deal(doc.select("tr"), card);
    return card;
  };
  // The rows cover a date with a time after it, a judge label inside a longer one, an empty judge
  // after a filled one, an impossible date and a category label in the wrong case.
  auto card = deal(
      "<tr><td>Дата поступления</td><td>05.02.2024 10:00</td></tr>"
      "<tr><td>Председательствующий СУДЬЯ</td><td>Первый</td></tr>"
      "<tr><td>Судья</td><td></td></tr>"
      "<tr><td>Дата рассмотрения дела</td><td>31.02.2024</td></tr>"
      "<tr><td>Результат рассмотрения по делу</td><td>Удовлетворено</td></tr>"
      "<tr><td>категория дела</td><td>не та метка</td></tr>");
  // The marker is gone: "05.02.2024 10:00" does not read as a plain date, and the failed reading
  // still clears the field.
  EXPECT_EQ(card.filedOn, "");
  // The label is found in any case and in the middle of other words, and the empty row that
  // follows does not erase the name.
  EXPECT_EQ(card.judge, "Первый");
  // The parts of the date are only put in another order. No calendar is consulted, so 31 February
  // passes through.
  EXPECT_EQ(card.decidedOn, "2024-02-31");
  EXPECT_EQ(card.result, "Удовлетворено");
  // Unlike the judge's label, this one is matched with its case, so the lower-case form is not
  // taken.
  EXPECT_EQ(card.category, "");
  EXPECT_EQ(card.number, "");
}

TEST(GasPravosudieCard, PartiesHeadingColumns) {
  // Reads the rows on their own. Columns come from the first heading row, and a row with fewer
  // cells leaves the missing values empty, as Петров has no tax number. A second heading further
  // down is not recognised as one and becomes a party named after the column.
  auto parties = [](std::string_view rows) {
    auto doc = html::Document::parse(page("<table>" + std::string(rows) + "</table>"));
    return parse_parties(doc.select("tr"));
  };
  // Name column first, role column third: names come from the column after the role.
  EXPECT_EQ(parties("<tr><td>Фамилия / наименование</td><td>x</td><td>Вид лица</td><td>y</td></tr>"
                    "<tr><td>А</td><td>Б</td><td>ИСТЕЦ</td><td>Имя</td></tr>"),
            (std::vector<CardParty>{{"ИСТЕЦ", "Имя", "", ""}}));
  // Without a role column; the last "Перечень статей" and "ИНН" columns count.
  EXPECT_EQ(parties("<tr><td>Фамилия/наименование</td><td>Перечень статей</td><td>Перечень статей</td><td>ИНН</td></tr>"
                    "<tr><td>Петров</td><td>ст. 1</td><td>ст. 2</td></tr>"
                    "<tr><td>Фамилия/наименование</td><td>Вид лица</td></tr>"),
            (std::vector<CardParty>{{"", "Петров", "ст. 2", ""},
                                    {"", "Фамилия/наименование", "", ""}}));
  // Until a heading row is met there are no known columns, so the rows before it give nothing.
  EXPECT_TRUE(parties("<tr><td>ИСТЕЦ</td><td>Имя</td></tr>").empty());
}

TEST(GasPravosudieCard, LowerCourtLabelsNeedFirstInstance) {
  // Each label has to say "первой инстанции" itself; the section's title does not supply the
  // words. The bare "Суд" is therefore ignored, and the last row has the right label but no value.
  auto card = parse_card(page(tablcont("Рассмотрение в первой инстанции",
                                       "<tr><td>Судья первой инстанции</td><td>Судьева</td></tr>"
                                       "<tr><td>Суд</td><td>Не первой</td></tr>"
                                       "<tr><td>Номер дела первой инстанции</td><td></td></tr>")));
  EXPECT_EQ(card.lowerJudge, "Судьева");
  EXPECT_EQ(card.lowerCourt, "");
  EXPECT_EQ(card.lowerNumber, "");
  // The list of instances depends on a court, and with neither the page's own court nor a lower
  // one there is nothing to enter.
  EXPECT_TRUE(card.instances.empty()) << "a lower judge alone is no lower court";
}

TEST(GasPravosudieCard, TitleFallbackAndInstances) {
  // The second argument of page() goes in beside the body, here to supply a title as the only
  // source for the court's name.
  auto card = parse_card(page("", "<title>Документ для печати</title>"));
  // This title belongs to a print view and not to a court, so it must not be taken for the court's
  // name.
  EXPECT_EQ(card.courtName, "");
  EXPECT_TRUE(card.instances.empty());
  EXPECT_TRUE(card::is_unreadable(card));

  card = parse_card(page("", "<title> Районный  суд </title>"));
  // Blanks around the title are removed and runs inside it become one space.
  EXPECT_EQ(card.courtName, "Районный суд");
  EXPECT_EQ(card.instances,
            (std::vector<CardInstance>{{"Первая инстанция", "", "Районный суд", "", "", "", ""}}));
  // A court and an instance made from a title do not make a card readable, so a page with nothing
  // else is still reported as unreadable.
  EXPECT_TRUE(card::is_unreadable(card));
}

TEST(GasPravosudieCard, ClassicPageWithoutNumberKeepsVnkodCode) {
  // No print call and no judge: the compact step runs, yet the real code stays.
  auto card = parse_card(page("<a href='?vnkod=63RS0038&x=1'>x</a><div id=court_name>Участок</div>"));
  // The court's name comes from the compact layout's element, while the code was already found by
  // the classic step, so the two layouts each fill a part of the card.
  EXPECT_EQ(card.courtName, "Участок");
  EXPECT_EQ(card.courtCode, "63RS0038");
  card = parse_card(page("<div id=court_name>Участок</div>"));
  // With no code on the page the compact step falls back to the court's name. It does so only when
  // the field is still empty, as the case above shows.
  EXPECT_EQ(card.courtCode, "Участок");
}

TEST(GasPravosudieCard, CompactIsSkippedWhenClassicGaveAJudge) {
  // The page holds a classic section and a compact heading at once. The judge from the first is
  // enough to settle the layout, so the number in the second is not read.
  auto card = parse_card(page(tablcont("ДЕЛО", "<tr><td>Судья</td><td>Иванов</td></tr>") +
                              "<div class=lawcase-content><h2>Дело № 5-5</h2></div>"));
  EXPECT_EQ(card.number, "");
  EXPECT_EQ(card.judge, "Иванов");
}

TEST(GasPravosudieCard, CompactHeadingTabsAndPanes) {
  // The tabs are in an unusual order, so panes must be chosen by the title at the same position.
  // The third tab has no pane and must simply add nothing. In the events pane the date is the
  // third of six cells.
  std::string body =
      "<div class=lawcase-content><h2>Производство 7-7</h2></div>"
      "<ul id=tabs><li>Лица</li><li>Движение дела</li><li>Дело</li></ul>"
      "<div id=contentt>"
      "<div class=tab-content><table><tr><td>Вид лица</td><td>Фамилия / наименование</td></tr>"
      "<tr><td>ПОТЕРПЕВШИЙ</td><td>Орлов</td></tr></table></div>"
      "<div class=tab-content><table><tr><td>Заседание</td><td></td><td>01.01.2024</td><td></td><td></td><td></td></tr></table></div>"
      "</div>";
  auto card = parse_card(page(body));
  // Without the usual "Дело №" in front there is nothing to strip, so the heading is taken whole
  // as the number.
  EXPECT_EQ(card.number, "Производство 7-7");
  EXPECT_EQ(card.parties, (std::vector<CardParty>{{"ПОТЕРПЕВШИЙ", "Орлов", "", ""}}));
  // One event is expected before the hearing derived from it is looked at, so a failure shows
  // which of the two steps went wrong.
  ASSERT_EQ(card.events.size(), 1u);
  EXPECT_EQ(card.hearings, (std::vector<CardHearing>{{"2024-01-01", "", "", "", "Заседание"}}));
}

// A hearing is an event whose lowered name says "заседание": names with the word in every
// mix of case, cut short, with Latin look-alikes, other Cyrillic letters and broken UTF-8
// around it agree with lowering the whole name and searching.
TEST(GasPravosudieCard, SittingsAreFoundInAnyCaseAsLoweringTheNameWould) {
  // Each letter is a string of its own because it takes two bytes in UTF-8 and could not be picked
  // from a plain string by index.
  const std::vector<std::string> lower = {"з", "а", "с", "е", "д", "а", "н", "и", "е"};
  const std::vector<std::string> upper = {"З", "А", "С", "Е", "Д", "А", "Н", "И", "Е"};
  // These look the same or nearly so but are other characters, so a name that holds one must not
  // match. Places without such a twin repeat the Cyrillic letter and change nothing.
  const std::vector<std::string> look_alike = {"3", "a", "c", "e", "д", "a", "н", "u", "e"};
  // The pieces around the word include single bytes that are not valid UTF-8 and letters next to
  // the ordinary Cyrillic range. A search that steps through bytes could lose its place on them or
  // match across a boundary.
  const std::vector<std::string> around = {"", " ", "Судебное ", "ПРЕДВАРИТЕЛЬНОЕ ", "ё", "Ё", "İ", "\xD0",
                                           "\xE0", "\xFF", "\xD1\x80", "Ѐ", "z", "(", "я"};
  // The seed is fixed and the generator's sequence is set by the C++ standard, so the same names
  // are tried on each run and platform.
  std::mt19937 random(7);
  // Uses a plain remainder, since the results of the library's distributions may differ between
  // implementations. The argument must not be zero.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int sittings = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string name = around[pick(around.size())] + around[pick(around.size())];
    // One name in four is cut short. The length is then 0 to 8 of the nine letters, so at least
    // the last one is missing.
    const std::size_t letters = pick(4) == 0 ? pick(lower.size()) : lower.size();
    for (std::size_t i = 0; i < letters; ++i) {
      // Of ten values, five give the lower-case letter, four the capital and one the look-alike,
      // so most whole words mix their cases and only some are spoiled.
      const std::size_t form = pick(10);
      name += form < 5 ? lower[i] : form < 9 ? upper[i] : look_alike[i];
    }
    name += around[pick(around.size())];
    // The plain way serves as the reference: lower the whole name, then search. The parser has to
    // give the same answer for broken input as well.
    const bool want = util::unicode::to_lower(name).find("заседание") != std::string::npos;
    sittings += want;
    // The date is only there to make an ordinary event, since the choice depends on the name
    // alone.
    const auto found = hearings_from_events({CardEvent{name, "2024-01-01", "", "", "", "", ""}});
    ASSERT_EQ(found.size(), want ? 1u : 0u) << name;
  }
  // The two bounds make sure that both answers came up often. If nearly all names were sittings,
  // or nearly none, the comparison in the loop would prove little.
  EXPECT_GT(sittings, 1000);
  EXPECT_LT(sittings, 19000);
}

}  // namespace
}  // namespace dumvel::sync::gas_pravosudie
