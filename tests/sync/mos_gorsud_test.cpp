/*
 * Checks how parse_card turns a Moscow court's card page into a ParsedCard, together with the date
 * and text helpers ddmmyyyy_to_iso and clean. Two fixture pages, one per layout, are compared as
 * whole cards, so a stray or missing value in any field fails them. The other tests build tiny
 * pages from row, crumbs and page, or from literal tables, to pin one rule at a time: where the
 * court name comes from, what counts as the case number, which table is read as what. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/mos_gorsud.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::mos_gorsud {
namespace {

using card::CardAct;
using card::CardEvent;
using card::CardHearing;
using card::CardInstance;
using card::CardParty;
using card::ParsedCard;
using test::page;
using test::read_fixture;

// One label/value pair in the markup of the wide layout. Both parts go in unescaped, which lets a
// test pass spans as the value.
std::string row(std::string_view label, std::string_view right) {
  std::string out = "<div class=row><div class=left>";
  out.append(label).append("</div><div class=right>").append(right).append("</div></div>");
  return out;
}

// Links appear in the order given, and that order matters: the parser tells the court from the
// category by position.
std::string crumbs(std::initializer_list<std::string_view> links) {
  std::string out = "<ul class=breadcrumb>";
  for (auto l : links) out.append("<li><a href=#>").append(l).append("</a></li>");
  return out + "</ul>";
}

TEST(MosGorsudDates, DdMmYyyy) {
  // The shape is checked, not the calendar: 31.02.2024 passes and becomes 2024-02-31. Blanks
  // around the date, no-break ones included, are dropped, but one-digit days or months, a
  // two-digit year, trailing text and full-width digits all give an empty string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"12.03.2024", "2024-03-12"},  {" \t12.03.2024\u00A0\n", "2024-03-12"},
      {"31.02.2024", "2024-02-31"},  {"1.03.2024", ""},
      {"12.3.2024", ""},             {"12.03.24", ""},
      {"12.03.2024 10:00", ""},      {"12.03.2024.", ""},
      {"", ""},                      {"ab.cd.efgh", ""},
      {"12.03.２０２４", ""},        {"12-03-2024", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ddmmyyyy_to_iso(c.in), c.out) << c.in;
}

TEST(MosGorsudClean, DropsCopyCaptionsAndCollapsesSpace) {
  EXPECT_EQ(clean("  77RS\u00A0001 Скопировать в буфер обменаСкопировано в буфер обмена x\n"),
            "77RS 001 x");
  // A no-break space inside the caption must not hide it from the match.
  EXPECT_EQ(clean("Скопировать\u00A0в буфер обмена"), "");
  EXPECT_EQ(clean("a\u2003\u3000b"), "a b");
}

TEST(MosGorsudCard, AppealCardPage) {
  ParsedCard want;
  want.number = "33-12345/2024";
  want.uid = "77RS0001-02-2023-012345-67";
  want.courtName = "Московский городской суд";
  want.filedOn = "2024-01-15";
  want.category = "Иски о защите прав потребителей";
  want.lowerCourt = "Тверской районный суд";
  want.lowerNumber = "2-5555/2023";
  want.lowerJudge = "Федорова Ф.Ф.";
  // The second event has no date and stays in the list: a missing cell leaves its field empty and
  // does not drop the row.
  want.events = {
      {"Зарегистрировано", "2024-01-15", "", "", "", "", ""},
      {"Назначено к рассмотрению", "", "", "", "", "Определение о назначении", ""},
  };
  // The first hearing has both date and time; the second has a date alone, and its time stays
  // empty.
  want.hearings = {
      {"2025-06-05", "14:30", "Зал № 312", "Отложено", "Рассмотрение дела по существу"},
      {"2025-07-10", "", "Зал № 312", "", ""},
  };
  // A participant without a role is kept with an empty first field, and does not take over the
  // role of the one before.
  want.parties = {
      {"Истец", "ООО \"Вектор\"", "", ""},
      {"Ответчик", "Смирнов С.С.", "ст. 15, ст. 16", ""},
      {"", "Начальный", "", ""},
      {"Третье лицо", "Орлов О.О.", "", ""},
      {"Представитель", "Лебедева Л.Л.", "", ""},
  };
  want.acts = {{"Определение", "2025-06-05", "/ru/mgs/document/123"}};
  // The second entry repeats the lower court and lower number set above. Its date is empty because
  // the card's filing date belongs to the current instance.
  want.instances = {
      {"Апелляционная инстанция", "Московский городской суд", "Московский городской суд",
       "33-12345/2024", "2024-01-15", "", ""},
      {"Первая инстанция", "Тверской районный суд", "Тверской районный суд", "2-5555/2023", "", "", ""},
  };
  EXPECT_EQ(parse_card(read_fixture("mos_gorsud_card.html")), want);
}

TEST(MosGorsudCard, BreadcrumbGivesCourtCategoryAndInstanceLabel) {
  // The court is the second link and the category the last one. With two links they are the same
  // text, and with one there is a category but no court. The instance label is found in the
  // category whatever its letter case, as "АпеЛЛЯЦия" shows.
  struct Case {
    std::string crumbs;
    std::string court, category, label;
  } cases[] = {
      {crumbs({"Дела, поступившие на КАССАЦИЮ"}), "", "Дела, поступившие на КАССАЦИЮ", ""},
      {crumbs({"Главная", "Бабушкинский суд", "Уголовные - АпеЛЛЯЦия"}), "Бабушкинский суд",
       "Уголовные - АпеЛЛЯЦия", "Апелляционная инстанция"},
      {crumbs({"Главная", "Мосгорсуд", "Надзорные производства"}), "Мосгорсуд",
       "Надзорные производства", "Надзорная инстанция"},
      {crumbs({"Главная", "Мосгорсуд", "Кассация"}), "Мосгорсуд", "Кассация", "Кассационная инстанция"},
      {crumbs({"Главная", "Районный суд"}), "Районный суд", "Районный суд", "Текущая инстанция"},
  };
  for (const auto& c : cases) {
    auto card = parse_card(page(c.crumbs));
    EXPECT_EQ(card.courtName, c.court) << c.crumbs;
    EXPECT_EQ(card.category, c.category) << c.crumbs;
    // An empty label stands for no instance at all: a single link names neither a court nor a
    // number, so there is nothing to describe, even though its text speaks of cassation.
    if (c.label.empty()) {
      EXPECT_TRUE(card.instances.empty()) << c.crumbs;
    } else {
      ASSERT_EQ(card.instances.size(), 1u) << c.crumbs;
      EXPECT_EQ(card.instances[0].label, c.label) << c.crumbs;
    }
  }
  // A case number without any breadcrumb is enough for one instance, under the default label.
  auto card = parse_card(page(row("Номер дела", "1-1/2024")));
  ASSERT_EQ(card.instances.size(), 1u);
  EXPECT_EQ(card.instances[0].label, "Текущая инстанция");
}

TEST(MosGorsudCard, LabelRows) {
  // The rows try near misses together: a bare "Номер" with text that is no number, a party row
  // with no value, and participants wrapped in spans.
  auto card = parse_card(page(row("Суд первой инстанции", "Хамовнический суд") +
                              row("Номер", "не номер дела") + row("Номер производства дела", "М-1") +
                              row("Категория дела", "Трудовые") + row("Истец", "") +
                              row("Потерпевший", "<span class=participant-with-article>Иванов</span>") +
                              row("Заявитель", "Сидоров <span class=participant-with-article>Петров</span>")));
  EXPECT_EQ(card.lowerCourt, "Хамовнический суд");
  EXPECT_EQ(card.lowerJudge, "");
  // The value of the bare "Номер" row does not end up as the case number.
  EXPECT_EQ(card.number, "М-1");
  EXPECT_EQ(card.category, "Трудовые");
  // The empty "Истец" row adds no party. Where a participant span is present, its text alone is
  // the name, so "Сидоров" beside the span is left out.
  EXPECT_EQ(card.parties, (std::vector<CardParty>{{"Потерпевший", "Иванов", "", ""},
                                                  {"Заявитель", "Петров", "", ""}}));
}

TEST(MosGorsudCard, NumberLabelsThatBeginWithNumberOfTheCase) {
  const std::string value = "02-1234/2025 ~ М-0567/2025";
  const std::pair<std::string, bool> cases[] = {
      {"Номер дела ~ материала", true},
      {"Номер дела", true},
      {"Номер дела в суде первой инстанции", false},  // another instance: never the case's number
  };
  // The leading zero of 02-1234/2025 stays, since a card keeps the number as the site writes it.
  for (const auto& [label, fills] : cases)
    EXPECT_EQ(parse_card(page(row(label, value))).number, fills ? "02-1234/2025" : "") << label;
}

// The material numbers after the tilde (either sign, a blank beside it) and an earlier number
// in parentheses are not part of the case number; a tilde inside a number is.
TEST(MosGorsudCard, TheCaseNumberIsWhatStandsBeforeTheTildeAndTheParenthesis) {
  // A tilde separates only with a blank on at least one side, so "02-3501/2025~М-1235/2025" stays
  // whole. In the same way "(М-1)" written right against the number stays part of it. In
  // "02-35∼01/2025 ∼ М-1235/2025" the first tilde has no blanks and the second ends the number.
  const std::pair<std::string, std::string> cases[] = {
      {"3а-3843/2020 ∼ Ма-0639/2020", "3а-3843/2020"},
      {"02-3501/2025 ∼ М-1235/2025 (М-9040/2024)", "02-3501/2025"},
      {"02-0387/2025 (02-3696/2024)", "02-0387/2025"},
      {"02-0387/2025 (02-3696/2024) ∼ М-0123/2024", "02-0387/2025"},
      {"02-3501/2025 ~М-1235/2025", "02-3501/2025"},
      {"02-3501/2025~ М-1235/2025", "02-3501/2025"},
      {"02-3501/2025~М-1235/2025", "02-3501/2025~М-1235/2025"},
      {"02-35∼01/2025 ∼ М-1235/2025", "02-35∼01/2025"},
      {"02-3501/2025(М-1)", "02-3501/2025(М-1)"},
      {"02-3501/2025", "02-3501/2025"},
      {"∼ М-1235/2025", "1-1/2020"},  // no case number: the earlier row's stays
  };
  // The first row sets 1-1/2020 beforehand, so the loop also shows that a later row replaces the
  // number, and that a value with nothing before its tilde does not blank it.
  for (const auto& [value, number] : cases)
    EXPECT_EQ(parse_card(page(row("Номер дела", "1-1/2020") + row("Номер дела ~ материала", value))).number, number)
        << value;
  // This label also begins with "Номер дела", but its value must go to lowerNumber and leave
  // number empty.
  auto lower = parse_card(page(row("Номер дела в нижестоящей инстанции", "2-5/2024")));
  EXPECT_EQ(lower.number, "");
  EXPECT_EQ(lower.lowerNumber, "2-5/2024");
}

TEST(MosGorsudCard, TableKindsByHeaders) {
  // "Состояние" wins over "Вид документа" whatever the column order.
  std::string both =
      "<table class=custom_table><tr><th>Вид документа</th><th>Состояние</th><th>Дата</th></tr>"
      "<tr><td><a href=/d>Определение</a></td><td>Принято</td><td>01.02.2024</td></tr></table>";
  auto card = parse_card(page(both));
  // Cells are matched to fields by their headings, so the state is found in the second column and
  // the date in the third. The table is read as one kind only: its linked document does not become
  // an act.
  EXPECT_EQ(card.events, (std::vector<CardEvent>{{"Принято", "2024-02-01", "", "", "", "", ""}}));
  EXPECT_TRUE(card.acts.empty());
  // A state table without a date column.
  card = parse_card(page("<table class=custom_table><tr><th>Состояние</th></tr><tr><td>Принято</td></tr></table>"));
  EXPECT_EQ(card.events, (std::vector<CardEvent>{{"Принято", "", "", "", "", "", ""}}));
  // Tables of other classes are not read.
  card = parse_card(page("<table class=other><tr><th>Состояние</th></tr><tr><td>Принято</td></tr></table>"));
  EXPECT_TRUE(card.events.empty());
  // With its single table passed over, the card holds nothing and counts as unreadable.
  EXPECT_TRUE(card::is_unreadable(card));
}

// The phone layout: no breadcrumb, and tables without headings whose records are runs of
// label/value rows.
TEST(MosGorsudCard, NarrowCardPage) {
  const std::string court = "Тверской районный суд";
  // The expected card is as full as the wide layout's, so both layouts have to feed the same
  // fields.
  ParsedCard want;
  want.number = "02-0387/2025";
  want.uid = "77RS0027-02-2024-001234-56";
  want.courtName = court;
  want.filedOn = "2025-01-14";
  want.category = "Иски о взыскании сумм";
  want.events = {
      {"Зарегистрировано", "2025-01-14", "", "", "", "", ""},
      {"Принято к производству", "2025-01-21", "", "", "", "Определение о принятии", ""},
  };
  want.hearings = {
      {"2025-02-11", "11:30", "Зал № 402", "Рассмотрение отложено", "Подготовка к судебному разбирательству"},
      {"2026-05-19", "10:15", "Зал № 402", "", "Судебное заседание"},
  };
  want.parties = {{"Истец", "Орлов О.О.", "", ""}, {"Ответчик", "ООО \"Вектор\"", "", ""}};
  want.acts = {{"Определение о принятии", "2025-01-21", "/rs/tverskoj/services/cases/civil/document/5511"}};
  // Without a breadcrumb there is no category text to tell the instance from, so the default label
  // is used and the court's name fills both fields after it.
  want.instances = {{"Текущая инстанция", court, court, "02-0387/2025", "2025-01-14", "", ""}};
  EXPECT_EQ(parse_card(read_fixture("mos_gorsud_narrow.html")), want);
}

TEST(MosGorsudCard, CourtWithoutABreadcrumb) {
  const std::string drop = "<p class=drop-title> Суд по заголовку </p>";
  // The title names the court only when it splits at '|' into exactly three parts, the middle one
  // being the court. Two or four parts fall back to the drop-title paragraph, and a blank middle
  // part with no such paragraph gives an empty name.
  struct Case {
    std::string head, body, court;
  } cases[] = {
      {"<title>Дело | Бабушкинский районный суд | Портал</title>", drop, "Бабушкинский районный суд"},
      {"<title>Карточка дела</title>", drop, "Суд по заголовку"},
      {"<title>Дело | Суд | Портал | Москва</title>", drop, "Суд по заголовку"},
      {"<title>Дело |  | Портал</title>", "", ""},
      // A breadcrumb, even one too short to name a court, keeps the wide layout's rule.
      {"<title>Дело | Бабушкинский районный суд | Портал</title>", crumbs({"Главная"}) + drop, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_card(page(c.body, c.head)).courtName, c.court) << c.head << c.body;
}

TEST(MosGorsudCard, LabelTables) {
  // A record starts where its first label comes again; rows of other shapes are passed over;
  // the rows of a table inside a cell belong to that table alone.
  auto card = parse_card(page(
      "<table><tr><td>Состояние</td><td>Принято</td></tr><tr><td colspan=2>—</td></tr>"
      "<tr><td>Дата</td><td>01.02.2024</td></tr><tr><td>Состояние</td><td>Отложено</td></tr>"
      "<tr><td>Раздел</td><td><table><tr><td>Дата</td><td>05.06.2025</td></tr><tr><td>Зал</td><td>5</td></tr>"
      "</table></td></tr></table>"));
  // The one-cell dash row does not end the first record, so the date after it still joins
  // "Принято". The second "Состояние" opens a new record, whose date stays empty because
  // 05.06.2025 sits in the inner table.
  EXPECT_EQ(card.events, (std::vector<CardEvent>{{"Принято", "2024-02-01", "", "", "", "", ""},
                                                 {"Отложено", "", "", "", "", "", ""}}));
  // The inner table is read in its own right, and its hall label makes it a hearing.
  EXPECT_EQ(card.hearings, (std::vector<CardHearing>{{"2025-06-05", "", "5", "", ""}}));
  // A date cell with the time in it, as the wide table writes it; a document without a link is no act.
  card = parse_card(page("<table><tr><td>Дата</td><td>05.06.2025 14:30</td></tr><tr><td>Стадия</td><td>С</td></tr></table>"
                         "<table><tr><td>Вид документа</td><td>Решение</td></tr><tr><td>Дата документа</td><td>01.01.2025</td></tr>"
                         "<tr><td>Вид документа</td><td>Протокол</td></tr><tr><td>Текст документа</td><td><a href=''>x</a></td></tr>"
                         "<tr><td>Вид документа</td><td>Определение</td></tr><tr><td>Примечание</td><td><a href=/d/2>y</a></td></tr>"
                         "</table>"));
  // One cell holding "05.06.2025 14:30" is split into the date and time fields.
  EXPECT_EQ(card.hearings, (std::vector<CardHearing>{{"2025-06-05", "14:30", "", "", "С"}}));
  // Three records, one act: "Решение" has no link and "Протокол" has an empty href. The link of
  // "Определение" counts although its row is labelled "Примечание", and the date of the first
  // record does not carry over.
  EXPECT_EQ(card.acts, (std::vector<CardAct>{{"Определение", "", "/d/2"}}));
}

TEST(MosGorsudCard, WrongKindOfPageIsEmpty) {
  auto card = parse_card(read_fixture("kad_arbitr_card.html"));
  EXPECT_TRUE(card::is_unreadable(card));
  // Stricter than the check before it: no field at all may be filled from another site's card,
  // including any that is_unreadable might not look at.
  EXPECT_EQ(card, ParsedCard{});
}

}  // namespace
}  // namespace dumvel::sync::mos_gorsud
