// The organisation, member, invitation, presence and pass-through commands: each hands
// its arguments, as received, to one operation of the client.
#include "account_plugin/commands.hpp"

namespace account_plugin {

using Text = std::string;
using vendrix_client::model::Role;

void add_org_commands(Table& t) {
  // A missing or null module lists every organisation; "" is a module like any other.
  t.add(command("orgs", Grant::panel, &Client::orgs, client(), arg<std::optional<Text>>("module")));
  t.add(command("create_org", Grant::none, &Client::create_org, client(), arg<Text>("name"), arg<Text>("profile")));
  t.add(command("rename_org", Grant::panel, &Client::rename_org, client(), arg<Text>("org"), arg<Text>("name")));
  t.add(command("delete_org", Grant::panel, &Client::delete_org, client(), arg<Text>("org")));
  t.add(command("members", Grant::panel, &Client::members, client(), arg<Text>("org")));
  t.add(command("add_member", Grant::none, &Client::add_member, client(), arg<Text>("org"), arg<Text>("email"),
                arg<Role>("role")));
  t.add(command("set_role", Grant::panel, &Client::set_role, client(), arg<Text>("org"), arg<Text>("user"),
                arg<Role>("role")));
  t.add(command("remove_member", Grant::panel, &Client::remove_member, client(), arg<Text>("org"), arg<Text>("user")));
  t.add(command("leave_org", Grant::panel, &Client::leave_org, client(), arg<Text>("org")));
  t.add(command("transfer_org", Grant::panel, &Client::transfer_org, client(), arg<Text>("org"), arg<Text>("user")));
  t.add(command("org_invites", Grant::panel, &Client::org_invites, client(), arg<Text>("org")));
  t.add(command("invite", Grant::panel, &Client::invite, client(), arg<Text>("org"), arg<Text>("email"),
                arg<Role>("role")));
  t.add(command("revoke_invite", Grant::panel, &Client::revoke_invite, client(), arg<Text>("org"),
                arg<Text>("invite")));
  t.add(command("my_invites", Grant::panel, &Client::my_invites, client()));
  t.add(command("accept_invite", Grant::panel, &Client::accept_invite, client(), arg<Text>("invite")));
  t.add(command("decline_invite", Grant::panel, &Client::decline_invite, client(), arg<Text>("invite")));
  t.add(command("presence", Grant::none, &Client::presence, client(), arg<Text>("org")));
  // Any bearer call of the service: no page script gets to make one.
  t.add(command("request", Grant::none, &Client::request, client(), arg<Text>("method"), arg<Text>("path"),
                arg<std::optional<Json>>("body")));
}

}  // namespace account_plugin
