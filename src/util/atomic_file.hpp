// The one way this program replaces a file: write a temporary sibling, force it to the
// disk, rename it over the target, then force the directory entry to the disk. A power cut
// leaves either the old or the new content, never a torn or empty file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <sys/types.h>

namespace dumvel::util {

// Writes `bytes` to `temp` (created or truncated, with `mode`), fsyncs it, renames it over
// `target` and fsyncs the directory of `target`. `temp` must be in the same directory.
// A failure before the rename removes `temp` again. Only for files whose format names the
// temporary file; everything else takes the forms below.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes, mode_t mode = 0600);

// The same through a temporary sibling of a name no other writer uses ("<name>.tmp-XXXXXX",
// made by mkstemp): two processes or threads writing one target never rename each other's
// half-written file.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes, mode_t mode = 0600);
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                                       mode_t mode = 0600);

// A file written in pieces and then put in place as write_file_atomic does it, for content
// too large to gather first: the temporary file is removed again unless commit succeeds.
class AtomicFile {
 public:
  // Through a temporary sibling "<name>.tmp-XXXXXX" as above...
  static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& target, mode_t mode = 0600);
  // ...or through `temp`, in the same directory, created or truncated.
  static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp, mode_t mode = 0600);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  // Forces the content to the disk, renames it over the target, forces the directory.
  std::expected<void, std::error_code> commit();

 private:
  AtomicFile(int fd, std::filesystem::path target, std::filesystem::path temp)
      : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}
  static std::expected<AtomicFile, std::error_code> opened(int fd, const std::filesystem::path& target,
                                                           std::filesystem::path temp, mode_t mode);
  int fd_;
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once renamed or removed
};

// The one gate for a file at a path the user chose: refused (as a permission error) when it
// would land inside one of `own_dirs`, the program's own folders, else written as above.
// The target's parent is resolved to its real path first (the part that exists; folders still
// to be made by name), so ".." and symbolic links do not get around the rule; a target that is
// itself a symbolic link is replaced, not followed.
std::expected<void, std::error_code> check_user_target(const std::filesystem::path& target,
                                                       std::span<const std::filesystem::path> own_dirs);
// check_user_target, then write_file_atomic; a failure reads "не удалось сохранить файл: {}"
// with the system's text.
std::expected<void, std::string> save_user_file(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes,
                                                std::span<const std::filesystem::path> own_dirs, mode_t mode = 0644);
std::expected<void, std::string> save_user_file(const std::filesystem::path& target, std::string_view text,
                                                std::span<const std::filesystem::path> own_dirs, mode_t mode = 0644);

// Forces a directory's entries (a rename, a new or removed file) to the disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

}  // namespace dumvel::util
