// The key file's store handle. Every read-modify-write reads the stored text afresh and
// writes it back whole; lookups share one parsed keyring, kept until the next write.
// Copies share the store, the parsed keyring and the keyring lock.
#pragma once

#include <cstdint>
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
      : store_(std::move(store)), lock_(std::make_shared<std::mutex>()), held_(std::make_shared<Held>()) {}

  // Nothing stored, or only white space, is the empty keyring. A store that cannot load,
  // or a text that is not a keyring, is an error: no writer may then replace the file,
  // which would lose every account's identity and keys.
  std::expected<Keyring, Error> read() const;
  // The keyring as read() gives it, parsed once and shared until a write; errors are
  // not kept, so the next call reads again.
  std::expected<std::shared_ptr<const Keyring>, Error> current() const;
  // Saves the compact text and drops the parsed keyring; the text is zeroed once the store has returned.
  std::expected<void, Error> write(const Keyring& keyring) const;

  // Serialises every read-modify-write of the key file: a key sync holds it for its
  // whole run, an import from its read to its write. Taken before the state lock.
  std::mutex& lock() const { return *lock_; }

 private:
  std::shared_ptr<SecretStore> store_;
  std::shared_ptr<std::mutex> lock_;

  struct Held {
    std::mutex mutex;
    std::shared_ptr<const Keyring> keyring;
    std::uint64_t writes = 0;  // a read that overlapped a write is not kept
  };
  std::shared_ptr<Held> held_;
};

}  // namespace vendrix_client::e2e
