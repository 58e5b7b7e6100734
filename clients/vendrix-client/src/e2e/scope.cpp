/*
 * Checks organisation scope names and moves the key-sync records between C++ and JSON. Each
 * from_json gathers its members through json::Fields and ends in done(), which gives back either
 * the finished record or the reason it was refused. The to_json methods build their objects member
 * by member.
 */
#include "vendrix_client/e2e/scope.hpp"

#include <algorithm>

#include "vendrix_client/e2e/keyring.hpp"

namespace vendrix_client::e2e {

bool is_org_scope(std::string_view name) {
  // The size bounds include the four-character prefix, so the id is 1 to 64 characters long and a
  // bare "org:" (size 4) fails. The name is later put into request paths as it stands, which this
  // narrow character set allows.
  if (!name.starts_with("org:") || name.size() < 5 || name.size() > 68) return false;
  return std::ranges::all_of(name.substr(4), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Error scope_refused(std::string_view name) {
  return Error::invalid("Пространство ключей — org:<id> или me: " + std::string(name));
}

json::Read<WrappedKey> WrappedKey::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object, {"version", "wrapped"});
  WrappedKey k{f.get<std::uint32_t>("version"), f.get<std::string>("wrapped")};
  return f.done(std::move(k));
}

json::Read<Pending> Pending::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object, {"device", "public_key"});
  Pending p{f.get<std::string>("device"), f.get<std::string>("public_key")};
  return f.done(std::move(p));
}

json::Read<View> View::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object, {"scope", "version", "rotate", "keys", "pending"});
  View view{f.get<std::string>("scope"), f.get<std::uint32_t>("version"), f.get<bool>("rotate"),
            f.get<std::vector<WrappedKey>>("keys"), f.get<std::vector<Pending>>("pending")};
  auto read = f.done(std::move(view));
  // A failed read holds no record, so that is tested first. Version 0 passes: it marks a scope
  // that has no key yet.
  if (read && read->version > kMaxVersion) return std::unexpected("version above " + std::to_string(kMaxVersion));
  return read;
}

json::Value Grant::to_json() const {
  json::Value out = json::Value::object();
  out["device"] = device;
  out["wrapped"] = wrapped;
  return out;
}

json::Value E2eStatus::to_json() const {
  json::Value out = json::Value::object();
  out["scope"] = scope;
  out["version"] = version;
  out["ready"] = ready;
  out["waiting"] = waiting;
  return out;
}

}  // namespace vendrix_client::e2e
