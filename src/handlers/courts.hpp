// The court-site commands of the link dialog: reading a pasted case reference, the court
// search, and finding a case's card on its court's own site.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "sync/case_ref.hpp"
#include "sync/courts.hpp"
#include "sync/lookup.hpp"

namespace dumvel::handlers::courts {

inline constexpr const char* kSearchDied = "Поиск прерван: ";

sync::case_ref::ParsedCaseRef parse_case_reference(const std::string& input);
std::vector<sync::courts::Court> search_courts(const std::string& query);
// The card search with the HTTP page fetch, run on the runtime's blocking pool; fails only
// when that task dies.
std::expected<sync::lookup::LookupReport, std::string> find_case_card(framework::App& app,
                                                                      const std::string& court_code,
                                                                      const std::string& query);

}  // namespace dumvel::handlers::courts
