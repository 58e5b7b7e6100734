// Organisations, their members and the cases shared with them. A shared case is a service
// record of kind "dumvel.case" whose data is the case sealed under the organisation's key
// scope; the service stores and forwards it without reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/session.hpp"
#include "util/ids.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/json.hpp"

namespace dumvel::cloud::orgs {

using Json = vendrix_client::json::Value;
using util::check_id;

// The record kind and the sealing context of a shared case.
inline constexpr std::string_view kCaseKind = "dumvel.case";

// ---- sealing (case_seal.cpp) -----------------------------------------------------------

struct Sealed {
  Json data;   // {"e2e": sealed text}
  Json plain;  // the case as sealed: number trimmed, status defaulted
};

// The case (an object, or null taken as {}) checked, normalised and sealed for "org:{org}".
// Nothing is sent before every check has passed.
Said<Sealed> seal_case(const vendrix_client::Client& client, std::string_view org, const Json& case_value);

// The case in a record's data; none when it is sealed but cannot be opened here now (the
// caller lists it locked). Data that is not sealed comes back as it is.
Said<std::optional<Json>> open_case(const vendrix_client::Client& client, std::string_view org, const Json& data);

// The text a shared-case command reports for an end-to-end error.
std::string e2e_message(const vendrix_client::Error& error);

// The canonical plain text of a case: compact, every object's keys in byte order.
std::string plain_text(const Json& case_value);

}  // namespace dumvel::cloud::orgs
