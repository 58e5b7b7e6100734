// Account settings and signed-in devices.
#include "shared.hpp"
#include "util/unicode.hpp"

namespace vendrix_client::client {
std::string trimmed(std::string_view text) { return std::string(dumvel::util::unicode::trim(text)); }

json::Value text_object(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

// Reads the reply as plain JSON and drops it, so callers learn just whether the call succeeded or
// which error it gave.
Result<void> Client::call_void(Method method, std::string_view path, const std::optional<json::Value>& body) const {
  auto done = call<json::Value>(method, path, body);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The profile comes from the user in the service's reply, not from the argument, so a name the
// service altered is returned as altered.
Result<Profile> Client::rename(std::string_view name) const {
  auto me = call<model::MeReply>(Method::Patch, "/me", text_object({{"display_name", std::string(name)}}));
  if (!me) return std::unexpected(std::move(me.error()));
  return remember(std::move(me->user));
}

Result<Profile> Client::change_password(std::string_view current, std::string_view new_password) const {
  auto changed = call_void(Method::Put, "/me/password",
                           text_object({{"current_password", std::string(current)}, {"new_password", std::string(new_password)}}));
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Server and email are copied before forget_session, because the sign-in below needs them. The
  // inner scope ends the lock before either call runs.
  Saved copy;
  {
    auto state = lock();
    copy = state->saved;
  }
  forget_session();  // drops this program's offers first
  auto again = sign_in(copy.server, copy.email, new_password);
  // The password is already changed on the service here, and this program's session has been
  // forgotten. The error keeps its other fields and gains a prefix, so the user knows to sign in
  // with the new password.
  if (!again) {
    Error e = std::move(again.error());
    e.message = "Пароль изменён, но войти с ним не удалось: " + e.message;
    return std::unexpected(std::move(e));
  }
  return again;
}

Result<void> Client::change_email(std::string_view new_email, std::string_view password) const {
  // The address is trimmed, but the password goes out exactly as typed, since spaces may belong to
  // it.
  return call_void(Method::Post, "/me/email", text_object({{"new_email", trimmed(new_email)}, {"password", std::string(password)}}));
}

Result<void> Client::forgot_password(std::string_view server, std::string_view email) const {
  auto origin = base(server);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto done = anonymous<json::Value>(*origin, "/auth/password-reset/request", text_object({{"email", trimmed(email)}}));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> Client::resend_verification() const {
  return call_void(Method::Post, "/auth/verify-email/resend", json::Value::object());
}

Result<std::vector<model::Device>> Client::devices() const {
  return call<std::vector<model::Device>>(Method::Get, "/me/sessions");
}

Result<void> Client::end_device(std::string_view id) const {
  // An id holding "a/b" becomes "a%2Fb", so it stays one path segment.
  return call_void(Method::Delete, "/me/sessions/" + segment(id));
}

Result<void> Client::delete_account(std::string_view password) const {
  auto deleted = call_void(Method::Delete, "/me", text_object({{"password", std::string(password)}}));
  // A refused deletion leaves the session and the shared offers untouched.
  if (!deleted) return deleted;
  Saved copy;
  {
    auto state = lock();
    copy = state->saved;
  }
  if (shared_->sso) {
    store::drop_offers(*shared_->sso, [&](const store::SharedOffer& o) {
      // An offer stays when its server or its email differs; other programs' offers for the
      // deleted account go too.
      return !(o.server == copy.server && o.email == copy.email);
    });
  }
  forget_session();
  return {};
}

}  // namespace vendrix_client::client
