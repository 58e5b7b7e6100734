// The front end's organisations and shared cases: views of the service's records and the
// eight commands. The three that seal or open cases run between the team keys' restore
// and remember.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cloud/orgs.hpp"
#include "db/database.hpp"
#include "framework/json.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::handlers::cloud_orgs {

using Json = framework::Json;
// The error side is text ready to be shown, the same shape as the other command handlers answer.
template <class T>
using Said = std::expected<T, std::string>;

// A wrapper of its own lets this namespace define how the record is written as JSON without adding
// anything to the cloud module's type.
struct OrgView {
  dumvel::cloud::orgs::Org org;
};
struct OrgMemberView {
  dumvel::cloud::orgs::OrgMember member;
};
struct TeamCaseView {
  dumvel::cloud::orgs::TeamCase team_case;
};

// These overloads live beside the views so that argument-dependent lookup finds them when a view
// is turned into Json.
void to_json(Json& j, const OrgView& v);
void to_json(Json& j, const OrgMemberView& v);
void to_json(Json& j, const TeamCaseView& v);

Said<std::vector<OrgView>> list_cloud_orgs(const vendrix_client::Client& client);
Said<OrgView> create_cloud_org(const vendrix_client::Client& client, const std::string& name, const std::string& kind);
Said<std::vector<OrgMemberView>> list_cloud_org_members(const vendrix_client::Client& client, const std::string& org_id);

// The database is needed for the team keys, not for the cases: the list itself comes from the
// client.
Said<std::vector<TeamCaseView>> list_cloud_org_cases(const vendrix_client::Client& client, db::Database& db,
                                                     const std::string& org_id);
Said<TeamCaseView> create_cloud_org_case(const vendrix_client::Client& client, db::Database& db,
                                         const std::string& org_id, const Json& data);
// Both ids are strings, organisation first and case second, so a swapped pair would compile.
Said<std::int64_t> update_cloud_org_case(const vendrix_client::Client& client, db::Database& db,
                                         const std::string& org_id, const std::string& case_id, const Json& data,
                                         std::int64_t base_version);
// Sharing names the person by email, while unsharing below names them by user id.
Said<void> share_cloud_org_case(const vendrix_client::Client& client, const std::string& case_id,
                                const std::string& email);
// The user id is the one that list_cloud_org_members gives as userId.
Said<void> unshare_cloud_org_case(const vendrix_client::Client& client, const std::string& case_id,
                                  const std::string& user_id);

}  // namespace dumvel::handlers::cloud_orgs
