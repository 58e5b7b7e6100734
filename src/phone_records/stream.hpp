// The buffered file ends of the sealed format: an 8 KiB reader and writer over one file
// descriptor. A request at least as large as the buffer goes straight to the file while
// nothing is buffered, so 1 MiB segments are not copied through 8 KiB. Either end may
// instead be bytes in memory, so the format's reader runs without files (the fuzzer's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vendrix_client/files.hpp"

namespace dumvel::phone_records::stream {

using vendrix_client::files::File;

inline constexpr std::size_t kBuffer = 8 * 1024;

std::expected<File, std::error_code> open_read(const std::filesystem::path& path);
// Created or truncated, owner-only, never through a symbolic link.
std::expected<File, std::error_code> open_write(const std::filesystem::path& path);

// The whole file; the error of opening it (no_such_file_or_directory when missing) or reading.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

class Reader {
 public:
  explicit Reader(const File& file) : fd_(file.get()) {}
  explicit Reader(std::span<const std::uint8_t> bytes) : fd_(-1), memory_(bytes) {}
  // One read: 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out);

 private:
  int fd_;
  std::span<const std::uint8_t> memory_;  // what is left, when not reading a file
  std::array<std::uint8_t, kBuffer> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

class Writer {
 public:
  explicit Writer(const File& file) : fd_(file.get()) {}
  explicit Writer(std::vector<std::uint8_t>& memory) : fd_(-1), memory_(&memory) {}
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  // The buffer to the file, then the file to the disk.
  std::expected<void, std::error_code> finish();

 private:
  std::expected<void, std::error_code> drain();

  int fd_;
  std::vector<std::uint8_t>* memory_ = nullptr;  // appended to, when not writing a file
  std::array<std::uint8_t, kBuffer> buffer_;
  std::size_t used_ = 0;
};

}  // namespace dumvel::phone_records::stream
