// Records of the service client: what the service sends (snake_case keys, read strictly)
// and what callers and the front end get (camelCase keys, always complete, in order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The records below are read from the service's snake_case form and written to callers
// in camelCase, field by field, no value changed.

// ---- account settings and devices ------------------------------------------------

// One signed-in session ("device"): read as the service's SessionReply.
struct Device {
  std::string id;
  std::string label;                      // "device_label"
  std::optional<std::string> ip;          // missing or null: none
  std::optional<std::string> user_agent;  // missing or null: none
  std::string signed_in_at;               // "issued_at"
  std::string last_seen_at;
  bool current = false;
  static json::Read<Device> from_json(const json::Value& v);
  json::Value to_json() const;
};

// ---- organisations and members ----------------------------------------------------

enum class Role { guest, member, admin, owner };
std::string_view role_name(Role role);
// Exact lower-case names only.
std::optional<Role> role_from(std::string_view name);

// An organisation: read as the service's OrgReply, a missing or null role meaning owner
// and a missing or null count meaning 1.
struct Org {
  std::string id;
  std::string name;
  std::string module;
  std::string profile;
  Role role = Role::owner;  // "my_role"
  std::uint64_t members = 1;  // "member_count"
  static json::Read<Org> from_json(const json::Value& v);
  json::Value to_json() const;
};

struct Member {
  std::string user;
  std::string email;
  std::string name;  // "display_name"
  Role role = Role::member;
  std::string joined_at;
  static json::Read<Member> from_json(const json::Value& v);
  json::Value to_json() const;
};

// ---- invitations and presence -----------------------------------------------------

// An invitation an organisation sent: read as the service's InviteReply.
struct SentInvite {
  std::string id;
  std::string email;
  Role role = Role::member;
  std::string sent_at;  // "created_at"
  std::string expires_at;
  static json::Read<SentInvite> from_json(const json::Value& v);
  json::Value to_json() const;
};

// An invitation addressed to the signed-in user: read as the service's IncomingReply.
struct IncomingInvite {
  std::string id;
  std::string org;
  std::string org_name;
  std::string module;
  std::string profile;
  Role role = Role::member;
  std::string invited_by;  // missing: empty; null refused
  std::string expires_at;
  static json::Read<IncomingInvite> from_json(const json::Value& v);
  json::Value to_json() const;
};

// One member's connection: the same record on the wire and for the front end.
struct Online {
  std::string user;
  std::string program;
  std::string device;
  std::string name;
  std::string since;
  static json::Read<Online> from_json(const json::Value& v);
  json::Value to_json() const;
};

}  // namespace vendrix_client::model

namespace vendrix_client::json {
template <>
struct Reader<model::Role> {
  static Read<model::Role> read(const Value& v);
};
}  // namespace vendrix_client::json

namespace vendrix_client {
using model::Profile;
using model::Program;
using model::Status;
}  // namespace vendrix_client
