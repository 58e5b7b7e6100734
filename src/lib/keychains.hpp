// The process's credential store as the account plugin takes it: one entry per (service,
// account), text in UTF-8.
#pragma once

#include <memory>

#include "account_plugin/keychain.hpp"
#include "platform/keychain.hpp"

namespace dumvel::lib {

// The keychains over `store`; null gives null (the plugin then keeps private files only).
std::shared_ptr<account_plugin::Keychains> credential_keychains(std::shared_ptr<platform::CredentialStore> store);

}  // namespace dumvel::lib
