#pragma once
// Card pages of the federal general-jurisdiction and magistrates' court sites:
// the classic tabbed card, the compact magistrates' layout and the newer tabbed layout.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/card.hpp"
#include "sync/html.hpp"

namespace dumvel::sync::gas_pravosudie {

// Whether the page holds the tabbed card ("#case_window" with "div.case-num", or a
// "table.law-case-table" in "#tab_content_Case").
bool is_tabbed_card(const html::Document& doc);

// The whole parse of a card page; never fails, a page it cannot read gives empty fields.
card::ParsedCard parse_card(std::string_view html);

// No-break spaces become spaces; runs of white space collapse to one space, none at the ends.
std::string clean(std::string_view s);

// The court code after the first "vnkod=" in the raw page text ("" when absent).
std::string extract_vnkod(std::string_view html);

// The cleaned text of every "td" below the row, in document order.
std::vector<std::string> cells_of(const html::Element& row);

// Label/value pairs of the rows (first and second "td", cleaned); empty labels dropped.
std::vector<std::pair<std::string, std::string>> label_value(const std::vector<html::Element>& rows);

// The case-data section ("ДЕЛО"): judge, category, dates, result, uid, court name.
void parse_deal(const std::vector<html::Element>& rows, card::ParsedCard& card);

// A parties table with a heading row; rows before the heading give nothing.
std::vector<card::CardParty> parse_parties(const std::vector<html::Element>& rows);

// The compact magistrates' layout: heading number, court name, tabs and panes.
void parse_compact_magistrate(const html::Document& doc, card::ParsedCard& card);

// One hearing for every event whose name speaks of a court session.
std::vector<card::CardHearing> hearings_from_events(const std::vector<card::CardEvent>& events);

}  // namespace dumvel::sync::gas_pravosudie
