#include "account_plugin/plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "account_plugin/commands.hpp"
#include "framework/failure.hpp"

namespace account_plugin {

namespace fs = std::filesystem;

namespace {

// The credential store as setup found it: null when none is managed or it did not answer.
struct Reachable {
  std::shared_ptr<platform::CredentialStore> store;
};

std::shared_ptr<platform::CredentialStore> probe_store(const framework::App& app) {
  auto store = app.try_state<platform::CredentialStore>();
  if (!store || !store->probe()) return nullptr;
  return store;
}

std::shared_ptr<platform::CredentialStore> reachable_store(const framework::App& app) {
  if (auto found = app.try_state<Reachable>()) return found->store;
  return probe_store(app);
}

std::expected<fs::path, std::string> local_data(const framework::App& app) {
  auto local = app.paths().app_local_data_dir();
  if (!local) return local;
  // A relative folder would put the fallback files in the current directory.
  if (!local->is_absolute()) return std::unexpected("local data directory is not absolute: " + local->string());
  return local;
}

std::shared_ptr<vendrix_client::SecretStore> keychain_store(const framework::App& app, fs::path file,
                                                            const std::string& service, const std::string& account) {
  return std::make_shared<KeychainStore>(std::move(file), vendrix_keychain(app, service, account));
}

std::expected<void, std::string> setup(framework::App& app, const std::string& id, const std::string& name,
                                       const std::optional<std::string>& default_server,
                                       std::optional<Stores> given) {
  std::shared_ptr<vendrix_client::SecretStore> keys;
  Stores stores;
  if (given) {
    stores = std::move(*given);
  } else {
    app.manage(std::make_shared<Reachable>(Reachable{probe_store(app)}));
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
  app.manage(std::make_shared<vendrix_client::Client>(std::move(client)));
  app.manage(std::make_shared<LiveSlot>());
  return {};
}

// A known name moves into a task of its own and is answered when the task ends.
bool dispatch(framework::App& app, const std::string& name, framework::Invocation& inv) {
  const Command* command = commands().find(name);
  if (command == nullptr) return false;
  framework::App* a = &app;
  // The argument texts name the command as the plugin knows it.
  inv.command = name;
  // The client blocks for its whole exchange: the blocking pool keeps that off the
  // runtime's workers and off the loop thread.
  app.runtime().spawn_blocking([a, run = command->run, inv = std::move(inv)]() mutable {
    try {
      run(*a, inv);
    } catch (const std::exception& e) {
      framework::report_failure(inv.command.c_str(), e);
      inv.reply.reject(Json(std::string("internal error: ") + e.what()));
    }
  });
  return true;
}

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
  pending_->stores = Stores{std::move(session), std::move(sso)};
  return std::move(*this);
}

framework::Plugin Builder::build() && {
  framework::Plugin p;
  p.name = kPluginName;
  p.commands = commands().names();
  p.setup = [id = id_, name = name_, server = default_server_, pending = pending_](framework::App& app) {
    std::optional<Stores> given;
    {
      std::lock_guard lock(pending->mutex);
      given = std::exchange(pending->stores, std::nullopt);
    }
    return setup(app, id, name, server, std::move(given));
  };
  p.command = dispatch;
  return p;
}

std::unique_ptr<Keychain> vendrix_keychain(const framework::App& app, const std::string& service,
                                           const std::string& account) {
  auto store = reachable_store(app);
  if (!store) return nullptr;
  auto made = SystemKeychain::make(std::move(store), service, account);
  if (!made) return nullptr;
  return std::make_unique<SystemKeychain>(std::move(*made));
}

std::expected<Stores, std::string> system_stores(const framework::App& app) {
  auto local = local_data(app);
  if (!local) return std::unexpected(local.error());
  const std::string& identifier = app.context().identifier;
  // Shared by the maker's programs: beside local data, not inside it.
  fs::path shared = local->parent_path();
  if (shared.empty() || shared == *local) shared = *local;
  return Stores{keychain_store(app, *local / "vendrix-session.json", identifier, "vendrix-session"),
                keychain_store(app, shared / "VENDRIX" / "desktop-sso.json", "VENDRIX", "desktop-sso")};
}

std::expected<std::shared_ptr<vendrix_client::SecretStore>, std::string> keys_store(const framework::App& app) {
  auto local = local_data(app);
  if (!local) return std::unexpected(local.error());
  return keychain_store(app, *local / "vendrix-e2e.json", app.context().identifier, "vendrix-e2e");
}

std::vector<std::string> panel_permissions() { return permissions(commands().names(Grant::panel)); }
std::vector<std::string> all_permissions() { return permissions(commands().names()); }

// ---- the table ----------------------------------------------------------------------

void Table::add(Command command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* Table::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

std::vector<std::string> Table::names(Grant grant) const {
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_)
    if (c.grant == grant) out.push_back(name);
  return out;
}

const Table& commands() {
  static const Table table = [] {
    Table t;
    add_account_commands(t);
    return t;
  }();
  return table;
}

Json error_record(const Error& error) {
  return Json{{"code", error.code}, {"message", error.message}, {"status", error.status}};
}

}  // namespace account_plugin
