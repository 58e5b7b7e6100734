// The compact magistrates' card as its sites serve it: both templates (bold labels, "h2"
// labels), both pane containers, every docket column order and every parties table, built
// from the shapes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/gas_pravosudie.hpp"
#include "sync/page_fixture.hpp"

namespace dumvel::sync::gas_pravosudie {
namespace {

using card::CardEvent;
using card::CardParty;
using card::ParsedCard;
using Cells = std::vector<std::string>;

// T1 writes every table as "table.tablcont" with "td > b" labels and values ending in a
// no-break space, under a section heading row; T2 writes "td > h2" labels and "thead"
// captions, its data cells "td.vert-align".
enum class Template { Bold, H2 };
// The panes: "div.tab-content" children of "#contentt", or its "div#cont1..N" children.
enum class Panes { TabContent, Numbered };

// Text goes into the markup unescaped here and in value_cell, so a row may hold entities such as
// "&nbsp;" on purpose.
std::string label_cell(Template t, const std::string& text) {
  return t == Template::Bold ? "<td><b>" + text + "</b></td>" : "<td><h2>" + text + "</h2></td>";
}
// The no-break space comes after the value in T1 and before it in T2. The expected values have
// none, so the parser has to trim it at both ends.
std::string value_cell(Template t, const std::string& text) {
  return t == Template::Bold ? "<td>" + text + "&nbsp;</td>" : "<td class=\"vert-align\">&nbsp;" + text + "</td>";
}
// Makes a row with a single cell. Under T2 its "h2" looks just like a label, only with no value
// beside it; accused_person puts such rows into a T2 table.
std::string section_row(const std::string& heading, std::size_t span) {
  return "<tr><td colspan=\"" + std::to_string(span) + "\"><h2>" + heading + "</h2></td></tr>";
}

// A table of label/value rows; T1 opens it with an empty row and a section heading.
std::string label_table(Template t, const std::vector<Cells>& rows, const std::string& section) {
  // Only T1 uses `section`. Each row needs at least its label in row[0]; the cells after it are
  // values, and more than one of them gives the transposed parties table.
  std::string out = t == Template::Bold ? "<table class=\"tablcont\"><tr></tr>" + section_row(section, 2)
                                        : "<table class=\"table table-condensed\">";
  for (const auto& row : rows) {
    out += "<tr>" + label_cell(t, row[0]);
    for (std::size_t i = 1; i < row.size(); ++i) out += value_cell(t, row[i]);
    out += "</tr>";
  }
  return out + "</table>";
}

// A table with a caption row: T1's first row after the section heading, T2's "thead".
std::string caption_table(Template t, const Cells& captions, const std::vector<Cells>& rows,
                          const std::string& section) {
  std::string out;
  // In T1 the captions are an ordinary row of the same table, marked off from data only by their
  // bold text, and a section heading stands above them. In T2 they have a "thead" of their own and
  // `section` is ignored, which is why the T2 callers pass "".
  if (t == Template::Bold) {
    out = "<table class=\"tablcont\">" + section_row(section, captions.size()) + "<tr>";
    for (const auto& c : captions) out += "<td align=\"center\"><b>" + c + "</b></td>";
    out += "</tr>";
  } else {
    out = "<table class=\"table\"><thead class=\"vert-align\"><tr class=\"text-center\">";
    for (const auto& c : captions) out += "<td class=\"vert-align\"><h2>" + c + "</h2></td>";
    out += "</tr></thead><tbody>";
  }
  for (const auto& row : rows) {
    out += "<tr>";
    for (const auto& cell : row) out += value_cell(t, cell);
    out += "</tr>";
  }
  // T1 ends with a row without cells, which must not turn into an event.
  return out + (t == Template::Bold ? "<tr></tr></table>" : "</tbody></table>");
}

// ---- the docket ----------------------------------------------------------------------

enum Field { kName, kResult, kDate, kTime, kJudge, kPosted };

// Field is the index into this array, so the names here, the enum and DocketRow::at must keep the
// same order. `short_result` changes the result's caption alone. The strings are static, so the
// returned reference stays valid.
const std::string& caption(Field f, bool short_result) {
  static const std::string names[] = {"Наименование события", "Результат события", "Дата события",
                                      "Время события",        "Судья",             "Дата размещения"};
  static const std::string result = "Результат";
  return f == kResult && short_result ? result : names[f];
}

// One docket line as printed, with the date expected from it beside it. `iso` is no column, so
// `at` cannot reach it; it has to be changed by hand together with `date`.
struct DocketRow {
  std::string name, result, date, time, judge, posted;
  std::string iso;  // the date as the card gives it
  const std::string& at(Field f) const {
    const std::string* all[] = {&name, &result, &date, &time, &judge, &posted};
    return *all[f];
  }
};

// Rows out of date order, one without a date, a time of "00:00" kept as printed.
const std::vector<DocketRow>& docket_rows() {
  // Only the second row is a hearing, and the tests count on exactly one, dated 2026-03-12. Its
  // result holds a date in brackets, which must stay part of the text. The last row has nothing
  // but a name and is still an event.
  static const std::vector<DocketRow> rows = {
      {"Регистрация поступившего в суд дела", "", "03.02.2026", "09:12", "", "03.02.2026", "2026-02-03"},
      {"Судебное заседание", "Перенесено по причинам: неявка ответчика; Принято решение (12.03.2026): отложить",
       "12.03.2026", "10:30", "Решение принял: Соколова С.С.", "04.02.2026", "2026-03-12"},
      {"Подготовка дела (Собеседование)", "Принято решение: назначить", "20.02.2026", "00:00",
       "Решение принял: Соколова С.С.", "05.02.2026", "2026-02-20"},
      {"Передача дела судье", "", "", "", "", "", ""},
  };
  return rows;
}

// Keeps the markup and the events expected from it together, both made from docket_rows, so that a
// change of the rows reaches both.
struct Docket {
  std::string table;
  std::vector<CardEvent> events;
};

// The docket in one column order, with one more row cut short that is not read.
Docket docket(Template t, const std::vector<Field>& order, bool short_result = false) {
  Cells captions;
  for (Field f : order) captions.push_back(caption(f, short_result));
  Docket out;
  std::vector<Cells> rows;
  // A column missing from this order leaves its field empty in the expected event, as the parser
  // has nothing to read it from.
  const auto has = [&](Field f) { return std::find(order.begin(), order.end(), f) != order.end(); };
  for (const auto& r : docket_rows()) {
    Cells cells;
    for (Field f : order) cells.push_back(r.at(f));
    rows.push_back(cells);
    // The values follow the fields of CardEvent: name, date, time, location, result, basis, note.
    // The judge's cell is expected in the note, location and basis stay empty, and the posting
    // date appears nowhere. Name and date are taken without asking `has`, so every order must
    // contain both.
    out.events.push_back({r.name, r.iso, has(kTime) ? r.time : "", "", has(kResult) ? r.result : "", "",
                          has(kJudge) ? r.judge : ""});
  }
  // Two cells are fewer than the shortest order in kOrders has (four), so this row never lines up
  // with the captions. If it were read, the events would be one too many.
  rows.push_back({"Лишняя строка", "01.01.2026"});
  out.table = caption_table(t, captions, rows, "ДВИЖЕНИЕ ДЕЛА");
  return out;
}

// ---- the parties ---------------------------------------------------------------------

struct PartiesPane {
  // The title becomes the tab's text and the table its pane; `parties` is what the parser must
  // make of them, in table order.
  std::string title;
  std::string table;
  std::vector<CardParty> parties;
};

// The fields are role, name, articles and taxpayer number, in this order.
const CardParty kPlaintiff{"Истец", "Иванов Иван Иванович", "", ""};
const CardParty kDefendant{"Ответчик", "ООО \"Ромашка\"", "", ""};

// Role first, name second, more columns after (T2 only: T1 has no columnar form).
PartiesPane role_then_name(const std::string& title) {
  // The demands in the third column have no place in CardParty, so the expected parties leave them
  // out.
  return {title,
          caption_table(Template::H2,
                        {"Процессуальный статус лица, участвующего в деле", "Лицо, участвующее в деле (ФИО, наименование)",
                         "Требования (встречные требования)"},
                        {{"Истец", "Иванов Иван Иванович", "о взыскании"}, {"Ответчик", "ООО \"Ромашка\"", ""}}, ""),
          {kPlaintiff, kDefendant}};
}

// The name first with the taxpayer numbers after, on a court order card.
PartiesPane name_then_role_with_numbers() {
  // With the name in the first column, a parser that went by position would swap name and role;
  // the captions have to decide. The expected taxpayer number stays empty although the table
  // prints one for the first party.
  return {"СТОРОНЫ",
          caption_table(Template::H2,
                        {"Сторона по делу (ФИО, наименование)", "Процессуальный статус", "ИНН", "КПП", "ОГРН/ОГРИП"},
                        {{"ПАО \"Банк\"", "Взыскатель", "7700000000", "111111111", "0000000000000"},
                         {"Петров Пётр Петрович", "Должник", "", "", ""}},
                        ""),
          {{"Взыскатель", "ПАО \"Банк\"", "", ""}, {"Должник", "Петров Пётр Петрович", "", ""}}};
}

// An administrative-offence card's table: the name first, then the articles.
PartiesPane offence_columns() {
  // The articles stay empty in the expected party although two columns print them. accused_columns
  // has the same tab title and also an article list in its fourth cell, but there the articles are
  // expected. What sets the tables apart is their captions: this one has a role column.
  return {"ЛИЦА",
          caption_table(Template::H2,
                        {"Лицо, участвующее в деле", "Процессуальный статус лица, участвующего в деле",
                         "Главная статья (КоАП, ТК ...)", "Список статей кодекса (КоАП, ТК ...)",
                         "Наименование вида правонарушения"},
                        {{"Сидоров Сидор Сидорович", "Лицо, в отношении которого ведется производство по делу",
                          "ст. 12.8 ч. 1", "ст. 12.8 ч. 1", "Управление ТС в состоянии опьянения"}},
                        ""),
          {{"Лицо, в отношении которого ведется производство по делу", "Сидоров Сидор Сидорович", "", ""}}};
}

// A criminal card's accused under "ЛИЦА": no role column, the articles in the fourth cell.
PartiesPane accused_columns() {
  // No cell says «Подсудимый»: the parser has to supply this role itself. The date and the verdict
  // between name and articles are not part of the party.
  return {"ЛИЦА",
          caption_table(Template::H2, {"ФИО", "Дата вынесения приговора", "Приговор", "Перечень статей"},
                        {{"Волков Василий Васильевич", "12.03.2026", "Обвинительный приговор", "ст. 158 ч. 1"}}, ""),
          {{"Подсудимый", "Волков Василий Васильевич", "ст. 158 ч. 1", ""}}};
}

// A criminal card's defenders under "СТОРОНЫ".
PartiesPane defenders() {
  // In pages() this pane comes after one with the accused, so it also checks that parties are
  // collected from several panes, one after the other.
  return {"СТОРОНЫ",
          caption_table(Template::H2, {"Процессуальный статус", "Лицо, участвующее в деле"},
                        {{"Защитник", "Адвокат Орлова О.О."}}, ""),
          {{"Защитник", "Адвокат Орлова О.О.", "", ""}}};
}

// T1's transposed table: one row per field, one cell per party.
PartiesPane transposed() {
  // Each party is read downwards: the second cells of the first two rows give «Истец» and «Иванов
  // Иван Иванович», the third cells the defendant. The row of demands is left out of the result,
  // and its empty cells must not cost a party.
  return {"СТОРОНЫ ПО ДЕЛУ (ТРЕТЬИ ЛИЦА)",
          label_table(Template::Bold,
                      {{"Вид лица, участвующего в деле", "Истец", "Ответчик", "Иное лицо"},
                       {"Лицо, участвующее в деле (ФИО, наименование)", "Иванов Иван Иванович", "ООО \"Ромашка\"",
                        "Управление Росреестра"},
                       {"Требования (встречные требования)", "о взыскании", "", ""}},
                      "СТОРОНЫ ПО ДЕЛУ"),
          {kPlaintiff, kDefendant, {"Иное лицо", "Управление Росреестра", "", ""}}};
}

// One person as label/value rows: an administrative-offence card.
PartiesPane offence_person(Template t) {
  // The article row is printed but not expected in the party, the same as for an offence in
  // columns.
  return {"СТОРОНЫ",
          label_table(t,
                      {{"Вид участника производства", "Лицо, в отношении которого ведется производство по делу"},
                       {"Сторона по делу (ФИО, наименование)", "Сидоров Сидор Сидорович"},
                       {"Главная статья (КоАП, ТК ...)", "ст. 20.21"},
                       {"Наименование вида правонарушения", "Появление в общественных местах"}},
                      "СВЕДЕНИЯ О ПРИВЛЕКАЕМОМ ЛИЦЕ"),
          {{"Лицо, в отношении которого ведется производство по делу", "Сидоров Сидор Сидорович", "", ""}}};
}

// One person as label/value rows: a criminal card's accused, under three section headings.
PartiesPane accused_person(Template t) {
  std::string table = label_table(t,
                                  {{"ФИО подсудимого", "Волков Василий Васильевич"},
                                   {"Основная статья (по обвинению)", "ст. 158 ч. 2"}},
                                  "СВЕДЕНИЯ О ЛИЦЕ");
  // These rows carry a date and a verdict about the same person, so they must neither start a
  // second party nor change the first.
  const std::string more = section_row("СВЕДЕНИЯ О ПРЕСТУПЛЕНИИ", 2) + "<tr>" + label_cell(t, "Дата вынесения приговора (опр., пост.)") +
                           value_cell(t, "12.03.2026") + "</tr>" + section_row("РЕШЕНИЕ", 2) + "<tr>" +
                           label_cell(t, "Приговор (опр., пост.)") + value_cell(t, "Обвинительный приговор") + "</tr>";
  // label_table returns a finished table, so the further rows go in just before its closing tag
  // and the whole stays one table.
  table.insert(table.rfind("</table>"), more);
  // Here the articles are expected, unlike on an offence card, and again the role is not printed
  // as a value of its own.
  return {"ЛИЦА", table, {{"Подсудимый", "Волков Василий Васильевич", "ст. 158 ч. 2", ""}}};
}

// ---- the page ------------------------------------------------------------------------

struct Page {
  // pages() fills this struct by position, so the order of the fields matters. The last two have
  // defaults, and an entry may stop before them. `label` only names the variant when a check
  // fails.
  std::string label;
  Template t = Template::H2;
  Panes panes = Panes::TabContent;
  std::string heading;      // the card block's "h2"
  std::string number;       // the number it gives
  std::string main_title;   // "ДЕЛО" or "МАТЕРИАЛ"
  Cells judge;              // the judge's label row
  std::string docket_title;
  Docket docket;
  std::vector<PartiesPane> parties;
  std::string before_heading = "";  // text nodes the site leaves before the heading
  std::vector<Cells> main_extra = {};
};

// Written both in the court's block and in the page title.
const std::string kCourt = "Судебный участок № 3 Кировского судебного района г. Самары";

// Writes a tab in the three ways the sites do. `i` counts from 0 but the ids from 1, so the first
// tab is "tab1" and belongs to "cont1". Spaces and line breaks around a title must not keep it
// from being recognised.
std::string tab(const Page& p, std::size_t i, const std::string& title) {
  if (p.panes == Panes::Numbered)
    return "<li id=\"tab" + std::to_string(i + 1) + "\"><a href=\"#\">" + title + "</a></li>";
  if (p.t == Template::Bold) return "<li><span>&nbsp;" + title + "&nbsp;</span></li>";
  return i == 0 ? "<li class=\"active\">\n  <span>" + title + "</span>\n</li>" : "<li><span>" + title + "</span></li>";
}

// Every pane but the first is hidden by its style. Docket and parties are in hidden panes, so the
// parser may not skip what a browser would not show.
std::string pane(const Page& p, std::size_t i, const std::string& table) {
  const std::string hidden = i == 0 ? "" : " style=\"display: none;\"";
  if (p.panes == Panes::Numbered) return "<div id=\"cont" + std::to_string(i + 1) + "\"" + hidden + ">" + table + "</div>";
  return "<div class=\"tab-content\"" + hidden + ">" + table + "</div>";
}

std::string html(const Page& p) {
  // The identifier has to be the first row, because T1 removes it by position just below.
  std::vector<Cells> main = {{"Уникальный идентификатор дела", "63MS0003-01-2026-000231-55"}, p.judge,
                             {"Категория", "Иски о взыскании сумм по договору займа"}};
  if (p.t == Template::Bold) main.erase(main.begin());  // T1 never writes the identifier
  for (const auto& extra : p.main_extra) main.push_back(extra);
  std::vector<std::pair<std::string, std::string>> tabs = {{p.main_title, label_table(p.t, main, "ОСНОВНЫЕ СВЕДЕНИЯ")},
                                                           {p.docket_title, p.docket.table}};
  for (const auto& party : p.parties) tabs.emplace_back(party.title, party.table);
  // The last pane has no table at all and must add nothing to the card.
  tabs.emplace_back("СУДЕБНЫЙ АКТ", "<div class=\"WordSection1\"><p class=\"MsoNormal\">РЕШЕНИЕ</p></div>");
  std::string bar = "<ul id=\"tabs\">", panes = "<div id=\"contentt\">";
  // This child of the container is no pane, so on T1 pages the panes cannot be matched to the tabs
  // by counting children.
  if (p.t == Template::Bold) panes += "<noscript>Включите JavaScript</noscript>";
  // Tab and pane of the same index come from the same entry; only their position, or the number in
  // their ids, ties them together.
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    bar += tab(p, i, tabs[i].first);
    panes += pane(p, i, tabs[i].second);
  }
  // The page declares windows-1251, yet its text is given as it is written here. The expected
  // Cyrillic values come out right only if the parser does not convert it again. The tabs and
  // panes lie inside the content block, after the heading.
  return test::page("<div id=\"court_name\">" + kCourt + "</div><div class=\"content lawcase-content\">" +
                        p.before_heading + "<h2>" + p.heading + "</h2>" + bar + "</ul>" + panes + "</div></div>",
                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"><title>" + kCourt +
                        "</title>");
}

// The result stands second, third or fourth, and the time or the judge may be missing, so a column
// can be found only by its caption. Name and date are in every order, as docket() needs. pages()
// picks the orders by index.
const std::vector<Field> kOrders[] = {
    {kName, kResult, kDate, kTime, kJudge, kPosted}, {kName, kDate, kTime, kResult, kJudge, kPosted},
    {kName, kResult, kDate, kTime, kPosted},         {kName, kDate, kTime, kResult, kJudge},
    {kName, kDate, kResult, kJudge},                 {kName, kDate, kTime, kResult},
};

// Stray text put in front of the heading on some pages; the expected numbers are free of it.
const std::string kBom = "п»їп»їп»ї";
// Holds "b" elements, the tag T1 uses for its labels, but outside any table.
const std::string kWarning =
    "<br />\n<b>Warning</b>:  Undefined variable $x in <b>/var/www/modules/sud_delo/case.php</b> on line <b>12</b><br />\n";

std::vector<Page> pages() {
  using T = Template;
  // The docket and the parties must be built with the same template as their page; nothing checks
  // this, and a mixture would be a page of neither kind. Each entry has the judge «Соколова С.С.»
  // under one of several labels, since the test expects that one name throughout. The first entry
  // is also the base page of MainPaneLabels.
  return {
      {"T2, columnar parties, the commonest order", T::H2, Panes::TabContent, "ДЕЛО № 2-231/2026", "2-231/2026",
       "ДЕЛО", {"Председательствующий судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::H2, kOrders[0]),
       {role_then_name("СТОРОНЫ")}, kBom},
      {"T2, a court order's numbers columns", T::H2, Panes::TabContent, "Дело № 2-1045/2026", "2-1045/2026", "ДЕЛО",
       {"Передано в производство судье", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::H2, kOrders[1]),
       {name_then_role_with_numbers()}, kWarning},
      {"T2, a material", T::H2, Panes::TabContent, "МАТЕРИАЛ № М-1234/2026", "М-1234/2026", "МАТЕРИАЛ",
       {"Дело находится в производстве судьи", "Соколова С.С."}, "ДВИЖЕНИЕ МАТЕРИАЛА", docket(T::H2, kOrders[2], true),
       {role_then_name("СТОРОНЫ ПО ДЕЛУ")}},
      {"T2, an offence card's columns under ЛИЦА", T::H2, Panes::TabContent, "ДЕЛО № 5-77/2026", "5-77/2026", "ДЕЛО",
       {"Судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::H2, kOrders[3]), {offence_columns()}},
      {"T2, a criminal card's accused and defenders", T::H2, Panes::TabContent, "дело № 1-12/2026", "1-12/2026",
       "ДЕЛО", {"Председательствующий судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::H2, kOrders[4]),
       {accused_columns(), defenders()}},
      {"T2, a criminal card's accused as labels", T::H2, Panes::TabContent, "Материал № 4/17-3/2026", "4/17-3/2026",
       "МАТЕРИАЛ", {"Судья", "Соколова С.С."}, "ДВИЖЕНИЕ МАТЕРИАЛА", docket(T::H2, kOrders[5]),
       {accused_person(T::H2), defenders()}},
      {"T2, the regional panes", T::H2, Panes::Numbered, "ДЕЛО № 2-15/2026", "2-15/2026", "ДЕЛО",
       {"Председательствующий судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::H2, kOrders[0]),
       {role_then_name("СТОРОНЫ")}},
      {"T1, the transposed parties", T::Bold, Panes::TabContent, "ДЕЛО № 2-98/2026", "2-98/2026", "ДЕЛО",
       {"Председательствующий судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::Bold, kOrders[0]), {transposed()},
       kBom + kWarning},
      {"T1, an offence card's person", T::Bold, Panes::TabContent, "ДЕЛО № 5-301/2025", "5-301/2025", "ДЕЛО",
       {"Судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::Bold, kOrders[1]), {offence_person(T::Bold)}},
      {"T1, a criminal card's accused", T::Bold, Panes::TabContent, "Дело № 1-3/2026", "1-3/2026", "ДЕЛО",
       {"Дело находится в производстве судьи", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::Bold, kOrders[2]),
       {accused_person(T::Bold)}},
      {"T1, the regional panes", T::Bold, Panes::Numbered, "ДЕЛО № 13-12/2026", "13-12/2026", "ДЕЛО",
       {"Передано в производство судье", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::Bold, kOrders[4], true),
       {offence_person(T::Bold)}},
      {"T2, the regional panes, an offence person", T::H2, Panes::Numbered, "ДЕЛО № 5-9/2026", "5-9/2026", "ДЕЛО",
       {"Судья", "Соколова С.С."}, "ДВИЖЕНИЕ ДЕЛА", docket(T::H2, kOrders[5]), {offence_person(T::H2)}},
  };
}

TEST(CompactCard, EveryVariantGivesNumberJudgeDocketAndParties) {
  for (const auto& p : pages()) {
    SCOPED_TRACE(p.label);
    const ParsedCard card = parse_card(html(p));
    EXPECT_EQ(card.number, p.number);
    EXPECT_EQ(card.judge, "Соколова С.С.");
    EXPECT_EQ(card.courtName, kCourt);
    EXPECT_EQ(card.category, "Иски о взыскании сумм по договору займа");
    EXPECT_EQ(card.uid, p.t == Template::H2 ? "63MS0003-01-2026-000231-55" : "");
    // The events are expected in the order of the table. The rows are not in date order, so
    // sorting them would fail here.
    EXPECT_EQ(card.events, p.docket.events);
    // Only «Судебное заседание» makes a hearing; the preparation with its «Собеседование» has a
    // date and a time too, but does not.
    ASSERT_EQ(card.hearings.size(), 1u);
    EXPECT_EQ(card.hearings[0].date, "2026-03-12");
    std::vector<CardParty> parties;
    // The parties of all panes form one list, in the order of the tabs.
    for (const auto& pane : p.parties) parties.insert(parties.end(), pane.parties.begin(), pane.parties.end());
    EXPECT_EQ(card.parties, parties);
  }
}

// The main pane's other labels, its date written the other way, and the result's wordings.
TEST(CompactCard, MainPaneLabels) {
  // The base page has no dates or result in its main pane, so what is found comes from the rows
  // added below.
  Page p = pages()[0];
  // A time after a space is cut off: "2026-01-14 00:00:00" gives "2026-01-14". The same date with
  // "T00:00" is not accepted and gives "", as does a lone no-break space. In the second case the
  // date of legal force, 05.03.2026, must not replace the decision date.
  struct Case {
    std::vector<Cells> rows;
    std::string filed, decided, result;
  } cases[] = {
      {{{"Дата поступления", "14.01.2026"}, {"Дело рассмотрено (выдан приказ)", "20.01.2026"},
        {"Результат рассмотрения", "Вынесен судебный приказ"}},
       "2026-01-14", "2026-01-20", "Вынесен судебный приказ"},
      {{{"Дата поступления", "2026-01-14 00:00:00"}, {"Дата рассмотрения дела", "2026-02-01"},
        {"Результат рассмотрения по делу", "Иск удовлетворён"}, {"Дата вступления в законную силу", "05.03.2026"},
        {"Номер протокола об АП", "63 АА 123456"}},
       "2026-01-14", "2026-02-01", "Иск удовлетворён"},
      {{{"Дата вынесения постановления (определения) по делу", "12.03.2026"},
        {"Результат рассмотрения (подготовки к рассмотрению) дела", "Назначено административное наказание"}},
       "", "2026-03-12", "Назначено административное наказание"},
      {{{"Дата поступления", "2026-01-14T00:00"}, {"Дата рассмотрения дела", "&nbsp;"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    // Replaces the rows of the case before, so nothing carries over between cases.
    p.main_extra = c.rows;
    const ParsedCard card = parse_card(html(p));
    SCOPED_TRACE(c.rows[0][1]);
    EXPECT_EQ(card.filedOn, c.filed);
    EXPECT_EQ(card.decidedOn, c.decided);
    EXPECT_EQ(card.result, c.result);
  }
}

// One rule for every heading: the word «Дело» or «Материал» in any case before the first «№».
TEST(CompactCard, HeadingNumber) {
  // The word has to open the heading: «Судебное дело № 7» stays whole, and so does «Дело 7-7»,
  // which has no «№». Only the first sign is cut, so a second one remains in the number. What
  // follows is not checked for form: "11-4/18" passes with its two-digit year.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ДЕЛО № 2-231/2026", "2-231/2026"},   {"дЕлО №2-231/2026", "2-231/2026"},
      {"МАТЕРИАЛ № М-1/2026", "М-1/2026"},   {"Дело &nbsp;№&nbsp; 11-4/18 ", "11-4/18"},
      {"Дело № 2-1/2026 № 3", "2-1/2026 № 3"}, {"Производство № 7-7", "Производство № 7-7"},
      {"Дело 7-7", "Дело 7-7"},               {"Судебное дело № 7", "Судебное дело № 7"},
  };
  for (const auto& [heading, number] : cases) {
    // Each heading is tried in both layouts, here in the compact one and below in the classic one,
    // where it stands in "div.casenumber".
    EXPECT_EQ(parse_card(test::page("<div class=lawcase-content>п»ї<h2>" + heading + "</h2></div>")).number, number)
        << heading;
    const std::string classic = "<div class=casenumber>" + heading + "</div><table id=tablcont><tr><th>ДЕЛО</th></tr>"
                                "<tr><td>Судья</td><td>Иванов</td></tr></table>";
    EXPECT_EQ(parse_card(test::page(classic)).number, number) << heading;
  }
}

// Rows that do not line up with the captions are passed over; rows before the captions and
// a docket without them keep the fixed order of name, result, date, time and note.
TEST(CompactCard, DocketRowsAgainstTheirCaptions) {
  // The first row comes before the captions and is read in the fixed order. The captions then put
  // the date first and make four columns, so the rows with three and five cells drop out. The last
  // two rows have the right width but no usable name: one repeats a caption, the other is empty.
  const std::string rows =
      "<tr><td>Ранее</td><td>р</td><td>01.01.2026</td><td>09:00</td><td>п</td><td></td></tr>"
      "<tr><td>Дата события</td><td>Наименование события</td><td>Время события</td><td>Результат</td></tr>"
      "<tr><td>02.02.2026</td><td>Судебное заседание</td><td>10:00</td><td>Отложено</td></tr>"
      "<tr><td>03.02.2026</td><td>Короткая</td><td>10:00</td></tr>"
      "<tr><td>03.02.2026</td><td>Длинная</td><td>10:00</td><td></td><td>лишняя</td></tr>"
      "<tr><td>03.02.2026</td><td>Наименование события</td><td></td><td></td></tr>"
      "<tr><td>04.02.2026</td><td></td><td>11:00</td><td></td></tr>";
  // Unlike in html(), the tabs and panes stand beside the content block here, not inside it.
  const auto card = parse_card(test::page(
      "<div class=lawcase-content><h2>ДЕЛО № 1</h2></div><ul id=tabs><li>ДВИЖЕНИЕ ДЕЛА</li></ul>"
      "<div id=contentt><div class=tab-content><table>" + rows + "</table></div></div>"));
  // In the first event «р» is the result and «п», the fifth cell, the note. The second has its
  // name from the second cell and its date from the first, as the captions say.
  EXPECT_EQ(card.events, (std::vector<CardEvent>{{"Ранее", "2026-01-01", "09:00", "", "р", "", "п"},
                                                 {"Судебное заседание", "2026-02-02", "10:00", "", "Отложено", "", ""}}));
}

}  // namespace
}  // namespace dumvel::sync::gas_pravosudie
