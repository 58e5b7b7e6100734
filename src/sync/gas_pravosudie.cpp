#include "sync/gas_pravosudie.hpp"

#include <algorithm>
#include <optional>

#include "sync/compact_panes.hpp"
#include "sync/mos_gorsud.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::gas_pravosudie {
namespace {

namespace unicode = util::unicode;

using mos_gorsud::case_number;
using mos_gorsud::ddmmyyyy_to_iso;
using Rows = std::vector<html::Element>;
using Cells = std::vector<std::string>;

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(s, n)) return true;
  return false;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string at(const Cells& cells, size_t i) { return i < cells.size() ? cells[i] : std::string(); }

// Moves cell `i` out (each cell is taken once).
std::string take(Cells& cells, size_t i) { return i < cells.size() ? std::move(cells[i]) : std::string(); }

std::string at(const Cells& cells, std::optional<size_t> i) {
  return i ? at(cells, *i) : std::string();
}

struct PartyColumns {
  std::optional<size_t> role, name, inn, articles;
};

// Columns named by a parties heading row: the first role and name headings, the last
// taxpayer-number and articles headings.
PartyColumns party_columns(const Cells& c) {
  PartyColumns h;
  for (size_t i = 0; i < c.size(); ++i) {
    if (!h.role && c[i].starts_with("Вид лица")) h.role = i;
    if (!h.name && (c[i].starts_with("Фамилия / наименование") ||
                    c[i].starts_with("Фамилия/наименование")))
      h.name = i;
    if (c[i] == "ИНН") h.inn = i;
    if (c[i] == "Перечень статей") h.articles = i;
  }
  return h;
}

// One case-data pair by the classic labels; an empty value changes nothing.
void deal_pair(const std::string& label, const std::string& value, card::ParsedCard& card) {
  if (value.empty()) return;
  if (contains(unicode::to_lower(label), "судь")) {
    card.judge = value;
  } else if (label == "Категория дела") {
    card.category = value;
  } else if (label == "Дата поступления") {
    card.filedOn = ddmmyyyy_to_iso(value);
  } else if (label == "Дата рассмотрения" || label == "Дата рассмотрения дела") {
    card.decidedOn = ddmmyyyy_to_iso(value);
  } else if (label == "Результат рассмотрения" || label == "Результат рассмотрения по делу") {
    card.result = value;
  } else if (label == "Уникальный идентификатор дела") {
    card.uid = value;
  } else if (label == "Номер здания, название обособленного подразделения") {
    card.courtName = value;
  }
}

// A parties table given as cell rows: the heading row names the columns, later rows are parties.
std::vector<card::CardParty> parties_from(const std::vector<Cells>& rows) {
  std::vector<card::CardParty> parties;
  std::optional<size_t> role_col, name_col, inn_col, articles_col;
  for (const auto& c : rows) {
    if (c.size() < 2) continue;
    if (!name_col) {
      PartyColumns h = party_columns(c);
      if (!h.role && !h.name) continue;
      role_col = h.role;
      name_col = h.role ? std::optional<size_t>(*h.role + 1) : h.name;
      inn_col = h.inn;
      articles_col = h.articles;
      continue;
    }
    if (*name_col >= c.size() || c[*name_col].empty()) continue;
    parties.push_back({at(c, role_col), c[*name_col], at(c, articles_col), at(c, inn_col)});
  }
  return parties;
}

// The case number of the print call's argument, which may carry earlier and material numbers.
std::string print_call_number(std::string_view page) {
  constexpr std::string_view kCall = "openPrintWinCases('";
  size_t start = page.find(kCall);
  if (start == std::string_view::npos) return {};
  start += kCall.size();
  size_t end = page.find('\'', start);
  if (end == std::string_view::npos) return {};
  return std::string(case_number(page.substr(start, end - start)));
}

std::string last_modified(const html::Document& doc) {
  auto info = doc.select_first(".publishInfo");
  if (!info) return {};
  std::string t = clean(info->text());
  constexpr std::string_view kWord = "изменено";
  size_t pos = t.find(kWord);
  if (pos == std::string::npos) return {};
  std::string_view rest = unicode::trim(std::string_view(t).substr(pos + kWord.size()));
  while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  return std::string(unicode::trim(rest));
}

// Docket rows of the classic movement table.
std::vector<card::CardEvent> classic_movement(const Rows& rows) {
  std::vector<card::CardEvent> events;
  events.reserve(rows.size());
  for (const auto& row : rows) {
    Cells c = cells_of(row);
    if (c.size() < 4 || c[0] == "Наименование события") continue;
    card::CardEvent e{take(c, 0), ddmmyyyy_to_iso(c[1]), take(c, 2), take(c, 3), take(c, 4), take(c, 5), take(c, 6)};
    if (!e.name.empty()) events.push_back(std::move(e));
  }
  return events;
}

std::vector<card::CardAct> acts_section(const Rows& rows) {
  std::vector<card::CardAct> acts;
  for (const auto& row : rows) {
    auto link = row.select_first("a");
    if (!link) continue;
    auto href = link->attr("href");
    if (!href || href->empty()) continue;
    std::string date;
    for (const auto& value : cells_of(row)) {
      date = ddmmyyyy_to_iso(value);
      if (!date.empty()) break;
    }
    acts.push_back({clean(link->text()), date, *href});
  }
  return acts;
}

void lower_court_section(const Rows& rows, card::ParsedCard& card) {
  for (const auto& [label, value] : label_value(rows)) {
    if (value.empty() || !contains(label, "первой инстанции")) continue;
    // Cassation cards put the magistrate's court plot in the row of the first-instance judge.
    if (label.starts_with("Судья") && !value.starts_with("Судебный участок"))
      card.lowerJudge = value;
    else if (label.starts_with("Суд"))
      card.lowerCourt = value;
    else if (contains(label, "Номер дела"))
      card.lowerNumber = value;
  }
}

std::string section_title(const html::Element& table) {
  auto th = table.select_first("th");
  return th ? unicode::to_upper(clean(th->text())) : std::string();
}

template <typename T>
void append(std::vector<T>& to, std::vector<T> items) {
  for (auto& item : items) to.push_back(std::move(item));
}

// Cassation cards head their docket "СЛУШАНИЯ" where other cards say "ДВИЖЕНИЕ ДЕЛА"; it is
// the card's docket only on a card without a movement section, so those parse as they did.
struct Sittings {
  bool movement = false;
  std::optional<std::vector<card::CardEvent>> events;

  void use_unless_movement(std::vector<card::CardEvent>& docket) {
    if (!movement && events) docket = std::move(*events);
  }
};

constexpr std::string_view kSittingsTitle = "СЛУШАНИЯ";

// The sittings heading is that word alone: "СУДЕБНЫЕ АКТЫ ПО ИТОГАМ СЛУШАНИЯ" and "УЧАСТНИКИ
// СЛУШАНИЯ" are acts and parties. The title comes upper-cased.
bool is_sittings_title(std::string_view title) { return unicode::trim(title) == kSittingsTitle; }

void classic_section(const html::Element& table, card::ParsedCard& card, Sittings& sittings) {
  std::string title = section_title(table);
  Rows rows = table.select("tr");
  if (contains(title, "ДВИЖЕНИЕ ДЕЛА")) {
    card.events = classic_movement(rows);
    sittings.movement = true;
  } else if (is_sittings_title(title))
    sittings.events = classic_movement(rows);
  else if (contains(title, "СУДЕБНЫЕ АКТЫ"))
    card.acts = acts_section(rows);
  else if (contains_any(title, {"СТОРОН", "УЧАСТНИК", "УЧАСТВУЮЩ", "ПОДСУДИМ", "ОБВИНЯЕМ", "ЛИЦА"}))
    append(card.parties, parse_parties(rows));
  else if (contains_any(title, {"НИЖЕСТОЯЩЕМ СУДЕ", "ПЕРВОЙ ИНСТАНЦИИ"}))
    lower_court_section(rows, card);
  else if (title == "ДЕЛО")
    parse_deal(rows, card);
}

// A date of the compact card's main pane: "dd.mm.yyyy", or "yyyy-mm-dd" with or without a
// time after it, as one site writes it.
std::string compact_date(std::string_view value) {
  if (std::string iso = ddmmyyyy_to_iso(value); !iso.empty()) return iso;
  const std::string_view v = unicode::trim(value);
  const auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (v[i] < '0' || v[i] > '9') return false;
    return true;
  };
  if (v.size() < 10 || (v.size() > 10 && v[10] != ' ')) return {};
  if (!digits(0, 4) || v[4] != '-' || !digits(5, 2) || v[7] != '-' || !digits(8, 2)) return {};
  return std::string(v.substr(0, 10));
}

// The compact card's main pane: the classic labels, and those its sites write instead. Each of
// its four judge labels ("Председательствующий судья", "Передано в производство судье", "Дело
// находится в производстве судьи", "Судья") names a judge.
void compact_deal_pair(const std::string& label, const std::string& value, card::ParsedCard& card) {
  if (value.empty()) return;
  if (label == "Дата поступления")
    card.filedOn = compact_date(value);
  else if (label == "Категория")
    card.category = value;
  else if (label == "Дата рассмотрения" || label == "Дата рассмотрения дела" ||
           label == "Дело рассмотрено (выдан приказ)" || label == "Дата вынесения постановления (определения) по делу")
    card.decidedOn = compact_date(value);
  else if (label == "Результат рассмотрения (подготовки к рассмотрению) дела")
    card.result = value;
  else
    deal_pair(label, value, card);
}

// A tab's title, upper-cased, decides its pane: the main pane ("ДЕЛО", "МАТЕРИАЛ"), the docket
// ("ДВИЖЕНИЕ ДЕЛА", "ДВИЖЕНИЕ МАТЕРИАЛА"), parties ("СТОРОНЫ…", "ЛИЦА"; a criminal card has both).
void compact_tab(const std::string& title, const html::Element& pane, card::ParsedCard& card, Sittings& sittings) {
  Rows rows = pane.select("tr");
  if (title.starts_with("ДВИЖЕНИЕ") || contains(title, "ДВИЖЕНИЕ ДЕЛА")) {
    card.events = compact::docket(rows);
    sittings.movement = true;
  } else if (is_sittings_title(title)) {
    sittings.events = compact::docket(rows);
  } else if (title == "ДЕЛО" || title == "МАТЕРИАЛ") {
    for (const auto& [label, value] : label_value(rows)) compact_deal_pair(label, value, card);
  } else if (title.starts_with("СТОРОНЫ") || contains(title, "ЛИЦА")) {
    append(card.parties, compact::parties(rows));
  }
}

// The panes, one per tab in tab order: the "tab-content" children of "#contentt", or on one
// regional variant its "div" children with the ids "cont1", "cont2", ….
Rows compact_panes(const html::Document& doc) {
  Rows panes = doc.select("#contentt > .tab-content");
  if (!panes.empty()) return panes;
  const auto box = doc.select_first("#contentt");
  if (!box) return panes;
  constexpr std::string_view kPaneId = "cont";
  for (auto e = box->first_element_child(); e; e = e->next_element_sibling()) {
    const auto id = e->attr("id");
    if (e->name() != "div" || !id || !id->starts_with(kPaneId) || id->size() == kPaneId.size()) continue;
    if (std::all_of(id->begin() + kPaneId.size(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
      panes.push_back(*e);
  }
  return panes;
}

// ---- the tabbed layout ---------------------------------------------------------------
// Tabs in "ul#case_bookmarks", panes "div.lawcase-tab-content" with ids "tab_content_<tab>",
// each holding "table.law-case-table". The same tables come again for phones (in
// "div.mobile-lawcase-item") and in a hidden print copy; only the panes' own are read.

// A row's "th" and "td" cells in order, cleaned: headings are "th" on some courts, bold "td" on others.
// Reads a table's rows one at a time into buffers it keeps, so a long docket costs no list
// of rows and no allocation per row beyond the cells' own texts.
class RowReader {
 public:
  // The row's cleaned cells; valid until the next call (their texts may be moved out).
  Cells& cells(const html::Element& row) {
    cells_.clear();
    for (auto e = row.first_element_child(); e; e = e->next_element_sibling()) {
      const std::string name = e->name();
      if (name != "td" && name != "th") continue;
      text_.clear();
      e->append_text(text_);
      cells_.push_back(clean(text_));
    }
    return cells_;
  }

 private:
  Cells cells_;
  std::string text_;
};

std::vector<Cells> table_cells(const html::Element& table) {
  const Rows trs = table.select("tr");
  std::vector<Cells> rows;
  rows.reserve(trs.size());
  RowReader reader;
  for (const auto& row : trs) rows.push_back(reader.cells(row));
  return rows;
}

// The first pane whose id satisfies `wanted`.
template <typename Pred>
std::optional<html::Element> pane_where(const Rows& panes, Pred wanted) {
  for (const auto& p : panes)
    if (auto id = p.attr("id"); id && wanted(*id)) return p;
  return std::nullopt;
}

std::optional<html::Element> pane(const Rows& panes, std::string_view tab) {
  return pane_where(panes, [&](const std::string& id) { return id == "tab_content_" + std::string(tab); });
}

// The pane's tables without the phone repeats.
Rows pane_tables(const std::optional<html::Element>& p) {
  if (!p) return {};
  auto phone = p->select("div.mobile-lawcase-item table");
  Rows out;
  for (const auto& t : p->select("table.law-case-table"))
    if (std::find(phone.begin(), phone.end(), t) == phone.end()) out.push_back(t);
  return out;
}

bool heading_names(const Cells& heading, std::string_view name) {
  return std::find(heading.begin(), heading.end(), name) != heading.end();
}

// The case pane's labels: the classic ones, and those this layout writes instead.
void tabbed_deal_pair(const std::string& label, const std::string& value, card::ParsedCard& card) {
  if (value.empty()) return;
  if (label == "Докладчик")
    card.judge = value;
  else if (label == "Категория")
    card.category = value;
  else if (label == "Районный суд" || label == "Суд первой инстанции")
    card.lowerCourt = value;
  else if (label == "Номер производства по делу в суде 1-ой инстанции")
    card.lowerNumber = value;
  else if (label == "Решение")
    card.result = value;
  else
    deal_pair(label, value, card);
}

struct EventColumns {
  std::optional<size_t> name, date, time, place, result, basis, note;
};

// Columns by heading text: their order differs between courts and instances.
EventColumns event_columns(const Cells& h) {
  EventColumns c;
  for (size_t i = 0; i < h.size(); ++i) {
    const auto& t = h[i];
    if (t == "Наименование события") c.name = i;
    else if (t == "Дата" || t == "Дата события") c.date = i;
    else if (t == "Время" || t == "Время слушания" || t == "Время события") c.time = i;
    else if (t == "Место проведения" || t == "Зал судебного заседания") c.place = i;
    else if (t == "Результат события") c.result = i;
    else if (t.starts_with("Основание")) c.basis = i;
    else if (t == "Примечание") c.note = i;
  }
  return c;
}

// The rows after the heading row; each cell is moved out once (a column names one field).
std::vector<card::CardEvent> tabbed_events(const Rows& rows, const Cells& heading, RowReader& reader) {
  std::vector<card::CardEvent> events;
  events.reserve(rows.size());
  EventColumns col = event_columns(heading);
  const auto take_at = [](Cells& c, std::optional<size_t> i) { return i ? take(c, *i) : std::string(); };
  for (size_t r = 1; r < rows.size(); ++r) {
    Cells& c = reader.cells(rows[r]);
    card::CardEvent e{take_at(c, col.name), ddmmyyyy_to_iso(at(c, col.date)), take_at(c, col.time),
                      take_at(c, col.place), take_at(c, col.result), take_at(c, col.basis), take_at(c, col.note)};
    if (!e.name.empty() && !e.date.empty()) events.push_back(std::move(e));
  }
  return events;
}

// The number in a card's heading "<word> № <number>", the word "Дело" or "Материал" in any
// letter case: the text after the first "№", trimmed. Any other heading is the number whole.
// Either way it is read as the print call's is.
std::string heading_number(const html::Element& heading) {
  const std::string t = clean(heading.text());
  constexpr std::string_view kSign = "№";
  std::string_view number = t;
  if (const auto sign = t.find(kSign); sign != std::string::npos) {
    const std::string word = unicode::to_lower(unicode::trim(number.substr(0, sign)));
    if (word == "дело" || word == "материал") number = unicode::trim(number.substr(sign + kSign.size()));
  }
  return std::string(case_number(number));
}

// The docket: the first of the tables whose heading row names the event column. Whether there was one.
bool tabbed_docket(const Rows& tables, std::vector<card::CardEvent>& events) {
  for (const auto& table : tables) {
    const Rows rows = table.select("tr");
    if (rows.empty()) continue;
    RowReader reader;
    const Cells heading = reader.cells(rows.front());
    if (!heading_names(heading, "Наименование события")) continue;
    events = tabbed_events(rows, heading, reader);
    return true;
  }
  return false;
}

// The pane of the tab titled "Слушания" ("tab_id_<name>" shows "tab_content_<name>").
std::optional<html::Element> sittings_pane(const html::Document& doc, const Rows& panes) {
  constexpr std::string_view kTabId = "tab_id_";
  for (const auto& tab : doc.select("#case_bookmarks li")) {
    const auto id = tab.attr("id");
    if (!id || !id->starts_with(kTabId) || !is_sittings_title(unicode::to_upper(clean(tab.text())))) continue;
    return pane(panes, std::string_view(*id).substr(kTabId.size()));
  }
  return std::nullopt;
}

std::optional<html::Element> tabbed_heading(const html::Document& doc) {
  return doc.select_first("#case_window div.case-num");
}

bool is_tabbed(const html::Document& doc, const std::optional<html::Element>& heading) {
  return heading || doc.select_first("#tab_content_Case table.law-case-table");
}

void parse_tabbed(const html::Document& doc, const std::optional<html::Element>& heading, card::ParsedCard& card) {
  if (heading) card.number = heading_number(*heading);
  const Rows panes = doc.select("div.lawcase-tab-content");
  if (auto tables = pane_tables(pane(panes, "Case")); !tables.empty()) {
    for (const auto& c : table_cells(tables.front()))
      if (c.size() >= 2 && !c[0].empty()) tabbed_deal_pair(c[0], c[1], card);
  }
  if (!tabbed_docket(pane_tables(pane(panes, "EventList")), card.events))
    tabbed_docket(pane_tables(sittings_pane(doc, panes)), card.events);
  for (const auto& table : pane_tables(pane(panes, "PersonList"))) {
    auto rows = table_cells(table);
    if (rows.empty() || !heading_names(rows.front(), "Вид лица, участвующего в деле") ||
        !heading_names(rows.front(), "Фамилия / наименование"))
      continue;
    append(card.parties, parties_from(rows));
    break;
  }
  auto documents = pane_where(panes, [](const std::string& id) { return id.starts_with("tab_content_Document"); });
  for (const auto& table : pane_tables(documents)) card.acts = acts_section(table.select("tr"));
}

void build_instances(card::ParsedCard& card) {
  card.instances.clear();
  bool has_lower = !card.lowerCourt.empty() || !card.lowerNumber.empty();
  if (!card.courtName.empty() || !card.number.empty()) {
    card.instances.push_back({has_lower ? "Текущая инстанция" : "Первая инстанция", card.courtCode,
                              card.courtName, card.number, card.filedOn, card.result, ""});
  }
  if (has_lower) {
    card.instances.push_back(
        {"Первая инстанция", card.lowerCourt, card.lowerCourt, card.lowerNumber, "", "", ""});
  }
}

}  // namespace

std::string clean(std::string_view s) {
  // U+00A0 is White_Space, so collapsing White_Space also turns it into a space.
  return unicode::collapse_white_space(s);
}

std::string extract_vnkod(std::string_view page) {
  constexpr std::string_view kKey = "vnkod=";
  size_t pos = page.find(kKey);
  if (pos == std::string_view::npos) return {};
  size_t start = pos + kKey.size();
  size_t end = start;
  while (end < page.size() && ascii_alnum(page[end])) ++end;
  return std::string(page.substr(start, end - start));
}

std::vector<std::string> cells_of(const html::Element& row) {
  const auto tds = row.select("td");
  Cells cells;
  cells.reserve(tds.size());
  std::string text;  // each cell's raw text in turn, in one buffer
  for (const auto& td : tds) {
    text.clear();
    td.append_text(text);
    cells.push_back(clean(text));
  }
  return cells;
}

std::vector<std::pair<std::string, std::string>> label_value(const Rows& rows) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& row : rows) {
    auto tds = row.select("td");
    if (tds.size() < 2) continue;
    std::string label = clean(tds[0].text());
    if (label.empty()) continue;
    pairs.emplace_back(std::move(label), clean(tds[1].text()));
  }
  return pairs;
}

void parse_deal(const Rows& rows, card::ParsedCard& card) {
  for (const auto& [label, value] : label_value(rows)) deal_pair(label, value, card);
}

std::vector<card::CardParty> parse_parties(const Rows& rows) {
  std::vector<Cells> cells;
  for (const auto& row : rows) cells.push_back(cells_of(row));
  return parties_from(cells);
}

void parse_compact_magistrate(const html::Document& doc, card::ParsedCard& card) {
  if (auto h2 = doc.select_first("div.lawcase-content > h2")) card.number = heading_number(*h2);
  if (auto name = doc.select_first("#court_name")) card.courtName = clean(name->text());
  // The code from "vnkod=" is the real court code; the name only stands in without one.
  if (card.courtCode.empty()) card.courtCode = card.courtName;

  std::vector<std::string> titles;
  for (const auto& li : doc.select("#tabs li")) titles.push_back(unicode::to_upper(clean(li.text())));
  const Rows panes = compact_panes(doc);
  Sittings sittings;
  for (size_t i = 0; i < titles.size() && i < panes.size(); ++i) compact_tab(titles[i], panes[i], card, sittings);
  sittings.use_unless_movement(card.events);
}

namespace {

// Whether the two bytes at `at` are the Cyrillic letter `lower` (U+0430..U+044F) or its capital:
// а..п are D0 B0..BF with capitals D0 90..9F, р..я are D1 80..8F with capitals D0 A0..AF.
bool cyrillic_letter_at(std::string_view s, size_t at, std::string_view lower) {
  if (s[at] == lower[0] && s[at + 1] == lower[1]) return true;
  const auto second = static_cast<unsigned char>(lower[1]);
  const auto capital = static_cast<char>(lower[0] == '\xD0' ? second - 0x20 : second + 0x20);
  return s[at] == '\xD0' && s[at + 1] == capital;
}

// Whether an event name, in lower case, says "заседание". Only the seven Cyrillic capitals
// of its letters lower to them (and every other code point to something else), so matching
// each letter in either case answers what lowering the whole name first would, without
// building the lowered copy of every name.
bool names_a_sitting(std::string_view name) {
  constexpr std::string_view kSitting = "заседание";
  for (size_t start = 0; start + kSitting.size() <= name.size(); ++start) {
    size_t i = 0;
    while (i < kSitting.size() && cyrillic_letter_at(name, start + i, kSitting.substr(i, 2))) i += 2;
    if (i == kSitting.size()) return true;
  }
  return false;
}

}  // namespace

std::vector<card::CardHearing> hearings_from_events(const std::vector<card::CardEvent>& events) {
  std::vector<card::CardHearing> out;
  for (const auto& e : events)
    if (names_a_sitting(e.name))
      out.push_back({e.date, e.time, e.location, e.result, e.name});
  return out;
}

bool is_tabbed_card(const html::Document& doc) { return is_tabbed(doc, tabbed_heading(doc)); }

card::ParsedCard parse_card(std::string_view page) {
  auto doc = html::Document::parse(page);
  card::ParsedCard card;
  card.number = print_call_number(page);
  card.courtCode = extract_vnkod(page);
  card.lastModified = last_modified(doc);
  const Rows classic = doc.select("table#tablcont");
  Sittings sittings;
  for (const auto& table : classic) classic_section(table, card, sittings);
  sittings.use_unless_movement(card.events);
  // A card saved without its print button still names its number in the heading.
  if (card.number.empty() && !classic.empty())
    if (auto heading = doc.select_first("div.casenumber")) card.number = heading_number(*heading);
  if (card.number.empty() && card.judge.empty()) parse_compact_magistrate(doc, card);
  bool tabbed = false;
  if (card.number.empty() && card.judge.empty()) {
    const auto heading = tabbed_heading(doc);
    tabbed = is_tabbed(doc, heading);
    if (tabbed) parse_tabbed(doc, heading, card);
  }
  card.hearings = hearings_from_events(card.events);
  if (card.courtName.empty()) {
    if (auto title = doc.select_first("title")) {
      std::string t = clean(title->text());
      if (!t.empty() && t != "Документ для печати") card.courtName = t;
    }
  }
  // As in the compact layout, the court's name stands in for a code the page does not give.
  if (tabbed && card.courtCode.empty()) card.courtCode = card.courtName;
  build_instances(card);
  return card;
}

}  // namespace dumvel::sync::gas_pravosudie
