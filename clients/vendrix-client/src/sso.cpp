// Desktop single sign-on: the offers shared with the maker's other programs.
#include "shared.hpp"

namespace vendrix_client::client {

void Client::offer_to_neighbours() const {
  SecretStore* shared_store = shared_->sso.get();
  if (shared_store == nullptr) return;
  // The offer belongs to the session that asks for it: copied before the exchange, and
  // stored only while that session is still here.
  Saved asked;
  {
    auto state = lock();
    state->offered = true;
    asked = state->saved;
  }
  auto reply = authorised(Method::Post, "/me/device-handoff", json::Value::object());
  if (!reply) return;
  auto handoff = parse<model::HandoffReply>(*reply);
  if (!handoff) return;
  {
    auto state = lock();
    if (state->saved.refresh != asked.refresh || state->saved.server != asked.server) return;
  }
  store::put_offer(*shared_store, {asked.server, asked.email, asked.name, program_.id, program_.name,
                                   std::move(handoff->code)});
}

void Client::drop_own_offer() const {
  if (!shared_->sso) return;
  store::drop_offers(*shared_->sso, [&](const store::SharedOffer& o) { return o.module != program_.id; });
}

std::vector<model::Offer> Client::offers() const {
  std::vector<model::Offer> out;
  if (!shared_->sso) return out;
  for (auto& o : store::read_offers(*shared_->sso)) {
    if (o.module == program_.id) continue;
    out.push_back({std::move(o.server), std::move(o.email), std::move(o.name), std::move(o.label)});
  }
  return out;
}

Result<Profile> Client::continue_as(std::string_view server, std::string_view email) const {
  if (!shared_->sso) return std::unexpected(Error::not_signed_in());
  std::optional<store::SharedOffer> offer;
  for (auto& o : store::read_offers(*shared_->sso)) {
    if (o.module != program_.id && o.server == server && o.email == email) {
      offer = std::move(o);
      break;
    }
  }
  if (!offer) return std::unexpected(Error::invalid("Этот аккаунт больше не открыт в другой программе — войдите паролем"));
  // Another program wrote the offer: its address passes the same rule as a typed one.
  auto origin = base(offer->server);
  if (!origin) return std::unexpected(std::move(origin.error()));

  json::Value body = json::Value::object();
  body["code"] = offer->code;
  body["device_label"] = program_.name;
  body["module"] = program_.id;
  auto reply = anonymous<model::AuthReply>(*origin, "/auth/device-handoff", body);
  // The code is used up once the service has seen it; a request that never left (no
  // network, a refused address) keeps the other program's code valid.
  const bool answered = reply || reply.error().status != 0;
  if (answered) {
    store::drop_offers(*shared_->sso, [&](const store::SharedOffer& o) { return o.code != offer->code; });
  }
  if (reply) return signed_in(std::move(*origin), std::move(*reply));
  if (reply.error().status == 401) {
    return std::unexpected(
        Error("Вход в " + offer->label + " на этом компьютере уже закончился — войдите паролем", "unauthenticated", 401));
  }
  return std::unexpected(std::move(reply.error()));
}

}  // namespace vendrix_client::client
