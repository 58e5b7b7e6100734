#include "sync/compact_panes.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "sync/gas_pravosudie.hpp"
#include "sync/mos_gorsud.hpp"

namespace dumvel::sync::gas_pravosudie::compact {
namespace {

using Cells = std::vector<std::string>;
using Column = std::optional<std::size_t>;

constexpr std::string_view kEventCaption = "Наименование события";
constexpr std::string_view kAccused = "Подсудимый";

std::string_view view(const Cells& cells, Column i) { return i && *i < cells.size() ? cells[*i] : std::string_view(); }
std::string at(const Cells& cells, Column i) { return std::string(view(cells, i)); }

// Moves cell `i` out: every column names one field.
std::string take(Cells& cells, Column i) { return i && *i < cells.size() ? std::move(cells[*i]) : std::string(); }

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// ---- docket --------------------------------------------------------------------------

// The columns a docket caption row names; the judge's column ("Решение принял: …") is the
// event's note, as the fifth cell of the commonest order always was. "Дата размещения"
// (when the entry was posted) is not read.
struct DocketColumns {
  Column name, date, time, result, note;
  std::size_t count = 0;
};

std::optional<DocketColumns> docket_columns(const Cells& captions) {
  DocketColumns col;
  col.count = captions.size();
  for (std::size_t i = 0; i < captions.size(); ++i) {
    const std::string& t = captions[i];
    if (t == kEventCaption) col.name = i;
    else if (t == "Дата события" || t == "Дата") col.date = i;
    else if (t == "Время события" || t == "Время") col.time = i;
    else if (t == "Результат события" || t == "Результат") col.result = i;
    else if ((t == "Судья" || t == "Примечание") && !col.note) col.note = i;
  }
  if (!col.name) return std::nullopt;
  return col;
}

// The fixed order of a docket without captions.
constexpr DocketColumns kFixedOrder{0, 2, 3, 1, 4, 0};

}  // namespace

std::vector<card::CardEvent> docket(const std::vector<html::Element>& rows) {
  std::vector<card::CardEvent> events;
  events.reserve(rows.size());
  std::optional<DocketColumns> captions;
  for (const auto& row : rows) {
    Cells c = cells_of(row);
    if (!captions && (captions = docket_columns(c))) continue;
    // A row that does not line up with the captions cannot be read by them.
    if (captions ? c.size() != captions->count : c.size() < 6) continue;
    const DocketColumns& col = captions ? *captions : kFixedOrder;
    if (view(c, col.name) == kEventCaption) continue;
    card::CardEvent e{take(c, col.name), mos_gorsud::ddmmyyyy_to_iso(view(c, col.date)), take(c, col.time), "",
                      take(c, col.result), "", take(c, col.note)};
    if (!e.name.empty()) events.push_back(std::move(e));
  }
  return events;
}

namespace {

// ---- parties -------------------------------------------------------------------------

// One person as label/value rows: an administrative-offence card's "Вид участника
// производства" and "Сторона по делу (ФИО, наименование)", a criminal card's "ФИО
// подсудимого" (the accused) with the article charged. A label met again starts the next
// person.
std::vector<card::CardParty> label_form(const std::vector<Cells>& rows) {
  constexpr std::string_view kRole = "Вид участника производства", kAccusedName = "ФИО подсудимого";
  bool form = false;
  for (const auto& c : rows) form = form || (!c.empty() && (c[0] == kRole || c[0] == kAccusedName));
  std::vector<card::CardParty> out;
  if (!form) return out;
  card::CardParty person;
  const auto next = [&](const std::string& field) {
    if (field.empty()) return;
    if (!person.name.empty()) out.push_back(std::move(person));
    person = {};
  };
  for (const auto& c : rows) {
    if (c.size() < 2) continue;
    const std::string& label = c[0];
    if (label == kRole) {
      next(person.role);
      person.role = c[1];
    } else if (label.starts_with("Сторона по делу")) {
      next(person.name);
      person.name = c[1];
    } else if (label == kAccusedName) {
      next(person.name);
      person.name = c[1];
      person.role = kAccused;
    } else if (label == "Основная статья (по обвинению)") {
      person.articles = c[1];
    }
  }
  if (!person.name.empty()) out.push_back(std::move(person));
  return out;
}

// The transposed table: a "Вид лица, участвующего в деле" row with one cell per party after
// its label, then a "Лицо, участвующее в деле (ФИО, наименование)" row with the names in the
// same order.
std::vector<card::CardParty> transposed_form(const std::vector<Cells>& rows) {
  const Cells* roles = nullptr;
  std::vector<card::CardParty> out;
  for (const auto& c : rows) {
    if (c.empty()) continue;
    if (!roles && c[0].starts_with("Вид лица")) {
      roles = &c;
    } else if (roles && c[0].starts_with("Лицо, участвующее в деле")) {
      for (std::size_t i = 1; i < c.size(); ++i)
        if (!c[i].empty()) out.push_back({at(*roles, i), c[i], "", ""});
      break;
    }
  }
  return out;
}

// A table with a caption row: the role under "Процессуальный статус…", the name under
// "Лицо, участвующее в деле…" or "Сторона по делу…", in whichever order; other columns are
// not read. A "ФИО" column without a role column lists the accused, the article in the
// fourth cell.
std::vector<card::CardParty> caption_form(const std::vector<Cells>& rows) {
  std::vector<card::CardParty> out;
  Column role, name;
  bool accused = false;
  for (const auto& c : rows) {
    if (!name) {
      Column r, n;
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (!r && c[i].starts_with("Процессуальный статус")) r = i;
        if (!n && (starts_with_any(c[i], {"Лицо, участвующее в деле", "Сторона по делу"}) || c[i] == "ФИО")) n = i;
      }
      if (n) {
        role = r;
        name = n;
        accused = !r && c[*n] == "ФИО";
      }
      continue;
    }
    if (c.size() < 2) continue;
    std::string who = at(c, name);
    if (who.empty()) continue;
    if (accused)
      out.push_back({std::string(kAccused), std::move(who), at(c, 3), ""});
    else
      out.push_back({at(c, role), std::move(who), "", ""});
  }
  return out;
}

}  // namespace

std::vector<card::CardParty> parties(const std::vector<html::Element>& rows) {
  std::vector<Cells> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows) cells.push_back(cells_of(row));
  for (auto form : {label_form, transposed_form, caption_form})
    if (auto found = form(cells); !found.empty()) return found;
  return parse_parties(rows);
}

}  // namespace dumvel::sync::gas_pravosudie::compact
