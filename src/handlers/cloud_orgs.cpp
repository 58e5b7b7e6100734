/*
 * Turns the cloud module's organisations, members and shared cases into views that can be written
 * as JSON. Plain calls go straight to the service functions and have their records wrapped on the
 * way back. Listing, creating and updating cases also go through with_team_keys, which needs the
 * database, so that the team keys are restored before the call and remembered after it. Errors are
 * passed on as the text they came with.
 */
#include "handlers/cloud_orgs.hpp"

#include "cloud/team_keys.hpp"

namespace dumvel::handlers::cloud_orgs {

namespace orgs = dumvel::cloud::orgs;

namespace {

// Each record becomes its view, in order.
template <class View, class T>
Said<std::vector<View>> views(Said<std::vector<T>> items) {
  // The list is taken by value, so its error and its items can be moved out instead of copied. An
  // empty list gives an empty list, not an error.
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<View> out;
  out.reserve(items->size());
  // The braces fill the view's single member, so a view type used here must be a plain struct that
  // starts with its record.
  for (T& item : *items) out.push_back(View{std::move(item)});
  return out;
}

// Keys a copy of the database brought are merged in before; keys this call brought are
// copied into the database after, whatever the call's outcome.
template <class F>
auto with_team_keys(const vendrix_client::Client& client, db::Database& db, F&& call) {
  // The order is the point: a call made before restore would run without the keys that only the
  // database holds. The result is kept in a local so that remember still runs when the call has
  // failed.
  dumvel::cloud::team_keys::restore(client, db);
  auto result = call();
  dumvel::cloud::team_keys::remember(client, db);
  return result;
}

}  // namespace

// Each view is one object whose keys are written in the order listed.
void to_json(Json& j, const OrgView& v) {
  // The keys are camelCase names for the front end and differ from the members: created_at is
  // written as createdAt.
  const orgs::Org& o = v.org;
  j = Json{{"id", o.id}, {"name", o.name}, {"kind", o.kind}, {"role", o.role}, {"createdAt", o.created_at}};
}

void to_json(Json& j, const OrgMemberView& v) {
  const orgs::OrgMember& m = v.member;
  j = Json{{"userId", m.user}, {"email", m.email}, {"role", m.role}, {"joinedAt", m.joined_at}};
}

// The case's data is placed in the object as it is, beside the version and the locked flag, so a
// caller gets content and state together.
void to_json(Json& j, const TeamCaseView& v) {
  const orgs::TeamCase& c = v.team_case;
  j = Json{{"id", c.id},
           {"orgId", c.org_id},
           {"ownerUserId", c.owner_user_id},
           {"visibility", c.visibility},
           {"data", c.data},
           {"version", c.version},
           {"updatedAt", c.updated_at},
           {"updatedBy", c.updated_by},
           {"locked", c.locked}};
}

Said<std::vector<OrgView>> list_cloud_orgs(const vendrix_client::Client& client) {
  return views<OrgView>(orgs::list_orgs(client));
}

Said<OrgView> create_cloud_org(const vendrix_client::Client& client, const std::string& name, const std::string& kind) {
  auto org = orgs::create_org(client, name, kind);
  if (!org) return std::unexpected(std::move(org.error()));
  return OrgView{std::move(*org)};
}

Said<std::vector<OrgMemberView>> list_cloud_org_members(const vendrix_client::Client& client, const std::string& org_id) {
  return views<OrgMemberView>(orgs::list_org_members(client, org_id));
}

Said<std::vector<TeamCaseView>> list_cloud_org_cases(const vendrix_client::Client& client, db::Database& db,
                                                     const std::string& org_id) {
  // The service call stands inside the lambda. Passed as a ready value, it would be evaluated
  // before with_team_keys could restore anything.
  return with_team_keys(client, db, [&] { return views<TeamCaseView>(orgs::list_org_cases(client, org_id)); });
}

Said<TeamCaseView> create_cloud_org_case(const vendrix_client::Client& client, db::Database& db,
                                         const std::string& org_id, const Json& data) {
  // Only the service call runs between restore and remember; the record is wrapped into its view
  // afterwards, once the error has been dealt with.
  auto created = with_team_keys(client, db, [&] { return orgs::create_org_case(client, org_id, data); });
  if (!created) return std::unexpected(std::move(created.error()));
  return TeamCaseView{std::move(*created)};
}

Said<std::int64_t> update_cloud_org_case(const vendrix_client::Client& client, db::Database& db,
                                         const std::string& org_id, const std::string& case_id, const Json& data,
                                         std::int64_t base_version) {
  // The number needs no view, so the result goes back as it came. The base_version is handed on
  // without being compared to anything here.
  return with_team_keys(client, db,
                        [&] { return orgs::update_org_case(client, org_id, case_id, data, base_version); });
}

Said<void> share_cloud_org_case(const vendrix_client::Client& client, const std::string& case_id,
                                const std::string& email) {
  // Sharing and unsharing take no database and skip the team keys' restore and remember.
  return orgs::share_case(client, case_id, email);
}

Said<void> unshare_cloud_org_case(const vendrix_client::Client& client, const std::string& case_id,
                                  const std::string& user_id) {
  return orgs::unshare_case(client, case_id, user_id);
}

}  // namespace dumvel::handlers::cloud_orgs
