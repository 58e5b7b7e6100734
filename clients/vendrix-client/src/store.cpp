#include "vendrix_client/store.hpp"

#include "util/json_text.hpp"

namespace vendrix_client::store {

std::expected<std::optional<std::string>, std::string> MemoryStore::load() {
  std::lock_guard lock(mutex_);
  return text_;
}

std::expected<void, std::string> MemoryStore::save(std::optional<std::string_view> text) {
  std::lock_guard lock(mutex_);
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
  if (!loaded || !*loaded) return {};
  auto saved = json::read_text<Saved>(**loaded);
  return saved ? std::move(*saved) : Saved{};
}

void Saved::write(const Saved& saved, SecretStore& store) {
  // Stores never make the session fail: the record in memory stays what it is.
  (void)store.save(saved.to_text());
}

}  // namespace vendrix_client::store
