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
// `target` and fsyncs the directory of `target` (a failure of that last step is no failure
// of the write). `temp` must be in the same directory.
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
// Once the rename has happened the file is in place: a failing sync of the folder after it
// is no failure of the write (the change is made, as SQLite counts it).
class AtomicFile {
 public:
  // Through a temporary sibling "<name>.tmp-XXXXXX" as above...
  static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& target, mode_t mode = 0600);
  // ...or through `temp`, in the same directory, created or truncated.
  static std::expected<AtomicFile, std::error_code> create(const std::filesystem::path& target,
                                                           const std::filesystem::path& temp, mode_t mode = 0600);
  // ...or through a new file of its own made from `pattern`, whose six "X" before its last
  // `suffix_len` characters are filled in (mkostemps), for commit_new. The file stays locked
  // while it lives, so that remove_if_abandoned leaves a live writer's file alone.
  static std::expected<AtomicFile, std::error_code> create_unique(const std::filesystem::path& pattern,
                                                                  int suffix_len, mode_t mode = 0600);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes);
  // Forces the content to the disk, renames it over the target, forces the directory.
  std::expected<void, std::error_code> commit();
  // Puts the file in place under the first of `targets` that no file has yet, never over an
  // existing one: the index of the name taken, or EEXIST when every name was taken.
  std::expected<std::size_t, std::error_code> commit_new(std::span<const std::filesystem::path> targets);

 private:
  AtomicFile(int fd, std::filesystem::path target, std::filesystem::path temp)
      : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}
  static std::expected<AtomicFile, std::error_code> opened(int fd, const std::filesystem::path& target,
                                                           std::filesystem::path temp, mode_t mode);
  // Forces the content to the disk and closes the file (its lock stays until the end).
  std::expected<void, std::error_code> finish();
  int fd_;
  int lock_fd_ = -1;  // holds the lock of a create_unique file past the close of fd_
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

// Removes `path` when it is a regular file that no live AtomicFile::create_unique holds;
// false when it was left (held by a writer, gone, replaced, or not to be locked here).
bool remove_if_abandoned(const std::filesystem::path& path);

// Whether anything is at `path`, a symbolic link itself included (never followed, so a
// dangling one is taken too). Only "no such file" is free: any other failure of the query
// is an error, never a free name.
std::expected<bool, std::error_code> taken(const std::filesystem::path& path);

// Forces a directory's entries (a rename, a new or removed file) to the disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir);

}  // namespace dumvel::util
