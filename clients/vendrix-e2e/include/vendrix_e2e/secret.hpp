// The one owner of secret bytes: space keys, device secrets, derived keys, shared
// secrets, decoded key buffers, ephemeral secrets. Every temporary that holds key
// material is one of these, so early returns and error paths zero it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vendrix_e2e {

inline constexpr std::size_t kKeyBytes = 32;

// A 32-byte key as the operations take it (space key, device secret, public key).
using KeyView = std::span<const std::uint8_t, kKeyBytes>;

// Heap bytes overwritten with zeros before the memory goes back: on destruction, on
// assignment over them and on shrink. A move hands the buffer over and leaves the
// source empty, so no copy of the bytes stays behind. Copies are explicit (clone).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size);  // that many zero bytes
  static Secret copy_of(std::span<const std::uint8_t> bytes);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret clone() const { return copy_of(bytes()); }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> bytes() { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

  // The bytes as a key; ends the process unless exactly kKeyBytes are held, since
  // every caller made or checked the length before.
  KeyView key() const;

  // Keeps the first `size` bytes (size <= size()) and zeroes the rest at once.
  void shrink(std::size_t size);

  // Constant-time comparison.
  bool operator==(const Secret& other) const;

 private:
  void wipe();

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vendrix_e2e
