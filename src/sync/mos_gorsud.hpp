#pragma once
// Card pages of the Moscow city courts portal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/card.hpp"
#include "sync/html.hpp"

namespace dumvel::sync::mos_gorsud {

// The whole parse of a card page; never fails, a page it cannot read gives empty fields.
card::ParsedCard parse_card(std::string_view html);

// White-space normalisation that also drops the portal's copy-button captions.
std::string clean(std::string_view s);

// "DD.MM.YYYY" (white space around allowed) to "YYYY-MM-DD"; anything else gives "".
// Shared with the federal and arbitrazh parsers. Day and month are not range-tested.
std::string ddmmyyyy_to_iso(std::string_view s);

// Cleaned text of the last ".breadcrumb li a", or "".
std::string breadcrumb_category(const html::Document& doc);

// Position among all "th" below the table of the first whose cleaned text contains needle.
std::optional<std::size_t> header_index(const html::Element& table, std::string_view needle);

// For every "tbody tr" below the table, the cleaned texts of its "td" cells.
std::vector<std::vector<std::string>> row_cells(const html::Element& table);

// Parties of a value cell that lists role paragraphs each followed by names.
std::vector<card::CardParty> parties_from_multi_role_row(const html::Element& right);

std::vector<card::CardEvent> state_history(const html::Element& table);
std::vector<card::CardHearing> hearings(const html::Element& table);
std::vector<card::CardAct> documents(const html::Element& table);

}  // namespace dumvel::sync::mos_gorsud
