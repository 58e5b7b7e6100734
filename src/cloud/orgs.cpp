// This application's organisations on the service and their members.
#include <fmt/format.h>

#include "cloud/orgs.hpp"

namespace dumvel::cloud::orgs {

namespace {

using vendrix_client::json::Fields;
using vendrix_client::json::Shape;

// A failed send and an unreadable reply both come back as an error text, so callers have one
// failure path.
template <class T>
Said<T> get(const vendrix_client::Client& client, std::string path) {
  auto reply = session::send(client, Method::Get, std::move(path));
  if (!reply) return std::unexpected(reply.error());
  return parse<T>(*reply);
}

}  // namespace

vendrix_client::json::Read<CoreOrg> CoreOrg::from_json(const Json& v) {
  Fields f(v, Shape::object, {"id", "name", "profile", "created_at", "my_role"});
  CoreOrg o{f.get<std::string>("id"), f.get<std::string>("name"), f.get<std::string>("profile"),
            f.get<std::string>("created_at"), f.nullable<std::string>("my_role")};
  return f.done(std::move(o));
}

// Callable only on an rvalue, because it moves the members out. A foreign profile returns before
// anything is moved. With the prefix "dumvel.", a profile "dumvel.x" gives kind "x", and the bare
// prefix gives an empty kind. A missing role is taken as "owner".
std::optional<Org> CoreOrg::into_org() && {
  if (!profile.starts_with(kProfilePrefix)) return std::nullopt;
  return Org{std::move(id), std::move(name), profile.substr(kProfilePrefix.size()),
             my_role ? std::move(*my_role) : std::string("owner"), std::move(created_at)};
}

vendrix_client::json::Read<CoreMember> CoreMember::from_json(const Json& v) {
  Fields f(v, Shape::object, {"user", "email", "role", "joined_at"});
  CoreMember m{f.get<std::string>("user"), f.get<std::string>("email"), f.get<std::string>("role"),
               f.get<std::string>("joined_at")};
  return f.done(std::move(m));
}

Said<std::vector<Org>> list_orgs(const vendrix_client::Client& client) {
  auto listed = get<std::vector<CoreOrg>>(client, "/orgs");
  if (!listed) return std::unexpected(listed.error());
  std::vector<Org> out;
  // Organisations of other programs are skipped without an error, so an empty list is a success.
  for (CoreOrg& core : *listed)
    if (auto org = std::move(core).into_org()) out.push_back(std::move(*org));
  return out;
}

Said<Org> create_org(const vendrix_client::Client& client, std::string_view name, std::string_view kind) {
  Json body = Json::object();
  body["name"] = std::string(name);
  // The prefix added here is the one into_org strips again, so the kind returned comes from the
  // service's reply and not from the argument.
  body["profile"] = std::string(kProfilePrefix) + std::string(kind);
  auto reply = session::send(client, Method::Post, "/orgs", std::move(body));
  if (!reply) return std::unexpected(reply.error());
  auto created = parse<CoreOrg>(*reply);
  if (!created) return std::unexpected(created.error());
  // The service made it all the same; it stays there, and the list will not show it.
  auto org = std::move(*created).into_org();
  if (!org) return std::unexpected(std::string("сервер создал организацию другой ниши"));
  return std::move(*org);
}

Said<std::vector<OrgMember>> list_org_members(const vendrix_client::Client& client, std::string_view org) {
  // The id becomes part of the request path, so it is checked first and nothing is sent when the
  // check fails. create_org needs no such check for its name and kind, which travel in the JSON
  // body.
  if (auto checked = check_id(org); !checked) return std::unexpected(checked.error());
  auto listed = get<std::vector<CoreMember>>(client, fmt::format("/orgs/{}/members", org));
  if (!listed) return std::unexpected(listed.error());
  std::vector<OrgMember> out;
  out.reserve(listed->size());
  for (CoreMember& m : *listed)
    out.push_back(OrgMember{std::move(m.user), std::move(m.email), std::move(m.role), std::move(m.joined_at)});
  return out;
}

}  // namespace dumvel::cloud::orgs
