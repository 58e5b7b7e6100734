/*
 * Answers the end-to-end routes from in-memory maps: a PUT registers a device, a GET resolves the
 * scope's canonical name and builds the asker's view, and a POST records a grant or creation
 * before applying it. The routes run on the service's threads, so they and the methods a test
 * calls take the gate's mutex. The private helpers expect that mutex to be held already and must
 * not lock it again.
 */
#include "support/fake_service/fake_e2e.hpp"

#include "vendrix_e2e/keys.hpp"
#include "vendrix_e2e/wrap.hpp"

namespace test_support {
namespace {

using nlohmann::json;
namespace lib = vendrix_e2e;

Response reply(int status, const json& body) { return Response::json(status, body.dump()); }

// Looks at the first parameter only and takes the rest of the target as its value, undecoded:
// "/x?device=a1" gives "a1" for "device", and a target without a query gives "".
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  std::string prefix = key + "=";
  return rest.starts_with(prefix) ? rest.substr(prefix.size()) : std::string();
}

}  // namespace

FakeE2e::FakeE2e(FakeService& service) {
  gate_->fake = this;
  // Each route runs under the gate's lock, on this fake while it lives.
  auto serve = [gate = gate_](auto handle) {
    // The captured shared_ptr keeps the mutex valid after the fake is destroyed, which is what
    // makes the null check below possible.
    return [gate, handle](const Request& r) {
      std::lock_guard lock(gate->mutex);
      if (gate->fake == nullptr) return Response::error(503, "the fake end-to-end service is gone");
      return handle(*gate->fake, r);
    };
  };
  service.route("PUT", "/v1/e2e/devices/:id", serve([](FakeE2e& self, const Request& r) {
    const json b = json::parse(r.body);
    // Registering a known id again replaces its user, module and public key but leaves `secret`,
    // so a simulated device stays one.
    Device& d = self.devices[r.params.at(0)];
    d.user = r.user;
    d.module = b.at("module");
    d.public_key = b.at("public_key");
    return reply(200, json::object());
  }));
  service.route("GET", "/v1/e2e/scopes/:scope", serve([](FakeE2e& self, const Request& r) {
    auto scope = self.canonical(r);
    if (!scope) return Response::error(404, "no such scope");
    return self.view(*scope, query_value(r.target, "device"));
  }));
  service.route("POST", "/v1/e2e/scopes/:scope/grants", serve([](FakeE2e& self, const Request& r) {
    auto scope = self.canonical(r);
    if (!scope) return Response::error(404, "no such scope");
    return self.post(*scope, r.body);
  }));
}

FakeE2e::~FakeE2e() {
  // Members are destroyed after this body, so by then no route can still be using the maps.
  std::lock_guard lock(gate_->mutex);
  gate_->fake = nullptr;
}

std::string FakeE2e::add_device(const std::string& user, const std::string& module, const std::string& id) {
  const lib::Secret secret = lib::new_device_secret();
  std::lock_guard lock(gate_->mutex);
  Device d{user, module, lib::device_public(secret.key()), lib::key_to_b64(secret.key())};
  devices[id] = d;
  return d.public_key;
}

// The additional data is rebuilt from the arguments, so a wrap made for another scope, version or
// device gives none. A device that has a wrap must also be in `devices`, or `at` throws.
std::optional<std::string> FakeE2e::open_grant(const std::string& scope, std::uint64_t version,
                                               const std::string& device) {
  std::lock_guard lock(gate_->mutex);
  auto s = scopes.find(scope);
  if (s == scopes.end()) return std::nullopt;
  auto w = s->second.wraps.find({version, device});
  if (w == s->second.wraps.end()) return std::nullopt;
  auto secret = lib::key_from_b64(devices.at(device).secret);
  if (!secret) return std::nullopt;  // not a device the fake simulates
  auto key = lib::unwrap(w->second, secret->key(), lib::wrap_aad(scope, static_cast<std::uint32_t>(version), device));
  if (!key) return std::nullopt;
  return lib::key_to_b64(key->key());
}

// "me:notes" asked by user "u1" becomes "user:u1:notes". The user comes from the request, so a
// client cannot name another user's scope; other prefixes end in a 404.
std::optional<std::string> FakeE2e::canonical(const Request& request) const {
  const std::string& name = request.params.at(0);
  if (name.starts_with("org:")) return name;
  if (name.starts_with("me:")) return "user:" + request.user + ":" + name.substr(3);
  return std::nullopt;
}

bool FakeE2e::entitled(const std::string& scope, const Device& d) const {
  if (scope.starts_with("org:")) return true;
  return scope == "user:" + d.user + ":" + d.module;
}

Response FakeE2e::view(const std::string& scope, const std::string& asker) {
  // Creates the scope at version 0 on first sight, so a view of an unknown scope is empty rather
  // than an error.
  Scope& s = scopes[scope];
  json keys = json::array();
  // Offers the asker's wraps of old versions as well as the current one, in ascending version
  // order.
  for (const auto& [at, wrapped] : s.wraps)
    if (at.second == asker) keys.push_back({{"version", at.first}, {"wrapped", wrapped}});
  for (const auto& k : extra_keys) keys.push_back(k);
  json pending = json::array();
  for (const auto& [id, d] : devices) {
    if (id == asker || !entitled(scope, d)) continue;
    if (s.version == 0 || !s.wraps.contains({s.version, id}))
      pending.push_back({{"device", id}, {"public_key", d.public_key}});
  }
  for (const auto& p : extra_pending) pending.push_back(p);
  // The overrides alter the reply only; `pending` was worked out from the real scope and version.
  return reply(200, {{"scope", view_scope.value_or(scope)},
                     {"version", view_version.value_or(s.version)},
                     {"rotate", s.rotate},
                     {"keys", keys},
                     {"pending", pending}});
}

Response FakeE2e::post(const std::string& scope, const std::string& body) {
  const json b = json::parse(body);
  GrantPost p{scope, b.at("device"), b.at("version"), b.at("create"), {}};
  for (const auto& g : b.at("grants")) p.grants.emplace_back(g.at("device"), g.at("wrapped"));
  // Recorded before the checks, so `posts` holds refused requests too.
  posts.push_back(p);
  Scope& s = scopes[scope];
  if (p.create) {
    if (conflicts > 0) {
      --conflicts;
      return Response::error(409, "version changed", "version_conflict");
    }
    if (race) {  // another device made this version first, for itself only
      race = false;
      // The version moves on without any wrap being stored, so the poster finds no key for it in
      // its next view.
      s.version = p.version;
      s.rotate = false;
      return Response::error(409, "version changed", "version_conflict");
    }
    if (p.version != s.version + 1) return Response::error(409, "version changed", "version_conflict");
    s.version = p.version;
    s.rotate = keep_rotating;
  } else if (p.version == 0 || p.version > s.version) {
    return Response::error(400, "no such version", "bad_version");
  }
  // Reached only once the request is accepted, so a refused one stores no wraps. A second wrap for
  // the same version and device replaces the first.
  for (const auto& [device, wrapped] : p.grants) s.wraps[{p.version, device}] = wrapped;
  return reply(200, json::object());
}

}  // namespace test_support
