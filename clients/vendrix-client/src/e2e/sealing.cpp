// Sealing, opening and blind indexes by scope name, with one key sync when a key is
// missing. While the needed key is held nothing is sent.
#include "vendrix_client/client.hpp"
#include "vendrix_client/e2e/errors.hpp"
#include "vendrix_e2e/blind_index.hpp"
#include "vendrix_e2e/sealed.hpp"

namespace vendrix_client::client {

namespace lib = vendrix_e2e;

Result<e2e::HeldKey> Client::e2e_key_or_sync(std::string_view name, std::string_view canonical,
                                             std::optional<std::uint32_t> wanted) const {
  auto found = e2e_key(canonical, wanted);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  if (auto synced = e2e_sync(name); !synced) return std::unexpected(std::move(synced.error()));
  found = e2e_key(canonical, wanted);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  return std::unexpected(e2e::waiting());
}

Result<std::string> Client::e2e_seal(std::string_view name, std::string_view context,
                                     std::span<const std::uint8_t> plain) const {
  auto names = e2e_scope(name);
  if (!names) return std::unexpected(std::move(names.error()));
  auto held = e2e_key_or_sync(name, names->canonical, std::nullopt);
  if (!held) return std::unexpected(std::move(held.error()));
  // The keyring admits no other version, so this is a broken invariant, not input.
  if (!e2e::valid_version(held->version)) std::abort();
  return lib::seal(held->key.key(), held->version, names->canonical, context, plain);
}

Result<std::vector<std::uint8_t>> Client::e2e_open(std::string_view name, std::string_view context,
                                                   std::string_view sealed) const {
  auto names = e2e_scope(name);
  if (!names) return std::unexpected(std::move(names.error()));
  auto version = lib::version_of(sealed);
  if (!version) return std::unexpected(e2e::not_sealed());
  auto held = e2e_key_or_sync(name, names->canonical, *version);
  if (!held) return std::unexpected(std::move(held.error()));
  auto plain = lib::open(held->key.key(), names->canonical, context, sealed);
  if (!plain) return std::unexpected(e2e::e2e_err(plain.error()));
  return std::move(*plain);
}

Result<std::string> Client::e2e_hash(std::string_view name, std::span<const std::uint8_t> value) const {
  auto names = e2e_scope(name);
  if (!names) return std::unexpected(std::move(names.error()));
  // Always version 1: equal values match for the whole life of the scope.
  auto held = e2e_key_or_sync(name, names->canonical, 1);
  if (!held) return std::unexpected(std::move(held.error()));
  return lib::keyed_hash(held->key.key(), value);
}

}  // namespace vendrix_client::client
