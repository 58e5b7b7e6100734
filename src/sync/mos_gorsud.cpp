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

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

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

constexpr std::array<std::string_view, 8> kPartyLabels = {
    "Осужден", "Оправдан", "Обвиняем", "Истец", "Ответчик", "Заявитель",
    "Заинтересованное лицо", "Потерпевш"};

// The case number's row: "Номер … дела", or a label that begins with "Номер дела" (as in
// "Номер дела ~ материала") and does not speak of another instance.
bool is_number_label(std::string_view label) {
  if (label.size() >= 10 && label.starts_with("Номер") && label.ends_with("дела")) return true;
  return label.starts_with("Номер дела") && label.find("инстанци") == std::string_view::npos;
}

// The case number of a number row: the portal writes the material numbers after a tilde
// ("3а-3843/2020 ∼ Ма-0639/2020"), and they are not part of it.
std::string_view case_number(std::string_view value) {
  const auto tilde = std::min(value.find("\u223C"), value.find('~'));
  return unicode::trim(value.substr(0, tilde));
}

bool is_party_label(std::string_view label) {
  for (auto word : kPartyLabels)
    if (contains(label, word)) return true;
  return false;
}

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
  if (!left || !right) return;
  std::string label = clean(left->text());
  std::string value = clean(right->text());
  if (value.empty()) return;

  if (right->select_first(".table-bold-text")) {
    for (auto& party : parties_from_multi_role_row(*right)) card.parties.push_back(std::move(party));
    return;
  }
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
    if (auto number = case_number(value); !number.empty()) card.number = number;
  }
}

template <typename T>
void append(std::vector<T>& to, std::vector<T> items) {
  for (auto& item : items) to.push_back(std::move(item));
}

void table(const html::Element& t, card::ParsedCard& card) {
  auto headers = header_texts(t);
  if (any_header_contains(headers, {"Состояние"}))
    append(card.events, state_history(t));
  else if (any_header_contains(headers, {"Стадия", "Зал"}))
    append(card.hearings, hearings(t));
  else if (any_header_contains(headers, {"Вид документа"}))
    append(card.acts, documents(t));
}

std::string instance_label(const html::Document& doc) {
  std::string c = unicode::to_lower(breadcrumb_category(doc));
  if (contains(c, "апелляц")) return "Апелляционная инстанция";
  if (contains(c, "кассац")) return "Кассационная инстанция";
  if (contains(c, "надзор")) return "Надзорная инстанция";
  return "Текущая инстанция";
}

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

}  // namespace

std::string clean(std::string_view s) {
  std::string t(s);
  t = util::replace_all(std::move(t), kNbsp, " ");
  t = util::replace_all(std::move(t), "Скопировать в буфер обмена", " ");
  t = util::replace_all(std::move(t), "Скопировано в буфер обмена", " ");
  return gas_pravosudie::clean(t);
}

std::string ddmmyyyy_to_iso(std::string_view s) {
  std::string_view t = unicode::trim(s);
  size_t first = t.find('.');
  if (first == std::string_view::npos) return {};
  size_t second = t.find('.', first + 1);
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos)
    return {};
  std::string_view day = t.substr(0, first);
  std::string_view month = t.substr(first + 1, second - first - 1);
  std::string_view year = t.substr(second + 1);
  if (day.size() != 2 || month.size() != 2 || year.size() != 4) return {};
  if (!all_digits(day) || !all_digits(month) || !all_digits(year)) return {};
  const char iso[] = {year[0], year[1], year[2], year[3], '-', month[0], month[1], '-', day[0], day[1]};
  return std::string(iso, sizeof iso);
}

std::string breadcrumb_category(const html::Document& doc) {
  auto links = doc.select(".breadcrumb li a");
  return links.empty() ? std::string() : clean(links.back().text());
}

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
    if (element.name() != "p") continue;
    close();
    role = clean(element.text());
    names.clear();
  }
  close();
  return parties;
}

std::vector<card::CardEvent> state_history(const html::Element& table) {
  auto date = header_index(table, "Дата");
  auto state = header_index(table, "Состояние");
  auto basis = header_index(table, "Документ-основание");
  std::vector<card::CardEvent> events;
  for (const auto& cells : row_cells(table)) {
    std::string name = cell(cells, state);
    if (name.empty()) continue;
    card::CardEvent e;
    e.name = std::move(name);
    e.date = ddmmyyyy_to_iso(cell(cells, date));
    e.basis = cell(cells, basis);
    events.push_back(std::move(e));
  }
  return events;
}

std::vector<card::CardHearing> hearings(const html::Element& table) {
  auto when = header_index(table, "Дата и время");
  auto hall = header_index(table, "Зал");
  auto stage = header_index(table, "Стадия");
  auto result = header_index(table, "Результат");
  std::vector<card::CardHearing> out;
  for (const auto& cells : row_cells(table)) {
    std::string t = cell(cells, when);
    size_t blank = t.find(' ');
    std::string date_part = blank == std::string::npos ? t : t.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : t.substr(blank + 1);
    std::string date = ddmmyyyy_to_iso(date_part);
    if (date.empty()) continue;
    out.push_back({date, rest, cell(cells, hall), cell(cells, result), cell(cells, stage)});
  }
  return out;
}

std::vector<card::CardAct> documents(const html::Element& table) {
  auto date = header_index(table, "Дата документа");
  auto kind = header_index(table, "Вид документа");
  std::vector<card::CardAct> acts;
  for (const auto& tr : table.select("tbody tr")) {
    auto link = tr.select_first("a");
    if (!link) continue;
    auto href = link->attr("href");
    if (!href || href->empty()) continue;
    std::vector<std::string> cells;
    for (const auto& td : tr.select("td")) cells.push_back(clean(td.text()));
    acts.push_back({cell(cells, kind), ddmmyyyy_to_iso(cell(cells, date)), *href});
  }
  return acts;
}

card::ParsedCard parse_card(std::string_view page) {
  auto doc = html::Document::parse(page);
  card::ParsedCard card;
  auto crumbs = doc.select(".breadcrumb li a");
  if (crumbs.size() >= 2) card.courtName = clean(crumbs[1].text());
  card.category = breadcrumb_category(doc);
  for (const auto& row : doc.select(".row")) label_row(row, card);
  for (const auto& t : doc.select("table.custom_table")) table(t, card);
  build_instances(doc, card);
  return card;
}

}  // namespace dumvel::sync::mos_gorsud
