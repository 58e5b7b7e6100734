#pragma once
// The case search of a federal court site: which case tables to ask and in what order, the
// search addresses, and the reading of a result list.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/case_ref.hpp"
#include "sync/courts.hpp"
#include "sync/html.hpp"

namespace dumvel::sync::lookup {

// One row of a result list.
struct Candidate {
  std::string url;      // absolute address of the case card
  std::string number;   // as the row's link shows it
  std::string summary;  // up to three further cells, joined by " · "

  bool operator==(const Candidate&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Candidate& c);

// What one result page gave.
struct Candidates {
  std::vector<Candidate> rows;  // never empty
  bool operator==(const Candidates&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
struct Blocked {
  bool operator==(const Blocked&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
using Found = std::variant<Candidates, Nothing, Blocked, Error>;

// A case table of a federal court site.
struct PlanEntry {
  std::uint32_t delo_id;
  std::string_view table;
  bool operator==(const PlanEntry&) const = default;
};
using Plan = std::vector<PlanEntry>;

// All five tables, the one the number's index points to first.
Plan plan(const case_ref::ParsedCaseRef& ref);

// One table's search on a site: by the UID when there is one, else by the number; none
// without either.
std::optional<std::string> search_url(std::string_view site, const PlanEntry& entry,
                                      const case_ref::ParsedCaseRef& ref);

// Where the user can run the search himself: the arbitrazh card file without a court, the
// Moscow portal's search for its courts, else the first table's search; "" for a court
// without a site.
std::string search_page(const std::optional<courts::Court>& court, const case_ref::ParsedCaseRef& ref);

// The rows of a result list whose card links lead to a court site of a known kind.
Found parse_results(std::string_view page, std::string_view site);

// Every text node below the element joined by blanks, white space runs collapsed.
std::string text(const html::Element& element);

// What the card search answers.
struct LookupReport {
  std::string status;  // "found", "not_found", "needs_you" or "error"
  std::string message;
  std::vector<Candidate> candidates;
  std::string search_url;
  std::optional<courts::Court> court;

  bool operator==(const LookupReport&) const = default;
};
// status, message, candidates, searchUrl, court (null when none).
void to_json(nlohmann::ordered_json& j, const LookupReport& r);

inline constexpr const char* kNeedsReference = "Укажите номер дела (2-1234/2026) или УИД";
inline constexpr const char* kNeedsCourt = "Выберите суд — по номеру дела его не определить";
inline constexpr const char* kMosGorsudCheck =
    "Сайт Мосгорсуда просит пройти проверку — поиск откроется с заполненным номером";
inline constexpr const char* kSiteCheck = "Сайт суда просит пройти проверку — поиск откроется с заполненным номером";
inline constexpr const char* kSiteFailed = "Не удалось обратиться к сайту суда: ";
inline constexpr const char* kNoSite = "у суда нет сайта";
inline constexpr const char* kFound = "Найдено: ";
inline constexpr const char* kNotFound = "На сайте суда такого дела нет — проверьте номер и суд";

// "Арбитражные дела — в картотеке <host>: ..." with the card file's host in force.
std::string arbitrazh_message();

// A page fetcher: the decoded page at an address, or an error text.
using Fetcher = std::function<std::expected<std::string, std::string>(const std::string& url)>;

LookupReport lookup_report(std::string status, std::string message, const std::optional<courts::Court>& court,
                           std::string search_url);

// The whole search, blocking: the court, the site's case tables in plan order, the report.
// The program passes the HTTP page fetch as `fetch`.
LookupReport lookup_case(std::string_view court_code, std::string_view query, const Fetcher& fetch);

// Percent-encoded windows-1251 and UTF-8 forms: letters, digits, "-", "." and "_" stay.
std::string cp1251(std::string_view text);
std::string urlencode(std::string_view text);

}  // namespace dumvel::sync::lookup
