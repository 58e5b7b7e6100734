#include "phone_records/keychain.hpp"

#include "account_plugin/plugin.hpp"
#include "framework/app.hpp"

namespace dumvel::phone_records {

std::expected<std::unique_ptr<keys::Keychain>, std::string> keychain(const framework::App& app) {
  if (auto entry = account_plugin::vendrix_keychain(app, kKeysService, kKeysAccount)) return entry;
  // Never the current folder: a key list there would sit wherever the program was started.
  auto dir = app.paths().app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return std::make_unique<keys::FileKeychain>(*dir / kKeysAccount);
}

}  // namespace dumvel::phone_records
