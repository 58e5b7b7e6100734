#include "cloud/team_keys.hpp"

#include <utility>

#include "repository/team_keys.hpp"
#include "vendrix_client/e2e/keyring.hpp"

namespace dumvel::cloud::team_keys {

namespace {

namespace e2e = vendrix_client::e2e;

// A text holding keys, zeroed when it goes.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(Wiped&&) = default;
  Wiped& operator=(Wiped&& other) noexcept {
    e2e::wipe(text);
    text = std::move(other.text);
    return *this;
  }
  ~Wiped() { e2e::wipe(text); }
};

std::optional<Wiped> stored_copy(db::Database& db) {
  auto stored = db.read([](db::Connection& c) { return repository::team_keys::get(c); });
  if (!stored) return std::nullopt;
  return Wiped(std::move(*stored));
}

// The organisation part of the key store's export; none when there is no account.
std::optional<Wiped> exported(const vendrix_client::Client& client) {
  auto text = client.e2e_export();
  if (!text) return std::nullopt;
  Wiped whole(std::move(*text));
  auto orgs = org_scopes(whole.text);
  if (!orgs) return std::nullopt;
  return Wiped(std::move(*orgs));
}

}  // namespace

std::atomic<bool>& restored() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::optional<std::string> org_scopes(std::string_view export_text) {
  auto scopes = e2e::parse_export(export_text);
  if (!scopes) return std::nullopt;
  std::erase_if(*scopes, [](const auto& scope) { return !scope.first.starts_with("org:"); });
  return e2e::export_text(*scopes);
}

void restore(const vendrix_client::Client& client, db::Database& db, std::atomic<bool>& flag) {
  if (flag.exchange(true)) return;
  auto stored = stored_copy(db);
  if (!stored || stored->text.empty()) return;
  (void)client.e2e_import(stored->text);
}

void remember(const vendrix_client::Client& client, db::Database& db) {
  auto want = exported(client);
  if (!want) return;
  auto stored = stored_copy(db);
  if (stored && stored->text == want->text) return;
  // No keys over no copy: writing would count a change, and a fresh desktop's first vault
  // sync would then ask about a conflict instead of taking the vault.
  if (stored && stored->text.empty() && want->text == e2e::export_text({})) return;
  if (stored && !stored->text.empty() && client.e2e_import(stored->text)) {
    want = exported(client);
    if (!want || stored->text == want->text) return;
  }
  (void)db.write([&](db::Connection& c) { return repository::team_keys::set(c, want->text); });
}

}  // namespace dumvel::cloud::team_keys
