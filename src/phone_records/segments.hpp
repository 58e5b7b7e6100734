// What the reader and the writer of the sealed format share: the nonces and the two
// segment buffers of the one-segment look-ahead.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "phone_records/gcm.hpp"
#include "phone_records/seal.hpp"

namespace dumvel::phone_records::seal::segments {

inline constexpr std::uint32_t kLastCounter = 0xFFFF'FFFF;

gcm::Nonce nonce(std::span<const std::uint8_t, kNoncePrefixBytes> prefix, std::uint32_t counter, std::uint8_t flag);
inline gcm::Nonce header_nonce(std::span<const std::uint8_t, kNoncePrefixBytes> prefix) {
  return nonce(prefix, kLastCounter, 0);
}

// Two buffers of one sealed segment each: the segment at hand and the one read ahead.
class Buffers {
 public:
  Buffers() : a_(kSegment), b_(kSegment) {}
  std::span<std::uint8_t> current() { return a_; }
  std::span<std::uint8_t> next() { return b_; }
  void swap() { std::swap(a_, b_); }

 private:
  std::vector<std::uint8_t> a_;
  std::vector<std::uint8_t> b_;
};

}  // namespace dumvel::phone_records::seal::segments
