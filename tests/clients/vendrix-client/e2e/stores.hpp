// Key stores for the keyring tests: one that counts saves and can refuse to load or save.
#pragma once

#include <optional>
#include <string>

#include "vendrix_client/store.hpp"

namespace vendrix_client::e2e::test {

class TestStore final : public SecretStore {
 public:
  std::optional<std::string> text;
  std::optional<std::string> load_error;  // load fails with this text
  std::optional<std::string> save_error;  // save fails with this text
  int saves = 0;

  std::expected<std::optional<std::string>, std::string> load() override {
    if (load_error) return std::unexpected(*load_error);
    return text;
  }
  std::expected<void, std::string> save(std::optional<std::string_view> t) override {
    ++saves;
    if (save_error) return std::unexpected(*save_error);
    text = t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
    return {};
  }
};

}  // namespace vendrix_client::e2e::test
