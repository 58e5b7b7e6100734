#pragma once
// The docket and parties panes of the compact magistrates' card. Their sites order the
// docket's columns and word the parties' tables in many ways, but every table says what it
// holds in a caption row or in its row labels: both panes are read by those texts.

#include <vector>

#include "sync/card.hpp"
#include "sync/html.hpp"

namespace dumvel::sync::gas_pravosudie::compact {

// The docket pane's rows as events, each column read by its caption. Rows before a caption
// row (or on a page without one) are read by the fixed order of name, result, date, time
// and note, six cells at least.
std::vector<card::CardEvent> docket(const std::vector<html::Element>& rows);

// A parties pane: one person as label/value rows, the transposed table of one row per
// field, or a table with a caption row; failing all three, the classic parties table.
std::vector<card::CardParty> parties(const std::vector<html::Element>& rows);

}  // namespace dumvel::sync::gas_pravosudie::compact
