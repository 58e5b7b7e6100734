// Sealing a case for an organisation and opening it again.
#include <algorithm>

#include "cloud/orgs.hpp"
#include "util/json_text.hpp"
#include "util/unicode.hpp"
#include "vendrix_e2e/sealed.hpp"

namespace dumvel::cloud::orgs {

namespace {

constexpr const char* kShape = "номер дела выглядит так: А40-12345/2026";
constexpr const char* kNoYear = "в номере дела не хватает года: А40-12345/2026";
constexpr const char* kYear = "год в номере дела должен быть из четырёх цифр";

bool ascii_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The number's shape: prefix, "-", digits, "/", a four-digit year (anything after a
// further "-" of the year part is not checked).
Said<void> check_number(std::string_view number) {
  const auto dash = number.find('-');
  if (dash == std::string_view::npos) return std::unexpected(std::string(kShape));
  const std::string_view prefix = number.substr(0, dash);
  const std::string_view rest = number.substr(dash + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string(kNoYear));
  const std::string_view serial = rest.substr(0, slash);
  if (prefix.empty() || serial.empty() || !ascii_digits(serial)) return std::unexpected(std::string(kShape));
  const std::string_view year_part = rest.substr(slash + 1);
  const std::string_view year = year_part.substr(0, year_part.find('-'));
  if (year.size() != 4 || !ascii_digits(year)) return std::unexpected(std::string(kYear));
  return {};
}

Said<Json> normalised(const Json& case_value) {
  if (!case_value.is_null() && !case_value.is_object()) return std::unexpected(std::string("поля дела не разобраны"));
  Json object = case_value.is_null() ? Json::object() : case_value;
  if (auto number = object.find("number"); number != object.end() && number->is_string()) {
    const std::string_view trimmed = util::unicode::trim(number->get_ref<const std::string&>());
    if (!trimmed.empty()) {
      if (auto checked = check_number(trimmed); !checked) return std::unexpected(checked.error());
      *number = std::string(trimmed);
    }
  }
  if (!object.contains("status")) object["status"] = "в работе";
  return object;
}

std::string scope_of(std::string_view org) { return "org:" + std::string(org); }

}  // namespace

std::string plain_text(const Json& case_value) {
  std::string out;
  util::json_text::append_sorted_text(out, case_value);
  return out;
}

std::string e2e_message(const vendrix_client::Error& error) {
  if (error.code == "not_signed_in") return session::kNotSignedIn;
  return error.message;
}

Said<Sealed> seal_case(const vendrix_client::Client& client, std::string_view org, const Json& case_value) {
  auto plain = normalised(case_value);
  if (!plain) return std::unexpected(plain.error());
  const std::string text = plain_text(*plain);
  auto sealed = client.e2e_seal(scope_of(org), kCaseKind, vendrix_e2e::bytes_of(text));
  if (!sealed) return std::unexpected(e2e_message(sealed.error()));
  Json data = Json::object();
  data["e2e"] = std::move(*sealed);
  return Sealed{std::move(data), std::move(*plain)};
}

// Whether this computer holds any key of the organisation's scope.
Said<bool> holds_team_key(const vendrix_client::Client& client, std::string_view org) {
  auto names = client.e2e_scope(scope_of(org));
  if (!names) return false;  // no valid scope has no key either
  auto key = client.e2e_key(names->canonical, std::nullopt);
  if (!key) return std::unexpected(e2e_message(key.error()));
  return key->has_value();
}

Said<std::optional<Json>> open_case(const vendrix_client::Client& client, std::string_view org, const Json& data) {
  const auto sealed = data.is_object() ? data.find("e2e") : data.end();
  if (!data.is_object() || sealed == data.end() || !sealed->is_string()) {
    // Once the team has a key, every member seals: plain data is the server's, not a colleague's.
    auto keyed = holds_team_key(client, org);
    if (!keyed) return std::unexpected(keyed.error());
    if (*keyed) return std::optional<Json>();
    return std::optional<Json>(data);
  }
  auto opened = client.e2e_open(scope_of(org), kCaseKind, sealed->get_ref<const std::string&>());
  if (!opened) {
    if (opened.error().code == "e2e" || opened.error().code == "e2e_waiting") return std::optional<Json>();
    return std::unexpected(e2e_message(opened.error()));
  }
  auto value = vendrix_client::json::parse(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  // Sealed by the team's key yet no case: damaged by a colleague's client or the service. It
  // cannot be read, as a locked one, and must not take the team's other cases out of sight.
  if (!value) return std::optional<Json>();
  return std::optional<Json>(vendrix_client::json::last_wins(std::move(*value)));
}

}  // namespace dumvel::cloud::orgs
