// Organisations, members, invitations and presence: one authorised call each.
#include "shared.hpp"
#include "util/unicode.hpp"

namespace vendrix_client::client {
namespace {

// Has no trailing slash: callers append their part with its own leading one, such as "/members".
// The id passes through segment, as do the user and invitation ids put into paths below.
std::string org_path(std::string_view org) { return "/orgs/" + segment(org); }

}  // namespace

// The module never reaches the server: the whole list is fetched and filtered here by exact match.
// With modules a, b, a and the filter a, two entries remain. No filter keeps everything, while an
// empty string is still a filter. A failed call has no list to filter and is returned as it came.
Result<std::vector<model::Org>> Client::orgs(const std::optional<std::string>& module) const {
  auto list = call<std::vector<model::Org>>(Method::Get, "/orgs");
  if (list && module) std::erase_if(*list, [&](const model::Org& o) { return o.module != *module; });
  return list;
}

Result<model::Org> Client::create_org(std::string_view name, std::string_view profile) const {
  return call<model::Org>(Method::Post, "/orgs", text_object({{"name", trimmed(name)}, {"profile", std::string(profile)}}));
}

Result<void> Client::rename_org(std::string_view org, std::string_view name) const {
  return call_void(Method::Patch, org_path(org), text_object({{"name", std::string(name)}}));
}

Result<void> Client::delete_org(std::string_view org) const { return call_void(Method::Delete, org_path(org)); }

Result<std::vector<model::Member>> Client::members(std::string_view org) const {
  return call<std::vector<model::Member>>(Method::Get, org_path(org) + "/members");
}

// The person is named by e-mail in the body, while set_role and remove_member take a user id in
// the path. The result is the member as the server reports it.
Result<model::Member> Client::add_member(std::string_view org, std::string_view email, model::Role role) const {
  return call<model::Member>(Method::Post, org_path(org) + "/members",
                                         text_object({{"email", trimmed(email)}, {"role", std::string(model::role_name(role))}}));
}

Result<void> Client::set_role(std::string_view org, std::string_view user, model::Role role) const {
  return call_void(Method::Put, org_path(org) + "/members/" + segment(user),
                   text_object({{"role", std::string(model::role_name(role))}}));
}

Result<void> Client::remove_member(std::string_view org, std::string_view user) const {
  return call_void(Method::Delete, org_path(org) + "/members/" + segment(user));
}

// Leaving is removing oneself, so the account's own user id is needed first. The saved one is used
// when present; otherwise profile() supplies it, and if that fails its error is returned and no
// removal is sent.
Result<void> Client::leave_org(std::string_view org) const {
  std::string user;
  {
    // The id is copied inside this block so that the state is released before profile() or
    // remove_member starts a request.
    auto state = lock();
    user = state->saved.user;
  }
  if (user.empty()) {
    auto me = profile();
    if (!me) return std::unexpected(std::move(me.error()));
    user = me->id;
  }
  return remove_member(org, user);
}

// The new owner's id travels in the body as user_id, not in the path.
Result<void> Client::transfer_org(std::string_view org, std::string_view user) const {
  return call_void(Method::Post, org_path(org) + "/transfer", text_object({{"user_id", std::string(user)}}));
}

Result<std::vector<model::SentInvite>> Client::org_invites(std::string_view org) const {
  return call<std::vector<model::SentInvite>>(Method::Get, org_path(org) + "/invites");
}

Result<model::SentInvite> Client::invite(std::string_view org, std::string_view email, model::Role role) const {
  return call<model::SentInvite>(Method::Post, org_path(org) + "/invites",
                                       text_object({{"email", trimmed(email)}, {"role", std::string(model::role_name(role))}}));
}

// The organisation's side of withdrawing an invitation. decline_invite is the recipient's side and
// needs no organisation id, as its path lies under /me.
Result<void> Client::revoke_invite(std::string_view org, std::string_view invite) const {
  return call_void(Method::Delete, org_path(org) + "/invites/" + segment(invite));
}

Result<std::vector<model::IncomingInvite>> Client::my_invites() const {
  return call<std::vector<model::IncomingInvite>>(Method::Get, "/me/invites");
}

// The invitation id in the path says everything; the body is just an empty object.
Result<void> Client::accept_invite(std::string_view invite) const {
  return call_void(Method::Post, "/me/invites/" + segment(invite) + "/accept", json::Value::object());
}

Result<void> Client::decline_invite(std::string_view invite) const {
  return call_void(Method::Delete, "/me/invites/" + segment(invite));
}

// One answer for the moment of the call: nothing here keeps it current, so a caller asks again for
// a newer list.
Result<std::vector<model::Online>> Client::presence(std::string_view org) const {
  return call<std::vector<model::Online>>(Method::Get, org_path(org) + "/presence");
}

}  // namespace vendrix_client::client
