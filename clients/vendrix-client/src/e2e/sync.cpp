// Key scopes and the key sync: bringing one scope into agreement with the service.
#include <mutex>

#include "vendrix_client/client.hpp"
#include "vendrix_client/e2e/errors.hpp"
#include "vendrix_e2e/keys.hpp"
#include "vendrix_e2e/wrap.hpp"

namespace vendrix_client::client {
namespace {

namespace lib = vendrix_e2e;

// Creation attempts (and so views) one sync makes at most.
constexpr int kMaxCreations = 3;

Error other_scope() { return {"Сервер назвал другое пространство ключей", "e2e", 0}; }
Error keys_racing() { return {"Ключ команды меняется сразу с нескольких компьютеров — повторите", "e2e", 0}; }

json::Value grants_body(const std::string& device, std::uint32_t version, bool create,
                        const std::vector<e2e::Grant>& grants) {
  json::Value list = json::Value::array();
  for (const auto& g : grants) list.push_back(g.to_json());
  json::Value body = json::Value::object();
  body["create"] = create;
  body["device"] = device;
  body["grants"] = std::move(list);
  body["version"] = version;
  return body;
}

std::vector<e2e::Target> pending_targets(const e2e::View& view) {
  std::vector<e2e::Target> out;
  for (const auto& p : view.pending) out.push_back({p.device, p.public_key});
  return out;
}

// The version a sync creates after this view, if any: 1 for a scope without a key; the
// next one when the service asks for a rotation and the current key is held, unless
// that would pass the highest version a sealed item can name.
std::optional<std::uint32_t> to_create(const e2e::View& view, bool current_held) {
  if (view.version == 0) return 1;
  if (view.rotate && current_held && view.version < e2e::kMaxVersion) return view.version + 1;
  return std::nullopt;
}

}  // namespace

Result<e2e::ScopeNames> Client::e2e_scope(std::string_view name) const {
  if (name == "me") {
    const Saved saved = lock()->saved;
    if (saved.refresh.empty()) return std::unexpected(Error::not_signed_in());
    std::string user = saved.user;
    if (user.empty()) {
      auto profile = this->profile();
      if (!profile) return std::unexpected(std::move(profile.error()));
      user = profile->id;
    }
    return e2e::ScopeNames{"user:" + user + ":" + program().id, "me:" + program().id};
  }
  if (e2e::is_org_scope(name)) return e2e::ScopeNames{std::string(name), std::string(name)};
  return std::unexpected(e2e::scope_refused(name));
}

Result<std::vector<e2e::Grant>> Client::e2e_wrap_for(lib::KeyView key, std::string_view scope, std::uint32_t version,
                                                     const std::vector<e2e::Target>& targets) const {
  std::vector<e2e::Grant> grants;
  grants.reserve(targets.size());
  for (const auto& t : targets) {
    auto wrapped = lib::wrap(key, t.public_key, lib::wrap_aad(scope, version, t.device));
    if (!wrapped) return std::unexpected(e2e::e2e_err(wrapped.error()));
    grants.push_back({t.device, std::move(*wrapped)});
  }
  return grants;
}

Result<e2e::E2eStatus> Client::e2e_sync(std::string_view name) const {
  auto names = e2e_scope(name);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::string& scope = names->canonical;
  const std::string base = "/e2e/scopes/" + names->request;

  std::lock_guard keyring_lock(keys().lock());
  // One account for the whole run: a sign-in elsewhere meanwhile cannot re-file its keys.
  auto account = account_key();
  if (!account) return std::unexpected(std::move(account.error()));
  auto me = e2e::identity(keys(), *account);
  if (!me) return std::unexpected(std::move(me.error()));
  const std::string public_key = lib::device_public(me->secret.key());

  json::Value device = json::Value::object();
  device["label"] = program().name + ", windows";
  device["module"] = program().id;
  device["public_key"] = public_key;
  if (auto put = call<json::Value>(Method::Put, "/e2e/devices/" + me->device, device); !put)
    return std::unexpected(std::move(put.error()));

  for (int creations = 0;;) {
    auto view = call<e2e::View>(Method::Get, base + "?device=" + me->device);
    if (!view) return std::unexpected(std::move(view.error()));
    if (view->scope != scope) return std::unexpected(other_scope());

    for (const auto& offered : view->keys) {
      if (offered.version < 1 || offered.version > view->version) continue;
      auto key = lib::unwrap(offered.wrapped, me->secret.key(), lib::wrap_aad(scope, offered.version, me->device));
      if (!key) continue;  // not for this secret: skipped without a trace
      if (auto kept = e2e_remember(*me, scope, offered.version, key->key()); !kept)
        return std::unexpected(std::move(kept.error()));
    }

    auto held = e2e::held_versions(keys(), *account, scope);
    if (!held) return std::unexpected(std::move(held.error()));
    const bool current = held->contains(view->version);

    if (auto version = to_create(*view, current)) {
      ++creations;
      // A version held here that the service no longer knows (its scope was reset) is made
      // again from the held key: a new one would split the team, as held keys are never replaced.
      auto key = held->contains(*version) ? lib::key_from_b64(held->at(*version).str()) : lib::new_space_key();
      if (!key) return std::unexpected(e2e::e2e_err(key.error()));
      auto targets = pending_targets(*view);
      const bool listed = std::ranges::any_of(targets, [&](const e2e::Target& t) { return t.device == me->device; });
      if (!listed) targets.push_back({me->device, public_key});
      auto grants = e2e_wrap_for(key->key(), scope, *version, targets);
      if (!grants) return std::unexpected(std::move(grants.error()));
      auto posted = call<json::Value>(Method::Post, base + "/grants", grants_body(me->device, *version, true, *grants));
      if (posted) {
        if (auto kept = e2e_remember(*me, scope, *version, key->key()); !kept)
          return std::unexpected(std::move(kept.error()));
        if (creations == kMaxCreations) return e2e::E2eStatus{scope, *version, true, false};
      } else if (posted.error().code != "version_conflict") {
        return std::unexpected(std::move(posted.error()));
      } else if (creations == kMaxCreations) {
        return std::unexpected(keys_racing());
      }
      continue;
    }

    if (current && !view->pending.empty()) {
      const auto targets = pending_targets(*view);
      for (const auto& [version, text] : *held) {
        auto key = lib::key_from_b64(text.str());
        if (!key) return std::unexpected(e2e::e2e_err(key.error()));
        auto grants = e2e_wrap_for(key->key(), scope, version, targets);
        if (!grants) return std::unexpected(std::move(grants.error()));
        auto posted = call<json::Value>(Method::Post, base + "/grants", grants_body(me->device, version, false, *grants));
        if (!posted) return std::unexpected(std::move(posted.error()));
      }
    }
    return e2e::E2eStatus{scope, view->version, current, !current};
  }
}

}  // namespace vendrix_client::client
