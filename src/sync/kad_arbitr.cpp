/*
 * Each reader selects elements by CSS from one parsed document and turns them into the lists and
 * strings of a card::ParsedCard. parse_card drives them, and the order matters in three places.
 * The chronology is searched for acts only when the acts tab gave none, and the announced next
 * hearing is used only when the chronology gave no hearings. The judges are looked up last because
 * they need the court name taken from the first-instance block. An element that is absent leaves
 * its field empty or its entry out, so a partial page still gives a partial card.
 */
#include "sync/kad_arbitr.hpp"

#include <array>

#include "util/unicode.hpp"

namespace dumvel::sync::kad_arbitr {
namespace {

namespace unicode = util::unicode;

constexpr std::string_view kKindSession = "Судебное заседание";

// The position plus one is the month number, so the order must stay as it is. Entries are lower
// case because date_in_words lower-cases the word before comparing.
constexpr std::array<std::string_view, 12> kGenitiveMonths = {
    "января", "февраля", "марта",    "апреля",  "мая",    "июня",
    "июля",   "августа", "сентября", "октября", "ноября", "декабря"};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "5 марта 2024" to "2024-03-05"; "" unless exactly day, genitive month and year.
std::string date_in_words(std::string_view s) {
  std::string cleaned = clean(s);
  auto words = unicode::split_white_space(cleaned);
  // The count is strict: "5 марта 2024 г." has four words and gives "".
  if (words.size() != 3) return {};
  std::string month = unicode::to_lower(words[1]);
  int m = 0;
  for (size_t i = 0; i < kGenitiveMonths.size(); ++i)
    if (month == kGenitiveMonths[i]) m = static_cast<int>(i) + 1;
  // Real months are 1 to 12, so 0 can stand for "no month matched".
  if (m == 0) return {};
  std::string_view year = words[2];
  if (year.size() != 4) return {};
  for (char c : year)
    if (!ascii_digit(c)) return {};
  // Non-digits around the day are dropped, so a quoted «5» still reads as 5. One or two digits
  // must remain, and a single one is padded to "05" below.
  std::string day;
  for (char c : words[0])
    if (ascii_digit(c)) day += c;
  if (day.empty() || day.size() > 2) return {};
  if (day.size() == 1) day.insert(day.begin(), '0');
  std::string out(year);
  out += "-";
  // Two digits are written even for early months: 3 gives '0' and '3', 12 gives '1' and '2'.
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  out += "-" + day;
  return out;
}

// Trimmed comma-separated pieces of the text after the first occurrence of label,
// or none when the label is absent.
std::optional<std::vector<std::string>> pieces_after(std::string_view s, std::string_view label) {
  size_t pos = s.find(label);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = s.substr(pos + label.size());
  std::vector<std::string> pieces;
  // The loop adds a piece before testing for the end, so a label with nothing after it gives one
  // empty piece, unlike an absent label. Empty pieces are kept because callers read by position: "
  // 10.04.2024, 10:30, зал 5" gives the date at 0, the time at 1 and the place at 2.
  while (true) {
    size_t comma = rest.find(',');
    pieces.emplace_back(unicode::trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

// A position past the end reads as "", so callers can ask for the time or place of a text that
// stops after the date.
std::string piece(const std::vector<std::string>& pieces, size_t i) {
  return i < pieces.size() ? pieces[i] : std::string();
}

// The order counts when a cell carries several of these classes: role_of returns the first match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRoles = {{
    {"plaintiffs", "ИСТЕЦ"},
    {"defendants", "ОТВЕТЧИК"},
    {"third", "ТРЕТЬЕ ЛИЦО"},
    {"others", "ИНОЕ ЛИЦО"},
}};

std::optional<std::string_view> role_of(const html::Element& cell) {
  for (const auto& [cls, role] : kRoles)
    if (cell.has_class(cls)) return role;
  return std::nullopt;
}

// Table cells without a known role class are skipped. Within a list item the link's text is
// preferred, which keeps any other text of the item out of the name.
std::vector<card::CardParty> parties(const html::Document& doc) {
  std::vector<card::CardParty> out;
  for (const auto& row : doc.select("#gr_case_partps table.b-case-info tbody tr")) {
    for (const auto& cell : row.select("td")) {
      auto role = role_of(cell);
      if (!role) continue;
      for (const auto& li : cell.select("li")) {
        auto link = li.select_first("a");
        std::string name = clean(link ? link->text() : li.text());
        if (!name.empty()) out.push_back({std::string(*role), name, "", ""});
      }
    }
  }
  return out;
}

// An event needs a readable date and a name. The name falls back to the item's type, in which case
// name and note hold the same text.
std::vector<card::CardEvent> events(const html::Document& doc) {
  std::vector<card::CardEvent> out;
  for (const auto& item : doc.select("div.b-chrono-item")) {
    auto raw_date = item.attr("data-date");
    if (!raw_date) continue;
    std::string date = ddmmyyyy_to_iso(*raw_date);
    if (date.empty()) continue;
    std::string type = text_of_within(item, ".case-type");
    std::string name = text_of_within(item, ".b-case-result-text .js-judges-rollover");
    if (name.empty()) name = type;
    if (name.empty()) continue;
    card::CardEvent e;
    e.name = std::move(name);
    e.date = std::move(date);
    e.basis = text_of_within(item, ".additional-info");
    // The type is moved only here, after the name may have been copied from it.
    e.note = std::move(type);
    out.push_back(std::move(e));
  }
  return out;
}

// An entry without a link target is dropped, but one without a readable date is kept with an empty
// or unconverted-to-ISO date as the helper returns it.
std::vector<card::CardAct> acts(const html::Document& doc) {
  std::vector<card::CardAct> out;
  for (const auto& act : doc.select("#gr_case_acts .b-act")) {
    auto link = act.select_first("h4 a");
    if (!link) continue;
    auto href = link->attr("href");
    if (!href || href->empty()) continue;
    out.push_back({clean(link->text()), ddmmyyyy_to_iso(text_of_within(act, ".b-reg-date")), *href});
  }
  return out;
}

// A document of the card file: "…/Kad/PdfDocument/<ids>/<number>_<yyyymmdd>_<Kind>.pdf".
bool is_document_link(std::string_view href) {
  // The ending is compared in lower case, so ".PDF" passes too, while an address with a query
  // after ".pdf" does not.
  return href.find("/Kad/PdfDocument/") != std::string_view::npos && href.size() >= 4 &&
         unicode::ascii_lower(href.substr(href.size() - 4)) == ".pdf";
}

// A page saved from a browser has only the acts tab's loader (a script fills it), but each
// chronology item links its document: the act, with the item's date and kind.
std::vector<card::CardAct> chronology_acts(const html::Document& doc) {
  std::vector<card::CardAct> out;
  for (const auto& item : doc.select("div.b-chrono-item")) {
    // One item may link several documents; each becomes its own act with the item's date.
    for (const auto& link : item.select("h2.b-case-result a.js-case-result-text--doc_link")) {
      auto href = link.attr("href");
      if (!href || !is_document_link(*href)) continue;
      std::string kind = text_of_within(item, ".case-type");
      if (kind.empty()) kind = clean(link.text());
      out.push_back({std::move(kind), ddmmyyyy_to_iso(item.attr("data-date").value_or("")), std::move(*href)});
    }
  }
  return out;
}

// The text after the label is read as date, time and place, in that order. Items without the label
// or without a readable date give no hearing.
std::vector<card::CardHearing> chrono_hearings(const html::Document& doc) {
  std::vector<card::CardHearing> out;
  for (const auto& item : doc.select("div.b-chrono-item")) {
    auto pieces = pieces_after(text_of_within(item, ".additional-info"),
                               "Дата и время судебного заседания");
    if (!pieces) continue;
    std::string date = ddmmyyyy_to_iso(piece(*pieces, 0));
    if (date.empty()) continue;
    std::string time = piece(*pieces, 1);
    // Date and time alone identify a hearing, so a repeat naming another place is dropped and the
    // first in page order stays.
    bool seen = false;
    for (const auto& h : out) seen = seen || (h.date == date && h.time == time);
    if (seen) continue;
    out.push_back({date, time, piece(*pieces, 2), "", std::string(kKindSession)});
  }
  return out;
}

// Same date, time, place layout as in chrono_hearings, under another label and for a single block.
std::optional<card::CardHearing> next_hearing(const html::Element& block) {
  auto pieces = pieces_after(text_of_within(block, ".b-instanceAdditional"), "Следующее заседание:");
  if (!pieces) return std::nullopt;
  std::string date = ddmmyyyy_to_iso(piece(*pieces, 0));
  if (date.empty()) return std::nullopt;
  return card::CardHearing{date, piece(*pieces, 1), piece(*pieces, 2), "", std::string(kKindSession)};
}

}  // namespace

std::string text_of_within(const html::Element& scope, std::string_view css) {
  auto found = scope.select_first(css);
  return found ? clean(found->text()) : std::string();
}

// The label only has to contain the phrase, and the first matching header in page order wins.
std::optional<html::Element> first_instance_block(const html::Document& doc) {
  for (const auto& header : doc.select(".b-chrono-item-header")) {
    auto strong = header.select_first(".l-col strong");
    if (strong && clean(strong->text()).find("Первая инстанция") != std::string::npos)
      return header;
  }
  return std::nullopt;
}

std::vector<card::CardInstance> instances(const html::Document& doc) {
  std::vector<card::CardInstance> out;
  for (const auto& header : doc.select(".b-chrono-item-header")) {
    card::CardInstance i;
    // The link is sought inside the heading, so other links of the header are never taken for the
    // result's document.
    if (auto heading = header.select_first("h2.b-case-result")) {
      i.result = clean(heading->text());
      if (auto link = heading->select_first("a")) i.resultUrl = link->attr("href").value_or("");
    }
    i.label = text_of_within(header, ".l-col strong");
    i.courtCode = header.attr("data-court").value_or("");
    i.courtName = text_of_within(header, ".instantion-name");
    i.number = text_of_within(header, ".b-case-instance-number");
    i.date = ddmmyyyy_to_iso(text_of_within(header, ".b-reg-date"));
    out.push_back(std::move(i));
  }
  return out;
}

// The court's column in the table head is used as the index into the first body row, so both must
// list courts in the same order. The name must equal the cleaned link text exactly, which is why
// callers should pass a cleaned name.
std::string judges_for_court(const html::Document& doc, std::string_view court_name) {
  auto heads = doc.select("#gr_case_judges thead td");
  std::optional<size_t> column;
  for (size_t k = 0; k < heads.size() && !column; ++k) {
    auto link = heads[k].select_first("a");
    if (link && clean(link->text()) == court_name) column = k;
  }
  if (!column) return {};
  auto row = doc.select_first("#gr_case_judges tbody tr");
  if (!row) return {};
  auto cells = row->select("td");
  // A body row shorter than the head would otherwise be read past its end.
  if (*column >= cells.size()) return {};
  std::string out;
  for (const auto& li : cells[*column].select("li")) {
    std::string name = clean(li.text());
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

card::ParsedCard parse_card(std::string_view page) {
  auto doc = html::Document::parse(page);
  card::ParsedCard card;
  for (const auto& span : doc.select("span.js-case-header-case_num")) {
    // A span without the attribute compares unequal to "1" and is passed over; the first match
    // supplies the number.
    if (span.attr("data-instance_level") == "1") {
      card.number = clean(span.text());
      break;
    }
  }
  if (auto input = doc.select_first("input#caseId")) card.uid = input->attr("value").value_or("");
  if (auto h2 = doc.select_first("h2#case-category")) card.category = clean(h2->text());
  if (auto date = doc.select_first("li.case-date a")) card.filedOn = date_in_words(date->text());
  card.parties = parties(doc);
  card.events = events(doc);
  card.acts = acts(doc);
  if (card.acts.empty()) card.acts = chronology_acts(doc);
  card.instances = instances(doc);
  auto block = first_instance_block(doc);
  // The block is kept after this because the hearing fallback below reads it again.
  if (block) {
    card.courtCode = block->attr("data-court").value_or("");
    card.courtName = text_of_within(*block, ".instantion-name");
    card.result = text_of_within(*block, "h2.b-case-result");
  }
  card.hearings = chrono_hearings(doc);
  if (card.hearings.empty() && block) {
    if (auto next = next_hearing(*block)) card.hearings.push_back(std::move(*next));
  }
  // Without this guard an empty name would match a head link whose text is blank.
  if (!card.courtName.empty()) card.judge = judges_for_court(doc, card.courtName);
  return card;
}

}  // namespace dumvel::sync::kad_arbitr
