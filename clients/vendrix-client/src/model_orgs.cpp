// Records of accounts' devices, organisations, members, invitations and presence.
#include "vendrix_client/model.hpp"

namespace vendrix_client::json {

// Reads a role in two stages, each with its own error: a value that is no string keeps the string
// reader's message, and a string that role_from does not know is refused by name. "editor" gives:
// unknown role "editor". Nothing falls back to a default role here.
Read<model::Role> Reader<model::Role>::read(const Value& v) {
  auto name = Reader<std::string>::read(v);
  if (!name) return std::unexpected(std::move(name.error()));
  auto role = model::role_from(*name);
  if (!role) return std::unexpected("unknown role \"" + *name + "\"");
  return *role;
}

}  // namespace vendrix_client::json

namespace vendrix_client::model {

using json::Fields;
using json::Shape;

namespace {

// An absent text becomes an explicit null, so the key stays in the output; an empty string stays
// an empty string and is not turned into null.
json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// The one place where roles are spelled. role_from, the to_json methods and the request bodies in
// orgs.cpp all go through it, so changing a word here changes both what is sent and what is
// accepted. The views point at string literals and never dangle.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::guest: return "guest";
    case Role::member: return "member";
    case Role::admin: return "admin";
    case Role::owner: return "owner";
  }
  // Reached only by a value without a case above, such as a number cast to Role.
  return "member";
}

// Inverts role_name by trying each role in turn: "admin" fails against guest and member, then
// matches the third. The comparison is exact, so "Admin" gives nothing. A new role needs an entry
// in this list as well as a case in role_name, or it could be written but not read back.
std::optional<Role> role_from(std::string_view name) {
  for (Role r : {Role::guest, Role::member, Role::admin, Role::owner})
    if (role_name(r) == name) return r;
  return std::nullopt;
}

json::Read<Device> Device::from_json(const json::Value& v) {
  Fields f(v, Shape::object_or_array, {"id", "device_label", "ip", "user_agent", "issued_at", "last_seen_at", "current"});
  // Five of these reads give plain or optional strings; swapping two of the same type would still
  // compile and silently mix up the fields.
  Device d{f.get<std::string>("id"), f.get<std::string>("device_label"), f.nullable<std::string>("ip"),
           f.nullable<std::string>("user_agent"), f.get<std::string>("issued_at"),
           f.get<std::string>("last_seen_at"), f.get_or<bool>("current")};
  return f.done(std::move(d));
}

json::Value Device::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["label"] = label;
  out["ip"] = nullable(ip);
  out["userAgent"] = nullable(user_agent);
  out["signedInAt"] = signed_in_at;
  out["lastSeenAt"] = last_seen_at;
  out["current"] = current;
  return out;
}

// Role and count may be missing: the record then describes an organisation with its owner as the
// only member. value_or replaces only an empty optional, so a member_count of 0 stays 0 and does
// not become 1.
json::Read<Org> Org::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"id", "name", "module", "profile", "my_role", "member_count"});
  Org o{f.get<std::string>("id"), f.get<std::string>("name"), f.get<std::string>("module"),
        f.get<std::string>("profile"), f.nullable<Role>("my_role").value_or(Role::owner),
        f.nullable<std::uint64_t>("member_count").value_or(1)};
  return f.done(std::move(o));
}

// The keys differ from those from_json reads: my_role goes out as role and member_count as
// members. The output is therefore not input for from_json.
json::Value Org::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["name"] = name;
  out["module"] = module;
  out["profile"] = profile;
  out["role"] = role_name(role);
  out["members"] = members;
  return out;
}

json::Read<Member> Member::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"user", "email", "display_name", "role", "joined_at"});
  // Unlike my_role in Org, the role has no fallback to owner here.
  Member m{f.get<std::string>("user"), f.get<std::string>("email"), f.get<std::string>("display_name"),
           f.get<Role>("role"), f.get<std::string>("joined_at")};
  return f.done(std::move(m));
}

json::Value Member::to_json() const {
  json::Value out = json::Value::object();
  out["user"] = user;
  out["email"] = email;
  out["name"] = name;
  out["role"] = role_name(role);
  out["joinedAt"] = joined_at;
  return out;
}

json::Read<SentInvite> SentInvite::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"id", "email", "role", "created_at", "expires_at"});
  SentInvite i{f.get<std::string>("id"), f.get<std::string>("email"), f.get<Role>("role"),
               f.get<std::string>("created_at"), f.get<std::string>("expires_at")};
  return f.done(std::move(i));
}

json::Value SentInvite::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["email"] = email;
  out["role"] = role_name(role);
  out["sentAt"] = sent_at;
  out["expiresAt"] = expires_at;
  return out;
}

// The invitation carries the organisation's id, name, module and profile itself, so it can be
// shown without a second request for the organisation. invited_by is the one key read with get_or;
// the others use get.
json::Read<IncomingInvite> IncomingInvite::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"id", "org", "org_name", "module", "profile", "role", "invited_by", "expires_at"});
  IncomingInvite i{f.get<std::string>("id"),      f.get<std::string>("org"),     f.get<std::string>("org_name"),
                   f.get<std::string>("module"),  f.get<std::string>("profile"), f.get<Role>("role"),
                   f.get_or<std::string>("invited_by"), f.get<std::string>("expires_at")};
  return f.done(std::move(i));
}

json::Value IncomingInvite::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["org"] = org;
  out["orgName"] = org_name;
  out["module"] = module;
  out["profile"] = profile;
  out["role"] = role_name(role);
  out["invitedBy"] = invited_by;
  out["expiresAt"] = expires_at;
  return out;
}

// All five values are strings, so only their order ties each key to its member; keep it in step
// with the struct.
json::Read<Online> Online::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"user", "program", "device", "name", "since"});
  Online o{f.get<std::string>("user"), f.get<std::string>("program"), f.get<std::string>("device"),
           f.get<std::string>("name"), f.get<std::string>("since")};
  return f.done(std::move(o));
}

json::Value Online::to_json() const {
  json::Value out = json::Value::object();
  out["user"] = user;
  out["program"] = program;
  out["device"] = device;
  out["name"] = name;
  out["since"] = since;
  return out;
}

}  // namespace vendrix_client::model
