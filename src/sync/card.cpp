#include "sync/card.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "util/json_text.hpp"

namespace dumvel::sync::card {

void to_json(nlohmann::ordered_json& j, const CardEvent& v) {
  j = {{"name", v.name},         {"date", v.date},     {"time", v.time}, {"location", v.location},
       {"result", v.result},     {"basis", v.basis},   {"note", v.note}};
}

void to_json(nlohmann::ordered_json& j, const CardHearing& v) {
  j = {{"date", v.date},     {"time", v.time}, {"location", v.location},
       {"result", v.result}, {"kind", v.kind}};
}

void to_json(nlohmann::ordered_json& j, const CardParty& v) {
  j = {{"role", v.role}, {"name", v.name}, {"articles", v.articles}, {"inn", v.inn}};
}

void to_json(nlohmann::ordered_json& j, const CardAct& v) {
  j = {{"title", v.title}, {"date", v.date}, {"url", v.url}};
}

void to_json(nlohmann::ordered_json& j, const CardInstance& v) {
  j = {{"label", v.label},   {"courtCode", v.courtCode}, {"courtName", v.courtName},
       {"number", v.number}, {"date", v.date},           {"result", v.result},
       {"resultUrl", v.resultUrl}};
}

namespace {

// An empty list must still be an array, never null.
template <typename T>
nlohmann::ordered_json list(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ParsedCard& v) {
  j = nlohmann::ordered_json::object();
  j["number"] = v.number;
  j["uid"] = v.uid;
  j["courtName"] = v.courtName;
  j["courtCode"] = v.courtCode;
  j["judge"] = v.judge;
  j["filedOn"] = v.filedOn;
  j["category"] = v.category;
  j["result"] = v.result;
  j["decidedOn"] = v.decidedOn;
  j["lowerCourt"] = v.lowerCourt;
  j["lowerNumber"] = v.lowerNumber;
  j["lowerJudge"] = v.lowerJudge;
  j["lastModified"] = v.lastModified;
  j["events"] = list(v.events);
  j["hearings"] = list(v.hearings);
  j["parties"] = list(v.parties);
  j["acts"] = list(v.acts);
  j["instances"] = list(v.instances);
}

namespace {

// One object of text members, keys in the order given; the writer is the tree's dump.
void put_object(std::string& out, std::initializer_list<util::json_text::TextMember> members) {
  util::json_text::append_text_object(out, members);
}

void put(std::string& out, const CardEvent& v) {
  put_object(out, {{"name", v.name}, {"date", v.date}, {"time", v.time}, {"location", v.location},
                   {"result", v.result}, {"basis", v.basis}, {"note", v.note}});
}
void put(std::string& out, const CardHearing& v) {
  put_object(out, {{"date", v.date}, {"time", v.time}, {"location", v.location}, {"result", v.result},
                   {"kind", v.kind}});
}
void put(std::string& out, const CardParty& v) {
  put_object(out, {{"role", v.role}, {"name", v.name}, {"articles", v.articles}, {"inn", v.inn}});
}
void put(std::string& out, const CardAct& v) {
  put_object(out, {{"title", v.title}, {"date", v.date}, {"url", v.url}});
}
void put(std::string& out, const CardInstance& v) {
  put_object(out, {{"label", v.label}, {"courtCode", v.courtCode}, {"courtName", v.courtName},
                   {"number", v.number}, {"date", v.date}, {"result", v.result}, {"resultUrl", v.resultUrl}});
}

template <typename T>
void put_list(std::string& out, std::string_view key, const std::vector<T>& items) {
  util::json_text::append_key(out, true, key);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    put(out, items[i]);
  }
  out += ']';
}

}  // namespace

// Written straight into one buffer: a card of thousands of docket rows would otherwise
// become a tree of as many objects only to be dumped.
std::string snapshot_json(const ParsedCard& card) {
  std::string out;
  out.reserve(256 + card.events.size() * 160);
  put_object(out, {{"number", card.number}, {"uid", card.uid}, {"courtName", card.courtName},
                   {"courtCode", card.courtCode}, {"judge", card.judge}, {"filedOn", card.filedOn},
                   {"category", card.category}, {"result", card.result}, {"decidedOn", card.decidedOn},
                   {"lowerCourt", card.lowerCourt}, {"lowerNumber", card.lowerNumber},
                   {"lowerJudge", card.lowerJudge}, {"lastModified", card.lastModified}});
  out.pop_back();  // the lists follow in the same object
  put_list(out, "events", card.events);
  put_list(out, "hearings", card.hearings);
  put_list(out, "parties", card.parties);
  put_list(out, "acts", card.acts);
  put_list(out, "instances", card.instances);
  out += '}';
  return out;
}

bool is_unreadable(const ParsedCard& card) {
  return card.number.empty() && card.judge.empty() && card.events.empty();
}

}  // namespace dumvel::sync::card
