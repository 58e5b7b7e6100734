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

// The case in a record's data; none when it is sealed but cannot be opened here now, when
// it opens to bytes that are not JSON, or when it is not sealed although this computer holds
// a key of the organisation (the caller lists it locked). Data that is not sealed, of an
// organisation without a key here, comes back as it is.
Said<std::optional<Json>> open_case(const vendrix_client::Client& client, std::string_view org, const Json& data);

// The text a shared-case command reports for an end-to-end error.
std::string e2e_message(const vendrix_client::Error& error);

// The canonical plain text of a case: compact, every object's keys in byte order.
std::string plain_text(const Json& case_value);

// ---- organisations and members (orgs.cpp) -----------------------------------------------

// This application's organisations carry the profile "dumvel." followed by their kind.
inline constexpr std::string_view kProfilePrefix = "dumvel.";

struct Org {
  std::string id;
  std::string name;
  std::string kind;
  std::string role;
  std::string created_at;
};

struct OrgMember {
  std::string user;
  std::string email;
  std::string role;
  std::string joined_at;
};

// One organisation as the service sends it.
struct CoreOrg {
  std::string id;
  std::string name;
  std::string profile;
  std::string created_at;
  std::optional<std::string> my_role;  // absent or null: none

  static vendrix_client::json::Read<CoreOrg> from_json(const Json& v);
  // This application's organisation, or none for another program's profile.
  std::optional<Org> into_org() &&;
};

struct CoreMember {
  std::string user;
  std::string email;
  std::string role;
  std::string joined_at;

  static vendrix_client::json::Read<CoreMember> from_json(const Json& v);
};

Said<std::vector<Org>> list_orgs(const vendrix_client::Client& client);
// The name and kind go out exactly as given.
Said<Org> create_org(const vendrix_client::Client& client, std::string_view name, std::string_view kind);
Said<std::vector<OrgMember>> list_org_members(const vendrix_client::Client& client, std::string_view org);

// ---- shared cases (records.cpp) ---------------------------------------------------------

// One service record.
struct CoreRecord {
  std::string id;
  std::optional<std::string> org;  // absent or null: none
  std::string owner;
  std::string visibility;
  Json data;
  std::int64_t version = 0;
  std::string updated_at;
  std::string updated_by;

  static vendrix_client::json::Read<CoreRecord> from_json(const Json& v);
};

// A shared case as this computer sees it: `data` is the opened case, {} when locked.
struct TeamCase {
  std::string id;
  std::string org_id;
  std::string owner_user_id;
  std::string visibility;
  Json data;
  std::int64_t version = 0;
  std::string updated_at;
  std::string updated_by;
  bool locked = false;
};

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string idempotency_key();

// A reply's status checked; the body is read only for the error text.
Said<void> expect_ok(const Reply& reply);

Said<std::vector<TeamCase>> list_org_cases(const vendrix_client::Client& client, std::string_view org);
Said<TeamCase> create_org_case(const vendrix_client::Client& client, std::string_view org, const Json& case_value);
// The record's new version.
Said<std::int64_t> update_org_case(const vendrix_client::Client& client, std::string_view org, std::string_view case_id,
                                   const Json& case_value, std::int64_t base_version);
Said<void> share_case(const vendrix_client::Client& client, std::string_view case_id, std::string_view email);
Said<void> unshare_case(const vendrix_client::Client& client, std::string_view case_id, std::string_view user_id);

}  // namespace dumvel::cloud::orgs
