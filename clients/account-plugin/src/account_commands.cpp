// The sixteen account and session commands: each hands its arguments, as received, to
// one operation of the client.
#include "account_plugin/commands.hpp"

namespace account_plugin {

using Text = std::string;

// Each row ties a command name to its grant and a client operation, followed by the sources of
// that operation's parameters in their own order. Most parameters are plain texts, so two swapped
// rows would still compile and send, say, the password as the e-mail. The grant decides whether
// panel_permissions lists the command.
void add_account_commands(Table& t) {
  t.add(command("sign_in", Grant::panel, &Client::sign_in, client(), arg<Text>("server"), arg<Text>("email"),
                arg<Text>("password")));
  // The whole form arrives as one argument and is read into model::SignUp, not as separate texts.
  t.add(command("sign_up", Grant::panel, &Client::sign_up, client(), arg<vendrix_client::model::SignUp>("form")));
  // No password is taken here: the client signs in with an offer another program left in the
  // shared store.
  t.add(command("continue_as", Grant::panel, &Client::continue_as, client(), arg<Text>("server"), arg<Text>("email")));
  t.add(command("sign_out", Grant::panel, &Client::sign_out, client()));
  t.add(command("forgot_password", Grant::panel, &Client::forgot_password, client(), arg<Text>("server"),
                arg<Text>("email")));
  // Installs a session from a bare refresh token: no page script gets to call it.
  t.add(command("adopt", Grant::none, &Client::adopt, client(), arg<Text>("server"), arg<Text>("email"),
                arg<Text>("refresh")));
  t.add(command("profile", Grant::panel, &Client::profile, client()));
  t.add(command("resend_verification", Grant::panel, &Client::resend_verification, client()));
  t.add(command("change_password", Grant::panel, &Client::change_password, client(), arg<Text>("current"),
                arg<Text>("new")));
  // The argument key is "newEmail" in camel case, and callers must spell it exactly so.
  t.add(command("change_email", Grant::panel, &Client::change_email, client(), arg<Text>("newEmail"),
                arg<Text>("password")));
  t.add(command("rename", Grant::panel, &Client::rename, client(), arg<Text>("name")));
  t.add(command("devices", Grant::panel, &Client::devices, client()));
  t.add(command("end_device", Grant::panel, &Client::end_device, client(), arg<Text>("id")));
  t.add(command("sign_out_everywhere", Grant::panel, &Client::sign_out_everywhere, client()));
  t.add(command("delete_account", Grant::panel, &Client::delete_account, client(), arg<Text>("password")));
  t.add(command("status", Grant::panel, &Client::status, client()));
}

}  // namespace account_plugin
