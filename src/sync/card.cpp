#include "sync/card.hpp"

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

std::string snapshot_json(const ParsedCard& card) {
  nlohmann::ordered_json j = card;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool is_unreadable(const ParsedCard& card) {
  return card.number.empty() && card.judge.empty() && card.events.empty();
}

}  // namespace dumvel::sync::card
