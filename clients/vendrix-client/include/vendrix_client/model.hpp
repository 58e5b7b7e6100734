// Records of the service client: what the service sends (snake_case keys, read strictly)
// and what callers and the front end get (camelCase keys, always complete, in order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vendrix_client/json.hpp"

namespace vendrix_client::model {

// The calling program: its id ("dumvel"), display name ("Dumvel") and version.
struct Program {
  std::string id;
  std::string name;
  std::string version;
};

// The refresh endpoint's reply; its three keys also sit at the top of `AuthReply`.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  static json::Read<TokenPair> from_json(const json::Value& v);
};

struct UserReply {
  std::string id;
  std::string email;
  std::string display_name;
  bool email_verified = false;
  std::vector<std::string> modules;
  static json::Read<UserReply> from_json(const json::Value& v);
};

// Sign-in, registration and hand-off reply: read only from an object.
struct AuthReply {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  UserReply user;
  static json::Read<AuthReply> from_json(const json::Value& v);
};

// GET /me
struct MeReply {
  UserReply user;
  static json::Read<MeReply> from_json(const json::Value& v);
};

struct Profile {
  std::string id;
  std::string email;
  std::string name;
  bool email_verified = false;
  std::vector<std::string> modules;

  static Profile from(UserReply user);
  json::Value to_json() const;
  bool operator==(const Profile&) const = default;
};

// POST /me/device-handoff
struct HandoffReply {
  std::string code;
  static json::Read<HandoffReply> from_json(const json::Value& v);
};

// A single-sign-on offer as the front end sees it.
struct Offer {
  std::string server;
  std::string email;
  std::string name;
  std::string program;
  json::Value to_json() const;
  bool operator==(const Offer&) const = default;
};

struct Status {
  bool signed_in = false;
  std::string server;
  std::string email;
  std::string name;
  std::string default_server;
  std::vector<Offer> offers;
  json::Value to_json() const;
};

// The sign-up form from the front end.
struct SignUp {
  std::string server;
  std::string email;
  std::string password;
  std::string name;
  std::optional<std::string> invite;
  static json::Read<SignUp> from_json(const json::Value& v);
};

}  // namespace vendrix_client::model

namespace vendrix_client {
using model::Profile;
using model::Program;
using model::Status;
}  // namespace vendrix_client
