/*
 * A query is resolved to a court, then the court's site is searched table by table until one
 * answer settles the matter. lookup_case takes the entries from plan, builds each address with
 * search_url, loads it through the caller's fetch function and classifies the page with
 * parse_results. Only an empty result moves on to the next entry; rows, a check page or a failure
 * end the walk. Where the user has to continue in a browser, the report carries "needs_you" and
 * the address from search_page.
 */
#include "sync/lookup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sync/fetch.hpp"
#include "sync/site.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::lookup {

namespace uc = util::unicode;

namespace {

// Each entry pairs an id with its table. search_url sends both, and the table name also prefixes
// the search key, so they must be changed together.
constexpr PlanEntry kG1{1540005, "g1_case"};
constexpr PlanEntry kP1{41, "p1_case"};
constexpr PlanEntry kU1{1540006, "u1_case"};
constexpr PlanEntry kAdm{1500001, "adm_case"};
constexpr PlanEntry kG2{5, "g2_case"};
// Fallback order of the search; plan moves the preferred entry to the front and keeps the rest as
// listed here.
constexpr PlanEntry kOrder[] = {kG1, kP1, kU1, kAdm, kG2};

// Expects a lower-cased index, as plan passes it, because only the small letter is looked for.
// Exact matches come first, then the letter: "5" gives kAdm, "2а" gives kP1, and "2" falls through
// to kG1.
std::optional<PlanEntry> preferred(std::string_view index) {
  if (index.empty()) return std::nullopt;
  if (index == "1" || index == "4") return kU1;
  if (index == "5" || index == "12") return kAdm;
  if (index == "11" || index == "33") return kG2;
  if (index.find("а") != std::string_view::npos) return kP1;  // Cyrillic а
  return kG1;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Works on bytes, so a letter of several bytes gives several escapes, and "2-15/2024" becomes
// "2-15%2F2024". The reserve covers the worst case of three characters per byte.
std::string percent_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  // Unsigned on purpose: a plain char can be negative for bytes above 0x7F and would not format as
  // two hex digits.
  for (unsigned char b : bytes) {
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_';
    if (plain)
      out.push_back(static_cast<char>(b));
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

// Depth first, so the pieces arrive in reading order. The recursion goes as deep as the elements
// nest.
void collect_text(const html::Element& element, std::vector<std::string>& pieces) {
  for (const auto& child : element.children()) {
    if (const auto* t = std::get_if<std::string>(&child))
      pieces.push_back(*t);
    else
      collect_text(std::get<html::Element>(child), pieces);
  }
}

// An address starting with "http" is kept. Otherwise the slashes on both sides of the joint are
// removed and one is put back, so "site/" and "/modules.php" give "site/modules.php".
std::string card_address(std::string_view href, std::string_view site) {
  if (href.starts_with("http")) return std::string(href);
  while (!href.empty() && href.front() == '/') href.remove_prefix(1);
  return fmt::format("{}/{}", without_trailing_slashes(site), href);
}

std::optional<Candidate> read_row(const html::Element& row, std::string_view site) {
  // Rows without a card link, such as a heading row, are skipped.
  const auto link = row.select_first("a[href*='name_op=case']");
  if (!link) return std::nullopt;
  std::string url = card_address(link->attr("href").value_or(""), site);
  // A result page decides nothing about where a card may be fetched from.
  if (!site::court_site(url)) return std::nullopt;

  // Blank cells are dropped here, so the positions used below count only cells with text.
  std::vector<std::string> cells;
  for (const auto& td : row.select("td"))
    if (std::string t = text(td); !t.empty()) cells.push_back(std::move(t));
  std::string summary;
  // The first cell is left out and at most three follow: cells N, A, B, C, D give "A · B · C".
  for (std::size_t i = 1; i < cells.size() && i < 4; ++i) {
    if (i > 1) summary += " · ";
    summary += cells[i];
  }
  return Candidate{std::move(url), text(*link), std::move(summary)};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Candidate& c) {
  j = nlohmann::ordered_json::object();
  j["url"] = c.url;
  j["number"] = c.number;
  j["summary"] = c.summary;
}

// Each table appears once, with the preferred one first: "5" gives kAdm, kG1, kP1, kU1, kG2. The
// result is never empty, which search_page relies on when it calls front().
Plan plan(const case_ref::ParsedCaseRef& ref) {
  Plan out;
  if (auto first = preferred(uc::to_lower(ref.index))) out.push_back(*first);
  for (const auto& entry : kOrder)
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  return out;
}

std::optional<std::string> search_url(std::string_view site, const PlanEntry& entry,
                                      const case_ref::ParsedCaseRef& ref) {
  std::string_view key;
  std::string value;
  // A UID takes precedence over a number when the reference has both.
  if (ref.uid) {
    key = "JUDICIAL_UIDSS";
    value = *ref.uid;
  } else if (ref.number) {
    key = "CASE_NUMBERSS";
    value = *ref.number;
  } else {
    return std::nullopt;
  }
  // The key is built from the table name, for example "g1_case__CASE_NUMBERSS". The value is
  // escaped from its CP1251 bytes, not from UTF-8.
  return fmt::format(
      "{}/modules.php?name=sud_delo&srv_num=1&name_op=r&case_type=0&new=0&delo_id={}&delo_table={}&{}__{}={}",
      without_trailing_slashes(site), entry.delo_id, entry.table, entry.table, key, cp1251(value));
}

std::string search_page(const std::optional<courts::Court>& court, const case_ref::ParsedCaseRef& ref) {
  const site::Hosts hosts = site::hosts();
  if (!court) return fmt::format("https://{}/", hosts.kad_arbitr);
  // Tested before the kind, so any court without a site gives "".
  if (court->site.empty()) return {};
  if (court->kind == "mos_gorsud") {
    // The alias is the last path segment: "host/abc" gives "abc", and a site without a slash is
    // used whole.
    const auto slash = court->site.rfind('/');
    const std::string alias = slash == std::string::npos ? court->site : court->site.substr(slash + 1);
    return fmt::format(
        "https://{}/search?formType=shortForm&courtAlias={}&uid={}"
        "&instance=&processType=&letterNumber=&caseNumber={}&participant=",
        hosts.mos_gorsud, urlencode(alias), urlencode(ref.uid.value_or("")), urlencode(ref.number.value_or("")));
  }
  return search_url(court->site, plan(ref).front(), ref).value_or("");
}

Found parse_results(std::string_view page, std::string_view site) {
  // This has to come before the row search: a check page without result rows would count as
  // Nothing, and lookup_case would go on to the next table.
  if (page.find("kcaptchaForm") != std::string_view::npos ||
      page.find("дополнительную проверку") != std::string_view::npos)
    return Blocked{};
  const auto doc = html::Document::parse(page);
  std::vector<Candidate> rows;
  for (const auto& row : doc.select("#tablcont tr"))
    if (auto candidate = read_row(row, site)) rows.push_back(std::move(*candidate));
  if (rows.empty()) return Nothing{};
  return Candidates{std::move(rows)};
}

// Pieces are joined with a space so that texts separated only by a tag, as in two lines around a
// break, do not run together.
std::string text(const html::Element& element) {
  std::vector<std::string> pieces;
  collect_text(element, pieces);
  std::string joined;
  for (const auto& p : pieces) {
    if (!joined.empty()) joined.push_back(' ');
    joined += p;
  }
  return uc::collapse_white_space(joined);
}

void to_json(nlohmann::ordered_json& j, const LookupReport& r) {
  j = nlohmann::ordered_json::object();
  j["status"] = r.status;
  j["message"] = r.message;
  j["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : r.candidates) j["candidates"].push_back(c);
  j["searchUrl"] = r.search_url;
  // Both branches are made JSON values because the conditional operator needs a common type; a
  // report without a court gets null.
  j["court"] = r.court ? nlohmann::ordered_json(*r.court) : nlohmann::ordered_json(nullptr);
}

std::string arbitrazh_message() {
  return "Арбитражные дела — в картотеке " + site::hosts().kad_arbitr +
         ": вставьте номер в поиск и скопируйте ссылку на карточку";
}

// The court comes before the address here but after it in LookupReport. The candidates start
// empty, and lookup_case fills them on success.
LookupReport lookup_report(std::string status, std::string message, const std::optional<courts::Court>& court,
                           std::string search_url) {
  return LookupReport{std::move(status), std::move(message), {}, std::move(search_url), court};
}

LookupReport lookup_case(std::string_view court_code, std::string_view query, const Fetcher& fetch) {
  const auto ref = case_ref::parse(query);
  // Comes before the check for a number or UID, so an arbitrazh query needs neither a usable
  // reference nor a court.
  if (courts::is_arbitrazh(query))
    return lookup_report("needs_you", arbitrazh_message(), std::nullopt, search_page(std::nullopt, ref));
  if (!ref.number && !ref.uid) return lookup_report("error", kNeedsReference, std::nullopt, "");

  std::optional<courts::Court> court = courts::by_code(court_code);
  // The given code wins; the UID is consulted only when the code finds no court.
  if (!court && ref.uid) court = courts::by_uid(*ref.uid);
  if (!court) return lookup_report("error", kNeedsCourt, std::nullopt, "");

  const std::string page = search_page(court, ref);
  if (court->kind == "mos_gorsud") return lookup_report("needs_you", kMosGorsudCheck, court, page);
  if (court->site.empty()) return lookup_report("error", std::string(kSiteFailed) + kNoSite, court, page);

  for (const auto& entry : plan(ref)) {
    const auto address = search_url(court->site, entry, ref);
    if (!address) break;  // not reached: a number or a UID is there
    auto fetched = fetch(*address);
    // A failed fetch is wrapped as an Error so that one chain of tests handles every outcome. The
    // site is passed along to complete relative card links.
    Found found = fetched ? parse_results(*fetched, court->site) : Found(Error{fetched.error()});
    if (std::holds_alternative<Nothing>(found)) continue;
    if (auto* rows = std::get_if<Candidates>(&found)) {
      LookupReport r = lookup_report("found", kFound + std::to_string(rows->rows.size()), court, "");
      r.candidates = std::move(rows->rows);
      return r;
    }
    if (std::holds_alternative<Blocked>(found)) return lookup_report("needs_you", kSiteCheck, court, page);
    // std::get throws if another alternative is held, so a new kind of Found needs its own branch
    // above.
    return lookup_report("error", kSiteFailed + std::get<Error>(found).message, court, page);
  }
  return lookup_report("not_found", kNotFound, court, page);
}

// The conversion must precede the escaping: Cyrillic "а" gives "%E0" here but "%D0%B0" from
// urlencode.
std::string cp1251(std::string_view text) { return percent_encode(fetch::encode_cp1251(text)); }

std::string urlencode(std::string_view text) { return percent_encode(text); }

}  // namespace dumvel::sync::lookup
