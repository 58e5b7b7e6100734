#pragma once
// Card pages of the arbitrazh card file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/card.hpp"
#include "sync/gas_pravosudie.hpp"
#include "sync/html.hpp"
#include "sync/mos_gorsud.hpp"

namespace dumvel::sync::kad_arbitr {

// The whole parse of a card page; never fails, a page it cannot read gives empty fields.
card::ParsedCard parse_card(std::string_view html);

// Same rules as the federal parser's white-space normalisation and the shared date helper.
using gas_pravosudie::clean;
using mos_gorsud::ddmmyyyy_to_iso;

// Cleaned text of the first element below scope matching css, or "".
std::string text_of_within(const html::Element& scope, std::string_view css);

// The ".b-chrono-item-header" whose ".l-col strong" names the first instance, or none.
std::optional<html::Element> first_instance_block(const html::Document& doc);

// One instance per ".b-chrono-item-header", in page order.
std::vector<card::CardInstance> instances(const html::Document& doc);

// The judges of the named court from the judges table, joined with ", ".
std::string judges_for_court(const html::Document& doc, std::string_view court_name);

}  // namespace dumvel::sync::kad_arbitr
