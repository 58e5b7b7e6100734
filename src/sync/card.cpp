/*
 * Turns a parsed court card into JSON in two ways and clears it of text that could not be decoded.
 * One table per record type pairs each key with a member pointer, and fields() picks the table by
 * argument type, so the tree writers, the direct writer and the text check walk the same members
 * in the same order. to_json() builds a tree, while snapshot_json() appends to one string. Both
 * name the lists by hand after the text members, so a new list has to be added to each of them and
 * to without_unreadable_text().
 */
#include "sync/card.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/json_text.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::card {

namespace {

// The text fields of each record with their keys, in the order they are written: one
// list for the JSON writers and the check for unreadable text.
template <typename T>
using Field = std::pair<std::string_view, std::string T::*>;

// A new text member of a record must be entered in its table: left out, it would be missing from
// the JSON and its text would not be checked.
constexpr Field<CardEvent> kEventFields[] = {
    {"name", &CardEvent::name},         {"date", &CardEvent::date},     {"time", &CardEvent::time},
    {"location", &CardEvent::location}, {"result", &CardEvent::result}, {"basis", &CardEvent::basis},
    {"note", &CardEvent::note}};
constexpr Field<CardHearing> kHearingFields[] = {{"date", &CardHearing::date},
                                                 {"time", &CardHearing::time},
                                                 {"location", &CardHearing::location},
                                                 {"result", &CardHearing::result},
                                                 {"kind", &CardHearing::kind}};
constexpr Field<CardParty> kPartyFields[] = {{"role", &CardParty::role},
                                             {"name", &CardParty::name},
                                             {"articles", &CardParty::articles},
                                             {"inn", &CardParty::inn}};
constexpr Field<CardAct> kActFields[] = {{"title", &CardAct::title}, {"date", &CardAct::date}, {"url", &CardAct::url}};
constexpr Field<CardInstance> kInstanceFields[] = {
    {"label", &CardInstance::label},   {"courtCode", &CardInstance::courtCode}, {"courtName", &CardInstance::courtName},
    {"number", &CardInstance::number}, {"date", &CardInstance::date},           {"result", &CardInstance::result},
    {"resultUrl", &CardInstance::resultUrl}};
// Holds only the text members; the lists of the card are handled separately by each function that
// needs them.
constexpr Field<ParsedCard> kCardFields[] = {
    {"number", &ParsedCard::number},         {"uid", &ParsedCard::uid},
    {"courtName", &ParsedCard::courtName},   {"courtCode", &ParsedCard::courtCode},
    {"judge", &ParsedCard::judge},           {"filedOn", &ParsedCard::filedOn},
    {"category", &ParsedCard::category},     {"result", &ParsedCard::result},
    {"decidedOn", &ParsedCard::decidedOn},   {"lowerCourt", &ParsedCard::lowerCourt},
    {"lowerNumber", &ParsedCard::lowerNumber}, {"lowerJudge", &ParsedCard::lowerJudge},
    {"lastModified", &ParsedCard::lastModified}};

// The argument serves only to choose the overload. Returning a reference to the array keeps its
// length in the type, which put_object() relies on.
const auto& fields(const CardEvent&) { return kEventFields; }
const auto& fields(const CardHearing&) { return kHearingFields; }
const auto& fields(const CardParty&) { return kPartyFields; }
const auto& fields(const CardAct&) { return kActFields; }
const auto& fields(const CardInstance&) { return kInstanceFields; }
const auto& fields(const ParsedCard&) { return kCardFields; }

// Starts from a fresh object, so earlier content of `j` is lost; ordered_json keeps the order of
// the table.
template <typename T>
void text_members(nlohmann::ordered_json& j, const T& v) {
  j = nlohmann::ordered_json::object();
  for (const auto& [key, field] : fields(v)) j[std::string(key)] = v.*field;
}

// An empty list must still be an array, never null.
template <typename T>
nlohmann::ordered_json list(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  // Each item is converted by the to_json() of its type.
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CardEvent& v) { text_members(j, v); }
void to_json(nlohmann::ordered_json& j, const CardHearing& v) { text_members(j, v); }
void to_json(nlohmann::ordered_json& j, const CardParty& v) { text_members(j, v); }
void to_json(nlohmann::ordered_json& j, const CardAct& v) { text_members(j, v); }
void to_json(nlohmann::ordered_json& j, const CardInstance& v) { text_members(j, v); }

void to_json(nlohmann::ordered_json& j, const ParsedCard& v) {
  text_members(j, v);
  // The same keys in the same order as in snapshot_json(), so that both forms of a card agree.
  j["events"] = list(v.events);
  j["hearings"] = list(v.hearings);
  j["parties"] = list(v.parties);
  j["acts"] = list(v.acts);
  j["instances"] = list(v.instances);
}

namespace {

// One object of text members, keys in the order given; the writer is the tree's dump.
template <typename T>
void put_object(std::string& out, const T& v) {
  const auto& table = fields(v);
  // Sized at compile time from the table's own length, so no heap array is needed per record and a
  // longer table needs no change here.
  std::array<util::json_text::TextMember, std::extent_v<std::remove_cvref_t<decltype(table)>>> members;
  for (std::size_t i = 0; i < members.size(); ++i) members[i] = {table[i].first, v.*table[i].second};
  util::json_text::append_text_object(out, members);
}

// Continues an object that is still open and already has members; the caller must have removed its
// closing brace and must add it again.
template <typename T>
void put_list(std::string& out, std::string_view key, const std::vector<T>& items) {
  util::json_text::append_key(out, true, key);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A comma goes before each item but the first, so an empty list comes out as [].
    if (i != 0) out += ',';
    put_object(out, items[i]);
  }
  out += ']';
}

// Text a decoder could not read: U+FFFD, or bytes that are no UTF-8 at all.
bool unreadable_text(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos || !util::unicode::is_valid(text);
}

// One unreadable field costs the whole entry: a hearing with a good date and a broken location is
// removed, not kept in part.
template <typename T>
void drop_unreadable(std::vector<T>& items) {
  std::erase_if(items, [](const T& item) {
    return std::ranges::any_of(fields(item), [&](const auto& f) { return unreadable_text(item.*f.second); });
  });
}

}  // namespace

// Written straight into one buffer: a card of thousands of docket rows would otherwise
// become a tree of as many objects only to be dumped.
std::string snapshot_json(const ParsedCard& card) {
  std::string out;
  // A rough guess from the events, usually the longest list by far; a larger card only makes the
  // string grow.
  out.reserve(256 + card.events.size() * 160);
  put_object(out, card);
  // Takes off the closing brace: {"number":"1",...} stays open, the lists are appended after it,
  // and the brace is put back at the end.
  out.pop_back();  // the lists follow in the same object
  put_list(out, "events", card.events);
  put_list(out, "hearings", card.hearings);
  put_list(out, "parties", card.parties);
  put_list(out, "acts", card.acts);
  put_list(out, "instances", card.instances);
  out += '}';
  return out;
}

// Works on its own copy and returns it. The card's own fields are blanked one by one, but list
// entries go as a whole. Blanking can empty the number and the judge, so is_unreadable() may
// answer differently after this call than before it.
ParsedCard without_unreadable_text(ParsedCard card) {
  for (const auto& [key, field] : fields(card))
    if (unreadable_text(card.*field)) (card.*field).clear();
  drop_unreadable(card.events);
  drop_unreadable(card.hearings);
  drop_unreadable(card.parties);
  drop_unreadable(card.acts);
  drop_unreadable(card.instances);
  return card;
}

// Hearings, parties, acts and instances do not count: a card with nothing but parties is still
// unreadable.
bool is_unreadable(const ParsedCard& card) {
  return card.number.empty() && card.judge.empty() && card.events.empty();
}

}  // namespace dumvel::sync::card
