// The client's keyring operations: each names the signed-in account and hands over to
// the keyring module.
#include "vendrix_client/client.hpp"

namespace vendrix_client::client {

// The Guard lives to the end of this statement, so the state lock is already released when the key
// is built from the copy.
Result<std::string> Client::account_key() const {
  const Saved saved = lock()->saved;
  if (saved.refresh.empty()) return std::unexpected(Error::not_signed_in());
  return e2e::account_key_of(saved);
}

// May write to the store: an account without an entry gets one, in the passed keyring as well.
Result<e2e::Account> Client::e2e_account(e2e::Keyring& keyring) const {
  auto account = account_key();
  if (!account) return std::unexpected(std::move(account.error()));
  return e2e::account_entry(keys(), keyring, *account);
}

Result<void> Client::e2e_remember(const e2e::Identity& who, std::string_view scope, std::uint32_t version,
                                  vendrix_e2e::KeyView key) const {
  return e2e::remember(keys(), who, scope, version, key);
}

Result<std::optional<e2e::HeldKey>> Client::e2e_key(std::string_view scope,
                                                    std::optional<std::uint32_t> version) const {
  // The account is passed as a callback, so the signed-in account is looked up after the keyring
  // has been read and its error surfaces only then.
  return e2e::find_key(keys(), [this] { return account_key(); }, scope, version);
}

Result<std::string> Client::e2e_export() const {
  return e2e::export_keys(keys(), [this] { return account_key(); });
}

Result<std::size_t> Client::e2e_import(std::string_view text) const {
  // Returns how many keys were new, not how many the text held.
  return e2e::import_keys(keys(), [this] { return account_key(); }, text);
}

}  // namespace vendrix_client::client
