// The account plugin "vendrix": it builds the one shared service client over the
// credential stores and answers the front end's account commands.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account_plugin/keychain.hpp"
#include "framework/app.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/live.hpp"

namespace account_plugin {

inline constexpr const char* kPluginName = "vendrix";
inline constexpr const char* kIdentifier = "com.morvanek.dumvel";

// The handle of the running service live channel, empty at start. Dropping the handle
// stops the channel.
struct LiveSlot {
  std::mutex mutex;
  std::optional<vendrix_client::Live> live;
};

// The session store and the single-sign-on store.
struct Stores {
  std::shared_ptr<vendrix_client::SecretStore> session;
  std::shared_ptr<vendrix_client::SecretStore> sso;
};

class Builder {
 public:
  Builder(std::string id, std::string name);
  // Overrides the client's built-in service address.
  Builder default_server(std::string url) &&;
  // Stores in place of the credential stores; the client then keeps its keys in memory.
  Builder stores(std::shared_ptr<vendrix_client::SecretStore> session,
                 std::shared_ptr<vendrix_client::SecretStore> sso) &&;
  // The credential store the plugin keeps its entries in; without one, private files only.
  Builder keychains(std::shared_ptr<Keychains> keychains) &&;
  framework::Plugin build() &&;

 private:
  struct Pending {
    std::mutex mutex;
    std::optional<Stores> stores;
  };
  std::string id_;
  std::string name_;
  std::optional<std::string> default_server_;
  std::shared_ptr<Keychains> keychains_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

// An entry of the credential store handed at registration, or nothing when there is none,
// it refuses the names or it did not answer at setup.
std::unique_ptr<Keychain> vendrix_keychain(const framework::App& app, const std::string& service,
                                           const std::string& account);

// The session and single-sign-on stores; fails when local data cannot be resolved.
std::expected<Stores, std::string> system_stores(const framework::App& app);
// The end-to-end key store; fails the same way.
std::expected<std::shared_ptr<vendrix_client::SecretStore>, std::string> keys_store(const framework::App& app);

// Permission names of the commands the desktop account panel calls (the others are
// declared but granted to no desktop window), and of every declared command.
std::vector<std::string> panel_permissions();
std::vector<std::string> all_permissions();

}  // namespace account_plugin
