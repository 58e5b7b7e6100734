/*
 * Adapts the platform's credential store to the account plugin's interfaces. The factory wraps a
 * shared store, which then makes an adapter for each requested service and account. Platform
 * errors cross over as their message text alone.
 */
#include "lib/keychains.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/unicode.hpp"

namespace dumvel::lib {

namespace {

using account_plugin::DoneResult;
using account_plugin::TextResult;

// An entry (service, account) of the credential store.
class StoreKeychain final : public account_plugin::Keychain {
 public:
  explicit StoreKeychain(platform::Keychain entry) : entry_(std::move(entry)) {}

  // An entry without text is a success holding an empty optional, distinct from a failed read.
  TextResult get() override {
    auto got = entry_.get_text();
    if (!got) return std::unexpected(got.error().message);
    // Only present text is checked: a lone byte 0xFF, for instance, gives an error instead of
    // reaching the plugin.
    if (*got && !util::unicode::is_valid(**got))
      return std::unexpected(std::string("the credential entry does not hold UTF-8 text"));
    return std::move(*got);
  }

  // The text must be UTF-8: it is not checked here, and get refuses anything else.
  DoneResult set(std::string_view text) override {
    auto done = entry_.set_text(std::string(text));
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

  DoneResult remove() override {
    auto done = entry_.remove();
    if (!done) return std::unexpected(done.error().message);
    return {};
  }

 private:
  platform::Keychain entry_;
};

class StoreKeychains final : public account_plugin::Keychains {
 public:
  explicit StoreKeychains(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

  // Probes the store anew on each call and drops the reason for a failure.
  bool reachable() override { return store_->probe().has_value(); }

  // Empty names are refused.
  std::unique_ptr<account_plugin::Keychain> entry(const std::string& service, const std::string& account) override {
    if (service.empty() || account.empty()) return nullptr;
    return std::make_unique<StoreKeychain>(platform::Keychain(store_, service, account));
  }

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace

std::shared_ptr<account_plugin::Keychains> credential_keychains(std::shared_ptr<platform::CredentialStore> store) {
  // A null store has to stop here, since reachable dereferences it unchecked.
  if (!store) return nullptr;
  return std::make_shared<StoreKeychains>(std::move(store));
}

}  // namespace dumvel::lib
