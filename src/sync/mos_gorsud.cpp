/*
 * Turns the HTML of a portal card page into a ParsedCard and copes with two page layouts. Label
 * rows fill the card's plain fields and parties. Tables go one of two ways, by column headings in
 * the wide layout or by label and value pairs in the narrow one, and both ways end in the same
 * small functions that add one event, hearing or act. The card is passed by reference and filled
 * step by step, and the list of instances comes last because it copies fields set earlier. Input
 * that cannot be read leaves a field empty or drops a record instead of raising an error.
 */
#include "sync/mos_gorsud.hpp"

#include <algorithm>
#include <array>

#include "sync/gas_pravosudie.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::mos_gorsud {
namespace {

namespace unicode = util::unicode;

constexpr std::string_view kNbsp = "\u00A0";

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// An empty string passes, so the date parser tests the lengths of its parts before it calls this.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A heading that was not found, or a row shorter than the heading row, gives an empty text, so
// callers can look up optional columns without testing them first.
std::string cell(const std::vector<std::string>& cells, std::optional<size_t> column) {
  if (!column || *column >= cells.size()) return {};
  return cells[*column];
}

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::vector<std::string> header_texts(const html::Element& table) {
  std::vector<std::string> out;
  for (const auto& th : table.select("th")) out.push_back(clean(th.text()));
  return out;
}

bool any_header_contains(const std::vector<std::string>& headers,
                         std::initializer_list<std::string_view> needles) {
  for (const auto& h : headers)
    for (auto n : needles)
      if (contains(h, n)) return true;
  return false;
}

// Some entries are word stems, such as "Обвиняем" and "Потерпевш", so that one entry matches
// different endings. The match is case-sensitive and finds the word anywhere in the label.
constexpr std::array<std::string_view, 8> kPartyLabels = {
    "Осужден", "Оправдан", "Обвиняем", "Истец", "Ответчик", "Заявитель",
    "Заинтересованное лицо", "Потерпевш"};

// The case number's row: "Номер … дела", or a label that begins with "Номер дела" (as in
// "Номер дела ~ материала") and does not speak of another instance.
bool is_number_label(std::string_view label) {
  if (label.size() >= 10 && label.starts_with("Номер") && label.ends_with("дела")) return true;
  return label.starts_with("Номер дела") && label.find("инстанци") == std::string_view::npos;
}

bool is_party_label(std::string_view label) {
  for (auto word : kPartyLabels)
    if (contains(label, word)) return true;
  return false;
}

// The name is the marked element's text, and what follows it in the value is taken as the
// articles: "N (ст. 1)" with "N" marked leaves " (ст. 1)", which becomes "ст. 1". Without a marked
// element the whole value is the name and the articles stay empty. They also stay empty when the
// value does not begin with the marked text.
card::CardParty single_role_party(const std::string& label, const std::string& value,
                                  const html::Element& right) {
  auto marked = right.select_first(".participant-with-article");
  std::string name = marked ? clean(marked->text()) : value;
  std::string_view rest;
  if (std::string_view(value).starts_with(name)) rest = std::string_view(value).substr(name.size());
  std::string_view articles = unicode::trim(rest);
  articles = strip_trailing(strip_leading(articles, '('), ')');
  return {label, name, std::string(unicode::trim(articles)), ""};
}

// Splits "Court (Judge)" at the first parenthesis. Without a parenthesis the whole value is the
// court, and the judge is left as it was.
void lower_court(const std::string& value, card::ParsedCard& card) {
  size_t paren = value.find('(');
  if (paren == std::string::npos) {
    card.lowerCourt = value;
    return;
  }
  card.lowerCourt = clean(std::string_view(value).substr(0, paren));
  std::string_view judge = strip_trailing(std::string_view(value).substr(paren + 1), ')');
  card.lowerJudge = std::string(unicode::trim(judge));
}

void label_row(const html::Element& row, card::ParsedCard& card) {
  auto left = row.select_first(".left");
  auto right = row.select_first(".right");
  // Both halves are required, which passes over elements of class "row" that serve as mere page
  // layout.
  if (!left || !right) return;
  std::string label = clean(left->text());
  std::string value = clean(right->text());
  if (value.empty()) return;

  // Such a cell holds several roles with their names, so it is split by its paragraphs. The return
  // keeps the row from being added a second time as a single party by its label.
  if (right->select_first(".table-bold-text")) {
    for (auto& party : parties_from_multi_role_row(*right)) card.parties.push_back(std::move(party));
    return;
  }
  // The first matching test wins, so the order matters where labels overlap: the lower instance's
  // number is taken before the test for the card's own number. Parties add up over the rows, while
  // a plain field met twice keeps the later value.
  if (is_party_label(label)) {
    card.parties.push_back(single_role_party(label, value, *right));
  } else if (label == "Уникальный идентификатор дела") {
    card.uid = value;
  } else if (label == "Категория дела") {
    card.category = value;
  } else if (contains(label, "Дата поступления")) {
    card.filedOn = ddmmyyyy_to_iso(value);
  } else if (contains(label, "нижестоящей инстанции")) {
    card.lowerNumber = value;
  } else if (contains(label, "Суд первой инстанции")) {
    lower_court(value, card);
  } else if (is_number_label(label)) {
    // The result is a view into value and is copied into the card here. An empty result, as from a
    // value that begins with " (", leaves an earlier number in place.
    if (auto number = case_number(value); !number.empty()) card.number = number;
  }
}

template <typename T>
void append(std::vector<T>& to, std::vector<T> items) {
  for (auto& item : items) to.push_back(std::move(item));
}

// ---- one record of a table, whichever the layout --------------------------------------

void add_event(std::string name, std::string_view date, std::string basis, std::vector<card::CardEvent>& out) {
  // The name is what makes an event, so a row without one is dropped, including a row that has no
  // "td" cells at all. An unreadable date does not drop the event, it only leaves the date empty.
  if (name.empty()) return;
  card::CardEvent e;
  e.name = std::move(name);
  e.date = ddmmyyyy_to_iso(date);
  e.basis = std::move(basis);
  out.push_back(std::move(e));
}

// `when` is a date, or a date and a time after its first blank; a time of its own wins.
void add_hearing(std::string_view when, std::string time, std::string hall, std::string result, std::string stage,
                 std::vector<card::CardHearing>& out) {
  const size_t blank = when.find(' ');
  // With no blank, the position is npos and substr takes the whole text, so a bare date works too.
  // "12.03.2026 10:30" gives the date "2026-03-12" and, if no time was passed in, the time
  // "10:30".
  std::string date = ddmmyyyy_to_iso(when.substr(0, blank));
  if (date.empty()) return;
  if (time.empty() && blank != std::string_view::npos) time = std::string(when.substr(blank + 1));
  out.push_back({std::move(date), std::move(time), std::move(hall), std::move(result), std::move(stage)});
}

// An act is kept only if it has a link with a non-empty address, which is stored just as the page
// gives it. Its kind and date may be empty.
void add_act(const std::optional<html::Element>& link, std::string kind, std::string_view date,
             std::vector<card::CardAct>& out) {
  if (!link) return;
  auto href = link->attr("href");
  if (!href || href->empty()) return;
  out.push_back({std::move(kind), ddmmyyyy_to_iso(date), std::move(*href)});
}

// ---- the narrow layout's tables ------------------------------------------------------
// They have no "th": each record is a run of two-cell rows <tr><td>LABEL</td><td>VALUE</td></tr>,
// a new record starting where the run's first label comes again.

struct Field {
  std::string label;
  std::string value;
  // Kept beside the cleaned text because the text has lost the links, which record_link looks for
  // later.
  html::Element cell;
};
using Record = std::vector<Field>;

// The element children named `name` of `parent`.
std::vector<html::Element> children_named(const html::Element& parent, std::string_view name) {
  std::vector<html::Element> out;
  for (auto e = parent.first_element_child(); e; e = e->next_element_sibling())
    if (e->name() == name) out.push_back(*e);
  return out;
}

// The table's own rows (a table inside one of its cells keeps its rows).
std::vector<html::Element> own_rows(const html::Element& table) {
  // Goes down one level at most, through the table sections. A deeper search would also return the
  // rows of nested tables, which parse_card visits on their own.
  std::vector<html::Element> rows;
  for (auto e = table.first_element_child(); e; e = e->next_element_sibling()) {
    const std::string name = e->name();
    if (name == "tr") rows.push_back(*e);
    if (name == "thead" || name == "tbody" || name == "tfoot")
      for (auto& row : children_named(*e, "tr")) rows.push_back(std::move(row));
  }
  return rows;
}

// Rows labelled A, B, A, B become two records of two fields each. A label that is repeated but is
// not the very first one stays in the current record.
std::vector<Record> label_records(const html::Element& table) {
  std::vector<Record> records;
  for (const auto& row : own_rows(table)) {
    auto cells = children_named(row, "td");
    if (cells.size() != 2) continue;
    std::string label = clean(cells[0].text());
    if (label.empty()) continue;
    // Each new record gets its first field on the next line, so no record is ever empty and
    // front().front() is valid once the list has an entry.
    if (records.empty() || label == records.front().front().label) records.emplace_back();
    records.back().push_back({std::move(label), clean(cells[1].text()), cells[1]});
  }
  return records;
}

// Takes the first field whose label is exactly equal. The pointer leads into the record, so the
// record must outlive it and must not grow meanwhile.
const Field* field(const Record& record, std::string_view label) {
  for (const auto& f : record)
    if (f.label == label) return &f;
  return nullptr;
}

std::string value(const Record& record, std::string_view label) {
  const Field* f = field(record, label);
  return f ? f->value : std::string();
}

// The link of "Текст документа", else the record's first link.
std::optional<html::Element> record_link(const Record& record) {
  // A "Текст документа" field without a link does not end the search, and the loop below then
  // tries every field.
  if (const Field* text = field(record, "Текст документа"))
    if (auto link = text->cell.select_first("a")) return link;
  for (const auto& f : record)
    if (auto link = f.cell.select_first("a")) return link;
  return std::nullopt;
}

bool any_label(const std::vector<Record>& records, std::initializer_list<std::string_view> labels) {
  for (const auto& record : records)
    for (auto label : labels)
      if (field(record, label)) return true;
  return false;
}

// The kind is judged over all records, so a first record that lacks the telling field does not
// hide it. Labels must match exactly here, while the wide layout's headings need only contain the
// word.
void label_table(const html::Element& t, card::ParsedCard& card) {
  const auto records = label_records(t);
  if (any_label(records, {"Состояние"})) {
    for (const auto& r : records) add_event(value(r, "Состояние"), value(r, "Дата"), value(r, "Документ-основание"), card.events);
  } else if (any_label(records, {"Стадия", "Зал"})) {
    for (const auto& r : records)
      add_hearing(value(r, "Дата"), value(r, "Время"), value(r, "Зал"), value(r, "Результат"), value(r, "Стадия"),
                  card.hearings);
  } else if (any_label(records, {"Вид документа"})) {
    for (const auto& r : records) add_act(record_link(r), value(r, "Вид документа"), value(r, "Дата документа"), card.acts);
  }
}

// ---- the wide layout's tables, kind by their headings ---------------------------------

void table(const html::Element& t, card::ParsedCard& card) {
  // The tests run in order and the first hit decides. A table with none of these headings adds
  // nothing to the card.
  auto headers = header_texts(t);
  if (any_header_contains(headers, {"Состояние"}))
    append(card.events, state_history(t));
  else if (any_header_contains(headers, {"Стадия", "Зал"}))
    append(card.hearings, hearings(t));
  else if (any_header_contains(headers, {"Вид документа"}))
    append(card.acts, documents(t));
}

// The narrow layout has no breadcrumb: its court is the middle part of the title
// ("… | court | …"), else the heading "p.drop-title".
std::string court_without_breadcrumb(const html::Document& doc) {
  if (auto title = doc.select_first("title")) {
    const std::string t = clean(title->text());
    std::vector<std::string_view> parts;
    for (std::string_view rest = t;;) {
      const size_t bar = rest.find('|');
      parts.push_back(unicode::trim(rest.substr(0, bar)));
      // Must come before the step past the bar: npos + 1 wraps round to 0, so the loop would take
      // the same last part for ever.
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    // The parts are views into the local title text, hence the copy. "A | B | C" gives "B", while
    // a title of two or four parts, or one with an empty middle, falls through to the heading.
    if (parts.size() == 3 && !parts[1].empty()) return std::string(parts[1]);
  }
  auto heading = doc.select_first("p.drop-title");
  return heading ? clean(heading->text()) : std::string();
}

// Judged by word stems in the last breadcrumb link, in lower case. A page without a breadcrumb
// gives an empty text and so gets the neutral label at the end.
std::string instance_label(const html::Document& doc) {
  std::string c = unicode::to_lower(breadcrumb_category(doc));
  if (contains(c, "апелляц")) return "Апелляционная инстанция";
  if (contains(c, "кассац")) return "Кассационная инстанция";
  if (contains(c, "надзор")) return "Надзорная инстанция";
  return "Текущая инстанция";
}

// Needs the court, numbers and filing date already in the card. The current instance comes first
// and the lower one second, and each is added only if its court or its number is known.
void build_instances(const html::Document& doc, card::ParsedCard& card) {
  card.instances.clear();
  if (!card.courtName.empty() || !card.number.empty()) {
    card.instances.push_back({instance_label(doc), card.courtName, card.courtName, card.number,
                              card.filedOn, "", ""});
  }
  if (!card.lowerCourt.empty() || !card.lowerNumber.empty()) {
    card.instances.push_back(
        {"Первая инстанция", card.lowerCourt, card.lowerCourt, card.lowerNumber, "", "", ""});
  }
}

// Where a tilde (either sign) with a blank beside it stands in a value, or npos. A tilde
// between two characters of a number ("02-1~1/2025") is part of it.
size_t separating_tilde(std::string_view value) {
  constexpr std::string_view kTildeOperator = "\u223C";
  for (size_t at = 0; at < value.size(); ++at) {
    const std::string_view rest = value.substr(at);
    // The width of the sign in bytes: 1 for the ASCII tilde, 3 in UTF-8 for the operator, 0 for
    // anything else.
    const size_t sign = rest.starts_with('~') ? 1 : rest.starts_with(kTildeOperator) ? kTildeOperator.size() : 0;
    if (sign == 0) continue;
    const bool blank_before = at > 0 && value[at - 1] == ' ';
    const bool blank_after = sign < rest.size() && rest[sign] == ' ';
    if (blank_before || blank_after) return at;
    // Steps over the rest of a sign that belongs to the number, and the loop's own increment adds
    // the last byte.
    at += sign - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string clean(std::string_view s) {
  std::string t(s);
  // Comes first so that a caption written with no-break spaces still matches the searches below.
  // Captions are replaced by a blank, not by nothing, so the texts on either side do not run
  // together.
  t = util::replace_all(std::move(t), kNbsp, " ");
  t = util::replace_all(std::move(t), "Скопировать в буфер обмена", " ");
  t = util::replace_all(std::move(t), "Скопировано в буфер обмена", " ");
  return gas_pravosudie::clean(t);
}

std::string_view case_number(std::string_view value) {
  // npos is the largest value, so min picks whichever mark comes first and gives npos only if both
  // are missing. In "2-9/2026 ~ М-2650/2024" the tilde stands at 9, and trimming the first nine
  // bytes leaves "2-9/2026". The result points into the argument, which must outlive it.
  const auto end = std::min(value.find(" ("), separating_tilde(value));
  return end == std::string_view::npos ? value : unicode::trim(value.substr(0, end));
}

std::string ddmmyyyy_to_iso(std::string_view s) {
  std::string_view t = unicode::trim(s);
  size_t first = t.find('.');
  if (first == std::string_view::npos) return {};
  size_t second = t.find('.', first + 1);
  // Exactly two dots are allowed, so "05.03.2026." is refused. add_hearing relies on the empty
  // answer to drop rows without a date.
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos)
    return {};
  std::string_view day = t.substr(0, first);
  std::string_view month = t.substr(first + 1, second - first - 1);
  std::string_view year = t.substr(second + 1);
  if (day.size() != 2 || month.size() != 2 || year.size() != 4) return {};
  if (!all_digits(day) || !all_digits(month) || !all_digits(year)) return {};
  // The array has no closing zero, so its size is passed along: "05.03.2026" gives the ten
  // characters "2026-03-05".
  const char iso[] = {year[0], year[1], year[2], year[3], '-', month[0], month[1], '-', day[0], day[1]};
  return std::string(iso, sizeof iso);
}

std::string breadcrumb_category(const html::Document& doc) {
  auto links = doc.select(".breadcrumb li a");
  return links.empty() ? std::string() : clean(links.back().text());
}

// Callers use the position as an index into a row's "td" cells, so headings and cells must
// correspond one to one. The first heading that contains the text wins, so a short needle can also
// match a longer heading to its left.
std::optional<std::size_t> header_index(const html::Element& table, std::string_view needle) {
  auto headers = table.select("th");
  for (size_t i = 0; i < headers.size(); ++i)
    if (contains(clean(headers[i].text()), needle)) return i;
  return std::nullopt;
}

std::vector<std::vector<std::string>> row_cells(const html::Element& table) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& tr : table.select("tbody tr")) {
    std::vector<std::string> cells;
    for (const auto& td : tr.select("td")) cells.push_back(clean(td.text()));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Text is gathered until the next paragraph, which closes the party before it and names the next
// role. All the names under one role form a single party, and text before the first paragraph gets
// an empty role.
std::vector<card::CardParty> parties_from_multi_role_row(const html::Element& right) {
  std::vector<card::CardParty> parties;
  std::string role;
  std::string names;
  auto close = [&] {
    std::string name = clean(names);
    if (!name.empty()) parties.push_back({role, name, "", ""});
  };
  for (const auto& child : right.children()) {
    if (const auto* t = std::get_if<std::string>(&child)) {
      names += *t;
      continue;
    }
    const auto& element = std::get<html::Element>(child);
    // Elements other than paragraphs are passed over together with their text; only text nodes
    // directly in the cell count as names.
    if (element.name() != "p") continue;
    close();
    role = clean(element.text());
    names.clear();
  }
  // The last role has no paragraph after it, so its party has to be closed here.
  close();
  return parties;
}

std::vector<card::CardEvent> state_history(const html::Element& table) {
  auto date = header_index(table, "Дата");
  auto state = header_index(table, "Состояние");
  auto basis = header_index(table, "Документ-основание");
  std::vector<card::CardEvent> events;
  for (const auto& cells : row_cells(table)) add_event(cell(cells, state), cell(cells, date), cell(cells, basis), events);
  return events;
}

// The time is passed on empty because this layout has one column for both, and add_hearing then
// takes the time from what follows the blank.
std::vector<card::CardHearing> hearings(const html::Element& table) {
  auto when = header_index(table, "Дата и время");
  auto hall = header_index(table, "Зал");
  auto stage = header_index(table, "Стадия");
  auto result = header_index(table, "Результат");
  std::vector<card::CardHearing> out;
  for (const auto& cells : row_cells(table))
    add_hearing(cell(cells, when), "", cell(cells, hall), cell(cells, result), cell(cells, stage), out);
  return out;
}

// Walks the rows itself instead of calling row_cells, since the link has to come from the row
// element and not from its text.
std::vector<card::CardAct> documents(const html::Element& table) {
  auto date = header_index(table, "Дата документа");
  auto kind = header_index(table, "Вид документа");
  std::vector<card::CardAct> acts;
  for (const auto& tr : table.select("tbody tr")) {
    std::vector<std::string> cells;
    for (const auto& td : tr.select("td")) cells.push_back(clean(td.text()));
    add_act(tr.select_first("a"), cell(cells, kind), cell(cells, date), acts);
  }
  return acts;
}

bool names_a_portal_court(const card::ParsedCard& card) {
  // The blank before the word demands a separate last word, and lower case makes the test
  // independent of how the page writes the name.
  return card.courtName.empty() || unicode::to_lower(card.courtName).ends_with(" суд");
}

card::ParsedCard parse_card(std::string_view page) {
  auto doc = html::Document::parse(page);
  card::ParsedCard card;
  auto crumbs = doc.select(".breadcrumb li a");
  // A breadcrumb with fewer than two links leaves the court empty. The title is consulted only
  // when there is no breadcrumb at all.
  if (!doc.select_first(".breadcrumb"))
    card.courtName = court_without_breadcrumb(doc);
  else if (crumbs.size() >= 2)
    card.courtName = clean(crumbs[1].text());
  card.category = breadcrumb_category(doc);
  for (const auto& row : doc.select(".row")) label_row(row, card);
  const auto wide = doc.select("table.custom_table");
  for (const auto& t : doc.select("table")) {
    // A table without any heading cell is read by its labels whatever its class. One with headings
    // counts only if it carries the class "custom_table", so other headed tables are ignored.
    if (!t.select_first("th"))
      label_table(t, card);
    else if (std::find(wide.begin(), wide.end(), t) != wide.end())
      table(t, card);
  }
  build_instances(doc, card);
  return card;
}

}  // namespace dumvel::sync::mos_gorsud
