/*
 * Converts between the key list and its text, and keeps that text in a file. read_list and
 * list_text are each other's counterparts, remember decides order and length, and FileKeychain
 * handles the text without looking at the keys in it.
 */
#include "phone_records/keys.hpp"

#include <sys/stat.h>


#include "phone_records/seal.hpp"
#include "phone_records/stream.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"
#include "vendrix_e2e/base64.hpp"

namespace dumvel::phone_records::keys {
namespace {

std::string system_text(std::error_code failure) { return failure.message(); }

}  // namespace

KeyList read_list(std::string_view text) {
  KeyList keys;
  // The <= lets the loop visit the piece after the last comma. For `A,B` the pieces start at 0 and
  // 2, then at becomes 4 and ends it.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    auto key = vendrix_e2e::secret_from_base64(util::unicode::trim(text.substr(at, comma - at)));
    if (key && key->size() == vendrix_e2e::kKeyBytes) keys.push_back(std::move(*key));
    at = comma + 1;
  }
  return keys;
}

std::string list_text(std::span<const Secret> keys) {
  std::string text;
  for (const Secret& k : keys) {
    if (!text.empty()) text += ',';
    text += vendrix_e2e::to_base64(k.bytes());
  }
  return text;
}

void remember(KeyList& keys, Secret key) {
  const auto id = seal::key_id(key.key());
  // Removing the same key first keeps it from taking two places: K1,K2,K3 with K2 again gives
  // K2,K1,K3, while a new K4 gives K4,K1,K2.
  std::erase_if(keys, [&](const Secret& k) { return seal::key_id(k.key()) == id; });
  keys.insert(keys.begin(), std::move(key));
  if (keys.size() > kKept) keys.resize(kKept);
}

std::expected<std::optional<std::string>, std::string> FileKeychain::get() const {
  auto text = stream::read_all(path_);
  if (!text) {
    // Only a missing file means nothing is stored; other failures are reported, not taken for an
    // empty list.
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(system_text(text.error()));
  }
  if (!util::unicode::is_valid(*text))
    return std::unexpected(system_text(std::make_error_code(std::errc::illegal_byte_sequence)));
  return std::move(*text);
}

std::expected<void, std::string> FileKeychain::set(std::string_view text) const {
  const auto dir = path_.parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(system_text(ec));
    ::chmod(dir.c_str(), 0700);
  }
  auto written = util::write_file_atomic(path_, text, 0600);
  if (!written) return std::unexpected(system_text(written.error()));
  return {};
}

std::expected<void, std::string> FileKeychain::remove() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) return std::unexpected(system_text(ec));
  return {};
}

}  // namespace dumvel::phone_records::keys
