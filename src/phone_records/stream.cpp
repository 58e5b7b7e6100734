/*
 * Moves bytes between a descriptor and its callers through a small buffer, or through memory when
 * the object was built without a file. Reader hands out buffered bytes first and refills only when
 * none are left; Writer gathers small pieces and empties them before a large one, so bytes keep
 * their order. What a Writer still holds at the end reaches the file only through finish(), since
 * no destructor flushes it.
 */
#include "phone_records/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dumvel::phone_records::stream {
namespace {

// Call it straight after the failed call: a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // write may take fewer bytes than offered: of 10000 with 4096 taken, the next round offers the
    // remaining 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<File, std::error_code> open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

std::expected<File, std::error_code> open_write(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  auto file = open_read(path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  std::array<std::uint8_t, kBuffer> chunk;
  for (;;) {
    auto n = read_some(file->get(), chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

std::expected<std::size_t, std::error_code> Reader::read(std::span<std::uint8_t> out) {
  if (fd_ < 0) {
    const std::size_t n = std::min(out.size(), memory_.size());
    if (n > 0) std::memcpy(out.data(), memory_.data(), n);
    memory_ = memory_.subspan(n);
    return n;
  }
  if (at_ == end_) {
    if (out.size() >= buffer_.size()) return read_some(fd_, out);
    auto n = read_some(fd_, buffer_);
    if (!n) return n;
    at_ = 0;
    end_ = *n;
  }
  // A short count is not the end of the file: with 100 bytes buffered and room for 4096, this
  // returns 100 and the next call refills.
  std::size_t n = std::min(out.size(), end_ - at_);
  std::memcpy(out.data(), buffer_.data() + at_, n);
  at_ += n;
  return n;
}

std::expected<void, std::error_code> Writer::drain() {
  auto r = write_all(fd_, std::span(buffer_.data(), used_));
  used_ = 0;
  return r;
}

std::expected<void, std::error_code> Writer::write(std::span<const std::uint8_t> bytes) {
  if (memory_ != nullptr) {
    memory_->insert(memory_->end(), bytes.begin(), bytes.end());
    return {};
  }
  // With 8000 bytes held, 300 more would make 8300, over 8192, so the 8000 go out first and the
  // 300 are then buffered.
  if (used_ + bytes.size() > buffer_.size()) {
    if (auto r = drain(); !r) return r;
  }
  // The buffer is empty here: a piece this large overflows it whenever used_ is not 0, and was
  // drained above.
  if (bytes.size() >= buffer_.size()) return write_all(fd_, bytes);
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

std::expected<void, std::error_code> Writer::finish() {
  if (memory_ != nullptr) return {};
  if (auto r = drain(); !r) return r;
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace dumvel::phone_records::stream
