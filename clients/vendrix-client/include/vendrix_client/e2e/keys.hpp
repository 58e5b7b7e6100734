// The key file's store handle. It caches nothing: every operation reads the stored
// text afresh and writes it back whole. Copies share the store and the keyring lock.
#pragma once

#include <expected>
#include <memory>
#include <mutex>

#include "vendrix_client/e2e/keyring.hpp"
#include "vendrix_client/error.hpp"
#include "vendrix_client/store.hpp"

namespace vendrix_client::e2e {

class Keys {
 public:
  explicit Keys(std::shared_ptr<SecretStore> store)
      : store_(std::move(store)), lock_(std::make_shared<std::mutex>()) {}

  // Nothing stored, or only white space, is the empty keyring. A store that cannot load,
  // or a text that is not a keyring, is an error: no writer may then replace the file,
  // which would lose every account's identity and keys.
  std::expected<Keyring, Error> read() const;
  // Saves the compact text; the text is zeroed once the store has returned.
  std::expected<void, Error> write(const Keyring& keyring) const;

  // Serialises every read-modify-write of the key file: a key sync holds it for its
  // whole run, an import from its read to its write. Taken before the state lock.
  std::mutex& lock() const { return *lock_; }

 private:
  std::shared_ptr<SecretStore> store_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace vendrix_client::e2e
