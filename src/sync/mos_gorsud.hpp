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

// Whether a card's court is one of the portal's: the Moscow City Court and the district
// courts all end their names in «суд». The Moscow magistrates' site, built alike, shows an
// administrative district («Зеленоградский АО») or a plot where the court stands. A card
// whose page names no court is not judged by it.
bool names_a_portal_court(const card::ParsedCard& card);

// White-space normalisation that also drops the portal's copy-button captions.
std::string clean(std::string_view s);

// "DD.MM.YYYY" (white space around allowed) to "YYYY-MM-DD"; anything else gives "".
// Shared with the federal and arbitrazh parsers. Day and month are not range-tested.
std::string ddmmyyyy_to_iso(std::string_view s);

// The case number of a number as the courts print it: an earlier number in parentheses and the
// material number after a tilde ("2-9/2026 (2-41/2025; 2-3107/2024;) ~ М-2650/2024") are not
// part of it; a cassation number with its bracketed one ("8Г-17302/2026 [88-15931/2026]") is
// one number. Shared with the federal parser. A number without either is answered unchanged.
std::string_view case_number(std::string_view value);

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
