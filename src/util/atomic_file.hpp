// The one way this program replaces a file: write a temporary sibling, force it to the
// disk, rename it over the target, then force the directory entry to the disk. A power cut
// leaves either the old or the new content, never a torn or empty file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace dumvel::util {

// Writes `bytes` to `temp` (created or truncated, with `mode`), fsyncs it, renames it over
// `target` and fsyncs the directory of `target`. `temp` must be in the same directory.
// A temporary file left behind by a failure is overwritten by the next call.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes, mode_t mode = 0600);

// The same with the temporary sibling named after the target with ".tmp" appended.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes, mode_t mode = 0600);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                                       mode_t mode = 0600);

// Forces a directory's entries (a rename, a new or removed file) to the disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

}  // namespace dumvel::util
