// Key scopes and what the service says about them. A caller names a scope "me" (the
// user's own, per program) or "org:<id>"; the canonical name keys the keyring and is
// bound into every sealed item and wrap, the request name goes into URLs only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_client/error.hpp"
#include "vendrix_client/json.hpp"

namespace vendrix_client::e2e {

struct ScopeNames {
  std::string canonical;  // "user:{user id}:{program id}" or the "org:" name
  std::string request;    // "me:{program id}" or the "org:" name
  bool operator==(const ScopeNames&) const = default;
};

// "org:" and 1 to 64 ASCII letters, digits, "-" or "_".
bool is_org_scope(std::string_view name);
// `invalid`: "Пространство ключей — org:<id> или me: {name}".
Error scope_refused(std::string_view name);

// One key version wrapped for the asking device.
struct WrappedKey {
  std::uint32_t version = 0;
  std::string wrapped;
  static json::Read<WrappedKey> from_json(const json::Value& v);
};

// A device waiting for a key of the scope.
struct Pending {
  std::string device;
  std::string public_key;
  static json::Read<Pending> from_json(const json::Value& v);
};

// The service's view of one scope for the asking device. A version above the highest a
// sealed item can name makes the reply unreadable.
struct View {
  std::string scope;
  std::uint32_t version = 0;  // 0: no key yet
  bool rotate = false;
  std::vector<WrappedKey> keys;
  std::vector<Pending> pending;
  static json::Read<View> from_json(const json::Value& v);
};

// A device a key is wrapped for.
struct Target {
  std::string device;
  std::string public_key;
};

struct Grant {
  std::string device;
  std::string wrapped;
  json::Value to_json() const;  // {"device":…,"wrapped":…}
};

// What a key sync ends with; to the front end {"scope","version","ready","waiting"}.
struct E2eStatus {
  std::string scope;
  std::uint32_t version = 0;
  bool ready = false;
  bool waiting = true;
  json::Value to_json() const;
  bool operator==(const E2eStatus&) const = default;
};

}  // namespace vendrix_client::e2e
