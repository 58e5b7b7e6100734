/*
 * Turns JSON into typed records and records back into JSON whose keys are camelCase. Every
 * from_json here wraps the value in a Fields with the accepted shape and key list, reads the keys
 * into a braced record and hands that to f.done, which yields the json::Read result. The braces
 * fill members by position, so reads must follow the member order of the struct. AuthReply and
 * MeReply nest a UserReply; Profile::from takes one over, and Profile::to_json writes it out. No
 * state is shared between calls.
 */
#include "vendrix_client/model.hpp"

namespace vendrix_client::model {

using json::Fields;
using json::Shape;

json::Read<TokenPair> TokenPair::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"access_token", "refresh_token", "expires_in"});
  TokenPair t{f.get<std::string>("access_token"), f.get<std::string>("refresh_token"),
              f.get<std::int64_t>("expires_in")};
  return f.done(std::move(t));
}

json::Read<UserReply> UserReply::from_json(const json::Value& v) {
  Fields f(v, Shape::object_or_array, {"id", "email", "display_name", "email_verified", "modules"});
  UserReply u{f.get<std::string>("id"), f.get<std::string>("email"), f.get<std::string>("display_name"),
              f.get_or<bool>("email_verified"), f.get_or<std::vector<std::string>>("modules")};
  return f.done(std::move(u));
}

json::Read<AuthReply> AuthReply::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"access_token", "refresh_token", "expires_in", "user"});
  AuthReply a{f.get<std::string>("access_token"), f.get<std::string>("refresh_token"),
              f.get<std::int64_t>("expires_in"), f.get<UserReply>("user")};
  return f.done(std::move(a));
}

json::Read<MeReply> MeReply::from_json(const json::Value& v) {
  Fields f(v, Shape::object_or_array, {"user"});
  MeReply m{f.get<UserReply>("user")};
  return f.done(std::move(m));
}

json::Read<HandoffReply> HandoffReply::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"code"});
  HandoffReply h{f.get<std::string>("code")};
  return f.done(std::move(h));
}

// Takes the reply by value and moves its strings and module list out, so a caller that is finished
// with the reply can move it in without copying.
Profile Profile::from(UserReply user) {
  return {std::move(user.id), std::move(user.email), std::move(user.display_name), user.email_verified,
          std::move(user.modules)};
}

json::Value Profile::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["email"] = email;
  out["name"] = name;
  out["emailVerified"] = email_verified;
  out["modules"] = modules;
  return out;
}

json::Value Offer::to_json() const {
  json::Value out = json::Value::object();
  out["server"] = server;
  out["email"] = email;
  out["name"] = name;
  out["program"] = program;
  return out;
}

json::Value Status::to_json() const {
  json::Value out = json::Value::object();
  out["signedIn"] = signed_in;
  out["server"] = server;
  out["email"] = email;
  out["name"] = name;
  out["defaultServer"] = default_server;
  // Built as an array first, so a status without offers still carries "offers" as an empty list.
  json::Value list = json::Value::array();
  for (const auto& offer : offers) list.push_back(offer.to_json());
  out["offers"] = std::move(list);
  return out;
}

json::Read<SignUp> SignUp::from_json(const json::Value& v) {
  // An array has to reach the three keys read with get: server, email and password. Two values are
  // refused with "a sign-up form of 2 values"; three pass on to Fields. An object skips this
  // check.
  if (v.is_array() && v.size() < 3) return std::unexpected("a sign-up form of " + std::to_string(v.size()) + " values");
  Fields f(v, Shape::object_or_array, {"server", "email", "password", "name", "invite"});
  SignUp s{f.get<std::string>("server"), f.get<std::string>("email"), f.get<std::string>("password"),
           f.get_or<std::string>("name"), f.nullable<std::string>("invite")};
  return f.done(std::move(s));
}

}  // namespace vendrix_client::model
