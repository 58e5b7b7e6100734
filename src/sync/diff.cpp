/*
 * Compares a stored case with the card read from a court's site and lists the differences as
 * proposals, changing neither. diff runs the rules in a fixed order, and each appends to one
 * shared list. A draft carries a kind, a key built from the proposed values, a Russian summary and
 * a JSON payload. Values missing from the card propose nothing, so an incomplete card cannot blank
 * out stored data. Hearings and docket entries are matched through indexes that borrow from the
 * stored case, which must stay unchanged during the run.
 */
#include "sync/diff.hpp"

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/json_text.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::diff {
namespace {

namespace unicode = util::unicode;
namespace json_text = util::json_text;
using Json = nlohmann::ordered_json;
using Drafts = std::vector<ProposalDraft>;

constexpr std::string_view kDash = "—";
constexpr std::string_view kArrow = " → ";
// Counted in code points, not bytes: a Cyrillic letter takes two bytes in UTF-8.
constexpr std::size_t kKeyChars = 80;

// Kept in lower case, because names_a_decision lowers the court's text before searching; a capital
// here would never match.
constexpr std::array<std::string_view, 4> kDecisionPhrases = {
    "вынесено решение",
    "вынесено заочное решение",
    "производство по делу прекращено",
    "вынесен судебный приказ",
};

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// The first `n` code points; keys must not cut a character in half.
std::string_view first_chars(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;  // no more characters than bytes
  auto points = unicode::code_points(text);
  std::size_t taken = 0;
  for (auto it = points.begin(); it != points.end(); ++it) {
    // The offset of point n is the byte length of the n points before it. For "Суд" and n = 2 the
    // third letter starts at byte 4, so "Су" is returned.
    if (taken++ == n) return text.substr(0, it.offset());
  }
  return text;
}

// The pieces joined, in one allocation: a docket of thousands of rows builds a key and a
// summary for each.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (auto piece : pieces) out += piece;
  return out;
}

// The separator depends on out being non-empty, so an empty first piece would get none after it.
// Both callers pass only non-empty pieces.
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += separator;
    out += piece;
  }
  return out;
}

// The common end of both paths: add comes here with a converted JSON object, docket_rule with a
// payload it has already written as text.
void add_sorted(Drafts& out, const char* kind, std::string key, std::string summary, db::models::SortedJson payload) {
  out.push_back({kind, std::move(key), std::move(summary), std::move(payload)});
}

void add(Drafts& out, const char* kind, std::string key, std::string summary, const Json& payload) {
  add_sorted(out, kind, std::move(key), std::move(summary), db::models::SortedJson(payload));
}

// A stored dash counts as no number, so the summary then shows only the new one. Otherwise both
// appear: "2-15/2024" replaced by "2-16/2024" reads "Номер дела: 2-15/2024 → 2-16/2024".
void number_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  auto fresh = trimmed(card.number);
  auto old = trimmed(stored.number);
  if (fresh.empty() || fresh == old) return;
  auto summary = (old.empty() || old == kDash) ? "Номер дела: " + fresh : "Номер дела: " + old + std::string(kArrow) + fresh;
  add(out, kNumberSet, fresh, summary, {{"number", fresh}});
}

// Only fills a gap: unlike the number and the judge, a court already named in the case is never
// proposed for replacement.
void court_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  auto fresh = trimmed(card.courtName);
  auto old = trimmed(stored.court);
  bool unset = old.empty() || old == "Не назначен" || old == "Не указан";
  if (fresh.empty() || fresh == old || !unset) return;
  add(out, kCourtSet, fresh, "Суд: " + fresh, {{"court", fresh}});
}

void judge_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  auto fresh = trimmed(card.judge);
  auto old = trimmed(stored.judge);
  if (fresh.empty() || fresh == old) return;
  auto summary = old.empty() ? "Судья: " + fresh : "Судья: " + old + std::string(kArrow) + fresh;
  add(out, kJudgeSet, fresh, summary, {{"judge", fresh}});
}

// All or nothing: one filled field in the stored case stops the proposal, so details from two
// sources are not mixed. The payload carries all three fields, and an empty one overwrites nothing
// because the stored ones are blank too. With only a number the key is "||2-15/2024", each part
// keeping its place.
void lower_instance_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  auto court = trimmed(card.lowerCourt);
  auto judge = trimmed(card.lowerJudge);
  auto number = trimmed(card.lowerNumber);
  if (court.empty() && judge.empty() && number.empty()) return;
  bool case_has_any = !unicode::trim(stored.lower_court).empty() || !unicode::trim(stored.lower_judge).empty() ||
                      !unicode::trim(stored.lower_number).empty();
  if (case_has_any) return;
  std::vector<std::string> pieces;
  if (!court.empty()) pieces.push_back("суд: " + court);
  if (!judge.empty()) pieces.push_back("судья: " + judge);
  if (!number.empty()) pieces.push_back("номер: " + number);
  add(out, kLowerInstanceSet, court + "|" + judge + "|" + number, "Первая инстанция: " + join(pieces, ", "),
      {{"lower_court", court}, {"lower_judge", judge}, {"lower_number", number}});
}

void created_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  auto fresh = trimmed(card.filedOn);
  auto old = trimmed(stored.created);
  if (fresh.empty() || fresh == old) return;
  add(out, kCreatedSet, fresh, "Дата открытия: " + old + std::string(kArrow) + fresh, {{"created", fresh}});
}

// Empty text is not a number, so a location of just "№" is left as written instead of becoming a
// hall without one.
bool only_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A bare room number, with or without its "№", reads as "Зал № N"; an empty location
// falls back to the card's court.
std::string hearing_location(const card::CardHearing& hearing, const card::ParsedCard& card) {
  auto location = trimmed(hearing.location);
  if (location.empty()) return trimmed(card.courtName);
  constexpr std::string_view kNumberSign = "№";
  // A view into location, which therefore has to outlive it. "№ 305" loses its sign, then the
  // blank, and gives "Зал № 305"; "каб. 305" fails the digit test and is returned whole.
  std::string_view rest = location;
  while (rest.starts_with(kNumberSign)) rest.remove_prefix(kNumberSign.size());
  rest = unicode::trim(rest);
  if (only_ascii_digits(rest)) return "Зал № " + std::string(rest);
  return location;
}

// The case's first hearing on each date, found once for all the card's hearings.
class FirstOnDate {
 public:
  explicit FirstOnDate(const db::models::Case& stored) {
    // try_emplace ignores a date already present, which is what keeps the first hearing. Keys and
    // pointers refer into stored.hearings, so the case must outlive this index.
    for (const auto& hearing : stored.hearings) first_.try_emplace(hearing.date, &hearing);
  }
  const db::models::Hearing* find(const std::string& date) const {
    auto it = first_.find(date);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const db::models::Hearing*> first_;
};

// Hearings are matched by date alone. A known date can only receive a new result; a change of time
// or room there proposes nothing. An unknown date is proposed only while it has no result and is
// not past.
void hearing_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card, std::string_view today) {
  const FirstOnDate first_on(stored);
  for (const auto& hearing : card.hearings) {
    if (hearing.date.empty()) continue;
    if (const auto* known = first_on.find(hearing.date)) {
      if (hearing.result.empty() || hearing.result == known->result) continue;
      add(out, kHearingUpdate, std::to_string(known->id) + "|" + hearing.result,
          "Результат заседания " + hearing.date + ": " + hearing.result,
          {{"hearing_id", known->id}, {"result", hearing.result}});
      continue;
    }
    // Dates are compared as text, which follows the calendar only in year-first form such as
    // 2024-05-10. A hearing on today's date is still proposed.
    if (!hearing.result.empty() || hearing.date < today) continue;
    auto location = hearing_location(hearing, card);
    auto summary = "Заседание " + hearing.date;
    if (!hearing.time.empty()) summary += " " + hearing.time;
    if (!location.empty()) summary += ", " + location;
    // The time in the key keeps two new hearings on one day apart: 2024-05-10T10:30 and
    // 2024-05-10T14:00.
    add(out, kHearingAdd, hearing.date + "T" + hearing.time, summary,
        {{"date", hearing.date}, {"location", location}, {"note", hearing.kind}, {"time", hearing.time}});
  }
}

bool names_a_decision(std::string_view result) {
  auto lower = unicode::to_lower(result);
  for (auto phrase : kDecisionPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// Only an active case can be closed. Any result on the card is enough and becomes the reason;
// without one, some docket entry must contain a decision phrase. The key is the same for either
// reason.
void status_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  if (stored.status != "active") return;
  auto result = trimmed(card.result);
  std::string why;
  if (!result.empty()) {
    why = "по данным суда: " + result;
  } else {
    bool decided = false;
    for (const auto& event : card.events) decided = decided || names_a_decision(event.result);
    if (!decided) return;
    why = "по данным суда дело рассмотрено";
  }
  add(out, kStatusChange, "closed", "Статус: активное → завершено (" + why + ")", {{"status", "closed"}});
}

// The title and date of every event of the case, found once for all the card's rows.
class KnownEvents {
 public:
  explicit KnownEvents(const db::models::Case& stored) {
    known_.reserve(stored.events.size());
    // The set holds views of the stored titles and dates, so lookups copy no strings, but the
    // stored events must stay in place while it is used.
    for (const auto& event : stored.events) known_.emplace(event.title, event.date);
  }
  bool has(const std::string& title, const std::string& date) const { return known_.contains({title, date}); }

 private:
  using Key = std::pair<std::string_view, std::string_view>;
  struct Hash {
    std::size_t operator()(const Key& key) const {
      const std::hash<std::string_view> hash;
      // Multiplying one half makes the order count, so a title and date swapped do not hash alike
      // by construction.
      return hash(key.first) * 31 + hash(key.second);
    }
  };
  std::unordered_set<Key, Hash> known_;
};

void docket_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  const KnownEvents known(stored);
  for (const auto& event : card.events) {
    // Title and date must both match exactly. An entry already stored is not proposed again when
    // only its time, result or note differs.
    if (event.name.empty() || event.date.empty() || known.has(event.name, event.date)) continue;
    // Written straight as its sorted text, keys in ascending order: a docket brings
    // thousands of these.
    std::string description;
    // Empty pieces are passed over, so a result and a note without a basis are joined by a single
    // " · ".
    for (const auto* piece : {&event.result, &event.basis, &event.note}) {
      if (piece->empty()) continue;
      if (!description.empty()) description += " · ";
      description += *piece;
    }
    // Five is the most an entry can have. Leaving out the description or the time keeps the rest
    // in order, and count marks how many slots are filled.
    std::array<json_text::TextMember, 5> members;
    std::size_t count = 0;
    members[count++] = {"date", event.date};
    if (!description.empty()) members[count++] = {"description", description};
    if (!event.time.empty()) members[count++] = {"time", event.time};
    members[count++] = {"title", event.name};
    members[count++] = {"type", "action"};
    std::string payload;
    payload.reserve(64 + event.date.size() + description.size() + event.time.size() + event.name.size());
    json_text::append_text_object(payload, std::span(members).first(count));
    add_sorted(out, kEventAdd, concat({event.date, "|", first_chars(event.name, kKeyChars)}),
               concat({"Событие ", event.date, ": ", event.name}),
               db::models::SortedJson::from_sorted_text(std::move(payload)));
  }
}

// Compares the whole text, so an added party, a changed role or another order counts as a new
// list. The event's date plays no part.
bool has_party_list(const db::models::Case& stored, const std::string& text) {
  for (const auto& event : stored.events)
    if (event.title == kPartiesTitle && event.description == text) return true;
  return false;
}

// The day the party list is dated by: the filing date, or on a card without one (most
// magistrates' cards) the earliest dated docket entry; "" when the card has neither.
std::string_view party_list_date(const card::ParsedCard& card) {
  if (!card.filedOn.empty()) return card.filedOn;
  // The view returned points into the card. Undated entries are skipped, and the smallest text is
  // the earliest day for year-first dates.
  std::string_view earliest;
  for (const auto& event : card.events)
    if (!event.date.empty() && (earliest.empty() || event.date < earliest)) earliest = event.date;
  return earliest;
}

// The list is proposed as an ordinary event, which needs a day; a card with no date to give it
// proposes none.
void parties_rule(Drafts& out, const db::models::Case& stored, const card::ParsedCard& card) {
  const std::string_view date = party_list_date(card);
  if (date.empty()) return;
  auto text = join(parties(card), "; ");
  if (text.empty() || has_party_list(stored, text)) return;
  add(out, kEventAdd, concat({date, "|", first_chars(text, kKeyChars)}), std::string(kPartiesTitle) + ": " + text,
      {{"date", date}, {"description", text}, {"title", kPartiesTitle}, {"type", "action"}});
}

}  // namespace

// A party without a role is listed by name alone, and one without a name is dropped, so no piece
// is empty.
std::vector<std::string> parties(const card::ParsedCard& card) {
  std::vector<std::string> out;
  for (const auto& party : card.parties) {
    if (party.name.empty()) continue;
    out.push_back(party.role.empty() ? party.name : party.role + ": " + party.name);
  }
  return out;
}

std::vector<ProposalDraft> diff(const db::models::Case& stored, const card::ParsedCard& card, std::string_view today) {
  Drafts out;
  // Enough for every draft without regrowth: each docket entry and each hearing adds at most one,
  // and the seven other rules at most one each.
  out.reserve(card.events.size() + card.hearings.size() + 8);
  number_rule(out, stored, card);
  court_rule(out, stored, card);
  judge_rule(out, stored, card);
  lower_instance_rule(out, stored, card);
  created_rule(out, stored, card);
  hearing_rule(out, stored, card, today);
  status_rule(out, stored, card);
  docket_rule(out, stored, card);
  parties_rule(out, stored, card);
  return out;
}

}  // namespace dumvel::sync::diff
