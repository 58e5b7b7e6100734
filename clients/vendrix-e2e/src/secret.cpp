/*
 * Owns key bytes and overwrites them with zeros before their memory is freed. Destruction and move
 * assignment both go through wipe, and a move leaves its source empty with zero sizes. A zero-size
 * Secret holds no allocation.
 */
#include "vendrix_e2e/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "sodium.hpp"

namespace vendrix_e2e {

Secret::Secret(std::size_t size)
    : bytes_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size), capacity_(size) {}

Secret Secret::copy_of(std::span<const std::uint8_t> bytes) {
  Secret s(bytes.size());
  std::copy(bytes.begin(), bytes.end(), s.data());
  return s;
}

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  // Clears capacity_ bytes, not size_, to cover the whole allocation. sodium_memzero is used since
  // a compiler may drop a plain memset just before a free.
  if (bytes_) sodium_memzero(bytes_.get(), capacity_);
  bytes_.reset();
  size_ = capacity_ = 0;
}

KeyView Secret::key() const {
  if (size_ != kKeyBytes) detail::die("ключ не из 32 байт");
  return KeyView(bytes_.get(), kKeyBytes);
}

// Cutting 48 bytes to 32 zeroes bytes 32 to 47 and keeps the allocation, so pointers into it stay
// valid.
void Secret::shrink(std::size_t size) {
  if (size > size_) detail::die("Secret::shrink растит буфер");
  sodium_memzero(bytes_.get() + size, size_ - size);
  size_ = size;
}

bool Secret::operator==(const Secret& other) const {
  if (size_ != other.size_) return false;
  // sodium_memcmp's timing does not reveal where the bytes differ.
  return size_ == 0 || sodium_memcmp(bytes_.get(), other.bytes_.get(), size_) == 0;
}

}  // namespace vendrix_e2e
