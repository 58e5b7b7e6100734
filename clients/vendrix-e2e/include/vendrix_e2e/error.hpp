// The library's only error: a fixed text naming what was malformed, or none when
// authenticated decryption failed (wrong key, scope or context, or altered data).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendrix_e2e {

class E2eError {
 public:
  // The fixed texts, by the operation that raises them.
  static constexpr std::string_view kNotSealed = "не шифротекст";           // open
  static constexpr std::string_view kKey = "ключ";                          // key_from_b64
  static constexpr std::string_view kDevicePublicKey = "открытый ключ устройства";  // wrap
  static constexpr std::string_view kWrappedKey = "завёрнутый ключ";        // unwrap

  static E2eError decryption() { return E2eError(std::nullopt); }
  static E2eError malformed(std::string_view fixed) { return E2eError(fixed); }

  // The fixed text; none for a failed decryption.
  std::optional<std::string_view> text() const { return text_; }

  // "шифрование команды: " and the fixed text, or the decryption-failure sentence.
  std::string display() const;

  bool operator==(const E2eError&) const = default;

 private:
  explicit E2eError(std::optional<std::string_view> text) : text_(text) {}

  std::optional<std::string_view> text_;
};

}  // namespace vendrix_e2e
