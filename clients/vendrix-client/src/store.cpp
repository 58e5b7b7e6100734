/*
 * Keeps the session record and the list of sign-in offers as JSON text in a SecretStore. Reading
 * loads and parses the text, and a failure on the way gives an empty result, not an error; writing
 * saves the whole text again and drops the outcome. MemoryStore holds its one text in the process
 * only, behind a mutex.
 */
#include "vendrix_client/store.hpp"

#include "util/json_text.hpp"

namespace vendrix_client::store {

std::expected<std::optional<std::string>, std::string> MemoryStore::load() {
  std::lock_guard lock(mutex_);
  return text_;
}

std::expected<void, std::string> MemoryStore::save(std::optional<std::string_view> text) {
  std::lock_guard lock(mutex_);
  // The text is copied, as the view's bytes need not outlive the call; no text clears the store.
  text_ = text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
  return {};
}

json::Read<Saved> Saved::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object, {"server", "email", "name", "user", "refresh"});
  Saved s{f.get<std::string>("server"), f.get<std::string>("email"), f.get_or<std::string>("name"),
          f.get_or<std::string>("user"), f.get_or<std::string>("refresh")};
  return f.done(std::move(s));
}

json::Value Saved::to_json() const {
  json::Value out = json::Value::object();
  out["server"] = server;
  out["email"] = email;
  out["name"] = name;
  out["user"] = user;
  out["refresh"] = refresh;
  return out;
}

std::string Saved::to_text() const { return dumvel::util::json_text::to_text(to_json()); }

Saved Saved::read(SecretStore& store) {
  auto loaded = store.load();
  // A failed load, an empty store and an unreadable record all end as a blank Saved, whose empty
  // refresh token reads as signed out.
  if (!loaded || !*loaded) return {};
  auto saved = json::read_text<Saved>(**loaded);
  return saved ? std::move(*saved) : Saved{};
}

void Saved::write(const Saved& saved, SecretStore& store) {
  // Stores never make the session fail: the record in memory stays what it is.
  (void)store.save(saved.to_text());
}

json::Read<SharedOffer> SharedOffer::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object_or_array, {"server", "email", "name", "module", "label", "code"});
  SharedOffer o{f.get<std::string>("server"), f.get<std::string>("email"), f.get<std::string>("name"),
                f.get<std::string>("module"), f.get<std::string>("label"), f.get<std::string>("code")};
  return f.done(std::move(o));
}

json::Value SharedOffer::to_json() const {
  json::Value out = json::Value::object();
  out["server"] = server;
  out["email"] = email;
  out["name"] = name;
  out["module"] = module;
  out["label"] = label;
  out["code"] = code;
  return out;
}

std::vector<SharedOffer> read_offers(SecretStore& store) {
  auto loaded = store.load();
  if (!loaded || !*loaded) return {};
  auto offers = json::read_text<std::vector<SharedOffer>>(**loaded);
  return offers ? std::move(*offers) : std::vector<SharedOffer>{};
}

void write_offers(SecretStore& store, const std::vector<SharedOffer>& offers) {
  // An empty list clears the store's text instead of saving an empty array.
  if (offers.empty()) {
    (void)store.save(std::nullopt);
    return;
  }
  json::Value list = json::Value::array();
  for (const auto& offer : offers) list.push_back(offer.to_json());
  (void)store.save(dumvel::util::json_text::to_text(list));
}

void put_offer(SecretStore& store, SharedOffer offer) {
  std::vector<SharedOffer> offers = read_offers(store);
  // A program keeps one offer at most, and so does an account on a server: the new offer replaces
  // either kind of match.
  std::erase_if(offers, [&](const SharedOffer& o) {
    return o.module == offer.module || (o.server == offer.server && o.email == offer.email);
  });
  offers.insert(offers.begin(), std::move(offer));
  // The newest stands first, so the cut drops the last: four kept offers and a new one make five,
  // and the fifth goes.
  if (offers.size() > 4) offers.resize(4);
  write_offers(store, offers);
}

}  // namespace vendrix_client::store
