/*
 * Answers the reference parser and the court search directly, and sends the card search to the
 * runtime's blocking pool because it fetches pages. The caller still waits for that task's answer.
 */
#include "handlers/courts.hpp"

#include <exception>

#include "sync/fetch.hpp"

namespace dumvel::handlers::courts {

sync::case_ref::ParsedCaseRef parse_case_reference(const std::string& input) { return sync::case_ref::parse(input); }

std::vector<sync::courts::Court> search_courts(const std::string& query) {
  return sync::courts::search_courts(query);
}

std::expected<sync::lookup::LookupReport, std::string> find_case_card(framework::App& app,
                                                                      const std::string& court_code,
                                                                      const std::string& query) {
  // The strings are captured by copy, so the task owns them and does not depend on the caller's
  // references.
  auto task = app.runtime().run_blocking([court_code, query] {
    return sync::lookup::lookup_case(court_code, query,
                                     [](const std::string& url) { return sync::fetch::fetch_html(url); });
  });
  try {
    // An exception that ended the task is thrown again here and becomes error text.
    return task.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(kSearchDied) + e.what());
  }
}

}  // namespace dumvel::handlers::courts
