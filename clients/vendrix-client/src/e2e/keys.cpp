/*
 * Loads and saves the keyring through the store and keeps one parsed copy for readers. read always
 * goes to the store, current serves the shared copy, and write drops that copy so the next current
 * loads again. The mutex in held_ guards the copy and the write counter, not the store access.
 */
#include "vendrix_client/e2e/keys.hpp"

#include "util/unicode.hpp"
#include "vendrix_client/e2e/errors.hpp"

namespace vendrix_client::e2e {
namespace {

// Zeroes a loaded key file text when the read is done with it.
struct WipedText {
  std::string& text;
  ~WipedText() { wipe(text); }
};

}  // namespace

std::expected<Keyring, Error> Keys::read() const {
  auto loaded = store_->load();
  if (!loaded) return std::unexpected(keys_unreadable(loaded.error()));
  // Nothing stored yet, or a blank text below, is an empty keyring; text that cannot be parsed is
  // an error, so it is not taken for empty and overwritten.
  if (!*loaded) return Keyring{};
  WipedText wiped{**loaded};
  if (dumvel::util::unicode::trim(**loaded).empty()) return Keyring{};
  auto keyring = parse_keyring(**loaded);
  if (!keyring) return std::unexpected(keys_corrupt());
  return std::move(*keyring);
}

std::expected<std::shared_ptr<const Keyring>, Error> Keys::current() const {
  std::uint64_t writes = 0;
  {
    std::lock_guard lock(held_->mutex);
    if (held_->keyring) return held_->keyring;
    // Remembered before the unlocked read. If a write ends meanwhile, the counter differs and the
    // result, perhaps outdated, is returned to this caller but not cached.
    writes = held_->writes;
  }
  auto keyring = read();
  if (!keyring) return std::unexpected(std::move(keyring.error()));
  auto shared = std::make_shared<const Keyring>(std::move(*keyring));
  std::lock_guard lock(held_->mutex);
  if (held_->writes == writes) held_->keyring = shared;
  return shared;
}

std::expected<void, Error> Keys::write(const Keyring& keyring) const {
  std::string text = keyring_text(keyring);
  auto saved = store_->save(text);
  // Wiped before the outcome is looked at, so a failed save leaves no key text behind either.
  wipe(text);
  {
    // Dropped whatever the outcome: a failed save may still have changed the file.
    std::lock_guard lock(held_->mutex);
    held_->keyring.reset();
    ++held_->writes;
  }
  if (!saved) return std::unexpected(keys_not_saved(saved.error()));
  return {};
}

}  // namespace vendrix_client::e2e
