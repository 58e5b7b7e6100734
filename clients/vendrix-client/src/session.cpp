// Sign-in and the session: opening, adopting, reporting and ending it.
#include "shared.hpp"
#include "util/unicode.hpp"

namespace vendrix_client::client {
Result<Profile> Client::sign_in(std::string_view server, std::string_view email, std::string_view password) const {
  auto origin = base(server);
  if (!origin) return std::unexpected(std::move(origin.error()));
  json::Value body = json::Value::object();
  body["email"] = trimmed(email);
  // Only the email is trimmed: white space at the ends of a password may be part of it, so it goes
  // out as given.
  body["password"] = std::string(password);
  body["device_label"] = program_.name;
  body["module"] = program_.id;
  auto reply = anonymous<model::AuthReply>(*origin, "/auth/login", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return signed_in(std::move(*origin), std::move(*reply));
}

Result<Profile> Client::sign_up(const model::SignUp& form) const {
  auto origin = base(form.server);
  if (!origin) return std::unexpected(std::move(origin.error()));
  json::Value body = json::Value::object();
  body["email"] = trimmed(form.email);
  body["password"] = form.password;
  body["display_name"] = trimmed(form.name);
  body["module"] = program_.id;
  body["device_label"] = program_.name;
  // The member is present either way: a form without an invite sends an explicit null.
  body["invite"] = form.invite ? json::Value(*form.invite) : json::Value(nullptr);
  auto reply = anonymous<model::AuthReply>(*origin, "/auth/register", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return signed_in(std::move(*origin), std::move(*reply));
}

// Login, registration and continue_as end here: the new session replaces the held one in memory
// and in the store under one lock. The user's fields are copied into the record, not moved,
// because Profile::from still needs them at the end.
Profile Client::signed_in(std::string server, model::AuthReply reply) const {
  {
    auto state = lock();
    state->saved = Saved{std::move(server), reply.user.email, reply.user.display_name, reply.user.id,
                         std::move(reply.refresh_token)};
    state->access = std::move(reply.access_token);
    expire_at(*state, reply.expires_in);
    state->offered = true;
    Saved::write(state->saved, *shared_->session);
  }
  // Runs after the block has released the lock, since it takes the lock again itself and then
  // makes a request.
  offer_to_neighbours();
  return Profile::from(std::move(reply.user));
}

// Takes over an existing refresh token without asking the service, so the name and user id stay
// empty until profile() fills them through remember().
Result<void> Client::adopt(std::string_view server, std::string_view email, std::string_view refresh) const {
  auto origin = base(server);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto state = lock();
  state->saved = Saved{std::move(*origin), trimmed(email), "", "", std::string(refresh)};
  // An access token of the earlier session must not be used for the adopted one.
  state->access.reset();
  Saved::write(state->saved, *shared_->session);
  return {};
}

Profile Client::remember(model::UserReply user) const {
  {
    auto state = lock();
    // The store is written only when something changed: after adopt() both fields are empty, so
    // the first profile() that brings them writes the record.
    if (state->saved.name != user.display_name || state->saved.user != user.id) {
      state->saved.name = user.display_name;
      state->saved.user = user.id;
      Saved::write(state->saved, *shared_->session);
    }
  }
  return Profile::from(std::move(user));
}

Result<Profile> Client::profile() const {
  auto me = call<model::MeReply>(Method::Get, "/me");
  if (!me) return std::unexpected(std::move(me.error()));
  return remember(std::move(me->user));
}

Status Client::status() const {
  Saved saved;
  {
    auto state = lock();
    saved = state->saved;
  }
  Status out;
  // Signed in means only that a refresh token is held; no request checks that the service still
  // accepts it.
  out.signed_in = !saved.refresh.empty();
  if (!out.signed_in) out.offers = offers();  // the shared store, after the lock
  out.server = saved.server.empty() ? default_server_ : saved.server;
  out.email = saved.email;
  out.name = saved.name;
  out.default_server = default_server_;
  return out;
}

void Client::sign_out() const {
  Saved saved;
  {
    auto state = lock();
    // Copied out so that the logout request runs without holding the lock.
    saved = state->saved;
  }
  if (!saved.refresh.empty()) {
    json::Value body = json::Value::object();
    body["refresh_token"] = saved.refresh;
    (void)anonymous<json::Value>(saved.server, "/auth/logout", body);  // the local session ends either way
  }
  forget_session();
}

Result<void> Client::sign_out_everywhere() const {
  // Unlike in sign_out(), a failed request leaves the local session in place.
  auto done = call<json::Value>(Method::Post, "/auth/logout-everywhere", json::Value::object());
  if (!done) return std::unexpected(std::move(done.error()));
  forget_session();
  return {};
}

}  // namespace vendrix_client::client
