#pragma once
// The court card as every court-site parser returns it. Every field is a text and
// every key is always written: what a page does not give is the empty text.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dumvel::sync::card {

struct CardEvent {
  std::string name;
  std::string date;
  std::string time;
  std::string location;
  std::string result;
  std::string basis;
  std::string note;
  bool operator==(const CardEvent&) const = default;
};

struct CardHearing {
  std::string date;
  std::string time;
  std::string location;
  std::string result;
  std::string kind;
  bool operator==(const CardHearing&) const = default;
};

struct CardParty {
  std::string role;
  std::string name;
  std::string articles;
  std::string inn;
  bool operator==(const CardParty&) const = default;
};

struct CardAct {
  std::string title;
  std::string date;
  std::string url;  // as the page has it; may be relative
  bool operator==(const CardAct&) const = default;
};

struct CardInstance {
  std::string label;
  std::string courtCode;
  std::string courtName;
  std::string number;
  std::string date;
  std::string result;
  std::string resultUrl;  // as the page has it; may be relative
  bool operator==(const CardInstance&) const = default;
};

struct ParsedCard {
  std::string number;
  std::string uid;
  std::string courtName;
  std::string courtCode;
  std::string judge;
  std::string filedOn;
  std::string category;
  std::string result;
  std::string decidedOn;
  std::string lowerCourt;
  std::string lowerNumber;
  std::string lowerJudge;
  std::string lastModified;
  std::vector<CardEvent> events;
  std::vector<CardHearing> hearings;
  std::vector<CardParty> parties;
  std::vector<CardAct> acts;
  std::vector<CardInstance> instances;
  bool operator==(const ParsedCard&) const = default;
};

void to_json(nlohmann::ordered_json& j, const CardEvent& v);
void to_json(nlohmann::ordered_json& j, const CardHearing& v);
void to_json(nlohmann::ordered_json& j, const CardParty& v);
void to_json(nlohmann::ordered_json& j, const CardAct& v);
void to_json(nlohmann::ordered_json& j, const CardInstance& v);
void to_json(nlohmann::ordered_json& j, const ParsedCard& v);

// Compact UTF-8 JSON of the card, as stored in case_sources.snapshot. Bytes that are
// not valid UTF-8 are written as U+FFFD rather than failing the import.
std::string snapshot_json(const ParsedCard& card);

// The card without the text a decoder could not read (U+FFFD, or no UTF-8): such a field
// is blanked and such a list entry dropped, so nothing is proposed or stored from it.
ParsedCard without_unreadable_text(ParsedCard card);

// A card is unreadable when number, judge and events are all empty, judged as the
// parser left them (not trimmed): a number of blanks still counts.
bool is_unreadable(const ParsedCard& card);

}  // namespace dumvel::sync::card

namespace dumvel::sync {
using card::CardAct;
using card::CardEvent;
using card::CardHearing;
using card::CardInstance;
using card::CardParty;
using card::ParsedCard;
}  // namespace dumvel::sync
