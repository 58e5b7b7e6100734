/*
 * Assembles the plugin record: its command names, a setup function and a dispatcher over one
 * shared command table. Setup publishes the state that commands later look up in the app: the
 * credential store that answered, the service client and the live slot. The credential store has
 * to be published first, because building the default stores looks it up through the app. Stores
 * given to the builder replace that whole step.
 */
#include "account_plugin/plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account_plugin/commands.hpp"

namespace account_plugin {

namespace fs = std::filesystem;

namespace {

// The credential store as setup found it: null when none was handed or it did not answer.
struct Reachable {
  std::shared_ptr<Keychains> keychains;
};

// Null also when setup has not yet published its finding, and callers then work with files alone.
std::shared_ptr<Keychains> reachable_keychains(const framework::App& app) {
  auto found = app.try_state<Reachable>();
  return found ? found->keychains : nullptr;
}

std::expected<fs::path, std::string> local_data(const framework::App& app) {
  auto local = app.paths().app_local_data_dir();
  if (!local) return local;
  // A relative folder would put the fallback files in the current directory.
  if (!local->is_absolute()) return std::unexpected("local data directory is not absolute: " + local->string());
  // Both store builders start from this path, so a failure here ends setup before a client exists.
  return local;
}

std::shared_ptr<vendrix_client::SecretStore> keychain_store(const framework::App& app, fs::path file,
                                                            const std::string& service, const std::string& account) {
  // A null entry is fine here: KeychainStore then uses only the file.
  return std::make_shared<KeychainStore>(std::move(file), vendrix_keychain(app, service, account));
}

std::expected<void, std::string> setup(framework::App& app, const std::string& id, const std::string& name,
                                       const std::optional<std::string>& default_server,
                                       const std::shared_ptr<Keychains>& keychains, std::optional<Stores> given) {
  // This must come before system_stores and keys_store. They reach the credential store through
  // this state, and without it they would quietly build stores that use files only.
  app.manage(std::make_shared<Reachable>(Reachable{keychains && keychains->reachable() ? keychains : nullptr}));
  std::shared_ptr<vendrix_client::SecretStore> keys;
  Stores stores;
  // With given stores, keys stays null, so with_keys is skipped below and the client keeps its
  // in-memory key store.
  if (given) {
    stores = std::move(*given);
  } else {
    auto made = system_stores(app);
    if (!made) return std::unexpected(made.error());
    auto key_file = keys_store(app);
    if (!key_file) return std::unexpected(key_file.error());
    stores = std::move(*made);
    keys = std::move(*key_file);
  }
  vendrix_client::Client client(vendrix_client::Program{id, name, app.context().version}, stores.session, stores.sso);
  if (keys) client = std::move(client).with_keys(keys);
  if (default_server) client = std::move(client).with_default_server(*default_server);
  // The client is published only once its builder steps are done, since those steps must precede
  // sharing.
  app.manage(std::make_shared<vendrix_client::Client>(std::move(client)));
  app.manage(std::make_shared<LiveSlot>());
  return {};
}

// A known name moves into a task of its own and is answered when the task ends.
bool dispatch(framework::App& app, const std::string& name, framework::Invocation& inv) {
  // An unknown name returns false with the invocation untouched.
  if (commands().find(name) == nullptr) return false;
  // The argument texts name the command as the plugin knows it.
  inv.command = name;
  return commands().dispatch(app, inv);
}

// The names come from the command table, so a command added there gets its permission without a
// second list to maintain.
std::vector<std::string> permissions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(framework::command_permission(kPluginName, "allow", n));
  return out;
}

}  // namespace

Builder::Builder(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

Builder Builder::default_server(std::string url) && {
  default_server_ = std::move(url);
  return std::move(*this);
}

Builder Builder::stores(std::shared_ptr<vendrix_client::SecretStore> session,
                        std::shared_ptr<vendrix_client::SecretStore> sso) && {
  std::lock_guard lock(pending_->mutex);
  // The stores sit behind a shared pointer, so every copy of the setup function sees the same pair
  // and the same lock.
  pending_->stores = Stores{std::move(session), std::move(sso)};
  return std::move(*this);
}

Builder Builder::keychains(std::shared_ptr<Keychains> keychains) && {
  keychains_ = std::move(keychains);
  return std::move(*this);
}

framework::Plugin Builder::build() && {
  framework::Plugin p;
  p.name = kPluginName;
  p.commands = commands().names();
  // The setup function owns copies of the builder's values, because the builder may be gone by the
  // time the framework runs it.
  p.setup = [id = id_, name = name_, server = default_server_, keychains = keychains_,
             pending = pending_](framework::App& app) {
    std::optional<Stores> given;
    {
      std::lock_guard lock(pending->mutex);
      // Takes the given stores out, so they serve one setup run only. A further run would find
      // nothing and build the system stores.
      given = std::exchange(pending->stores, std::nullopt);
    }
    // The lock is already released here, so it is not held while setup reaches the credential
    // store.
    return setup(app, id, name, server, keychains, std::move(given));
  };
  p.command = dispatch;
  return p;
}

std::unique_ptr<Keychain> vendrix_keychain(const framework::App& app, const std::string& service,
                                           const std::string& account) {
  auto keychains = reachable_keychains(app);
  if (!keychains) return nullptr;
  // The entry may itself be null when the store refuses the names.
  return keychains->entry(service, account);
}

std::expected<Stores, std::string> system_stores(const framework::App& app) {
  auto local = local_data(app);
  if (!local) return std::unexpected(local.error());
  const std::string& identifier = app.context().identifier;
  // Shared by the maker's programs: beside local data, not inside it.
  fs::path shared = local->parent_path();
  // With local data in /data/app the shared folder is /data. A root path is its own parent, and
  // local data then serves as the shared folder.
  if (shared.empty() || shared == *local) shared = *local;
  // The session entry is filed under this app's identifier, so each program has its own. The
  // single-sign-on entry and file use fixed names, so that programs with the same parent folder
  // meet there. Changing either name would cut a program off from the others' offers.
  return Stores{keychain_store(app, *local / "vendrix-session.json", identifier, "vendrix-session"),
                keychain_store(app, shared / "VENDRIX" / "desktop-sso.json", "VENDRIX", "desktop-sso")};
}

std::expected<std::shared_ptr<vendrix_client::SecretStore>, std::string> keys_store(const framework::App& app) {
  auto local = local_data(app);
  if (!local) return std::unexpected(local.error());
  // The file name and account differ from the session's, so clearing the session leaves the keys
  // alone.
  return keychain_store(app, *local / "vendrix-e2e.json", app.context().identifier, "vendrix-e2e");
}

std::vector<std::string> panel_permissions() { return permissions(commands().names(Grant::panel)); }
std::vector<std::string> all_permissions() { return permissions(commands().names()); }

// ---- the table ----------------------------------------------------------------------

const Table& commands() {
  // Built on first use, and the language makes that initialisation safe across threads. Later
  // calls return the same constant table, so command names, permissions and dispatch agree.
  static const Table table = [] {
    Table t;
    add_account_commands(t);
    add_org_commands(t);
    add_e2e_commands(t);
    add_live_commands(t);
    return t;
  }();
  return table;
}

Json error_record(const Error& error) {
  // A failure raised locally can carry status 0, as when opened bytes are not text: code "e2e",
  // status 0.
  return Json{{"code", error.code}, {"message", error.message}, {"status", error.status}};
}

}  // namespace account_plugin
