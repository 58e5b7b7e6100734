#include "util/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace dumvel::util {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }


bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `path` is `dir` or lies below it; both are absolute and free of "." and "..".
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() || (std::next(d) == dir.end() && d->empty());  // "dir/" ends in an empty piece
}

}  // namespace

std::expected<bool, std::error_code> taken(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<AtomicFile, std::error_code> AtomicFile::opened(int fd, const std::filesystem::path& target,
                                                              std::filesystem::path temp, mode_t mode) {
  if (fd < 0) return std::unexpected(last_error());
  AtomicFile file(fd, target, std::move(temp));
  // An older temporary file keeps its old mode through O_CREAT, and mkstemp makes 0600; set ours.
  if (::fchmod(fd, mode) != 0) return std::unexpected(last_error());
  return file;
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& target, mode_t mode) {
  std::string temp = target.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  return opened(fd, target, temp, mode);
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(const std::filesystem::path& target,
                                                              const std::filesystem::path& temp, mode_t mode) {
  // A symbolic link planted under the temporary name is refused, never followed.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    auto error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return opened(fd, target, temp, mode);
}

std::expected<AtomicFile, std::error_code> AtomicFile::create_unique(const std::filesystem::path& pattern,
                                                                     int suffix_len, mode_t mode) {
  // A sweep may lock and remove the new file in the moment before it is locked here: then
  // it has no name any more, and another one is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = pattern.string();
    int fd = ::mkostemps(temp.data(), suffix_len, O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    (void)::flock(fd, LOCK_EX | LOCK_NB);  // where locks do not work, sweeps leave the file alone
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return opened(fd, {}, temp, mode);
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  // A partial temporary file only holds disk space (and, beside a user's file, clutters
  // the user's folder).
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, std::error_code> AtomicFile::write(std::span<const std::uint8_t> bytes) {
  if (!write_all(fd_, bytes)) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> AtomicFile::finish() {
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  // The lock belongs to the open file, which a second descriptor keeps open past the close.
  if (lock_fd_ < 0) lock_fd_ = ::dup(fd_);
  // Closed now so that a failing close (a delayed write error) is seen.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> AtomicFile::commit() {
  if (auto finished = finish(); !finished) return finished;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(last_error());
  temp_.clear();
  // The file is in place: what a failing sync of its folder can cost is this rename after a
  // power cut, not the answer, which would otherwise deny a change that was made.
  (void)sync_directory(target_.parent_path());
  return {};
}

namespace {

// rename that never replaces: renameat2 where the filesystem has it, else a hard link, else
// (FAT and the like have neither) a look before the rename.
int rename_new(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  if (::link(from, to) == 0) {
    ::unlink(from);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  auto there = taken(to);
  if (!there) {
    errno = there.error().value();
    return -1;
  }
  if (*there) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

std::expected<std::size_t, std::error_code> AtomicFile::commit_new(std::span<const std::filesystem::path> targets) {
  if (auto finished = finish(); !finished) return std::unexpected(finished.error());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (rename_new(temp_.c_str(), targets[i].c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    temp_.clear();
    (void)sync_directory(targets[i].parent_path());
    return i;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

bool remove_if_abandoned(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The name may have moved on to another file since it was opened.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  return ::unlink(path.c_str()) == 0;
}

namespace {

std::expected<void, std::error_code> write_whole(std::expected<AtomicFile, std::error_code> file,
                                                 std::span<const std::uint8_t> bytes) {
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  return write_whole(AtomicFile::create(target, temp, mode), bytes);
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  return write_whole(AtomicFile::create(target, mode), bytes);
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                                       mode_t mode) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return write_file_atomic(target, bytes, mode);
}

std::expected<void, std::error_code> check_user_target(const std::filesystem::path& target,
                                                       std::span<const std::filesystem::path> own_dirs) {
  namespace fs = std::filesystem;
  auto name = target.filename();
  // "dir/", "dir/." and "dir/.." name a directory, never a file we could write.
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::error_code ec;
  auto parent = target.parent_path();
  // Folders still to be made are judged by their names below the real path of what exists:
  // a symbolic link can only be among what exists, and ".." in the rest is undone by name,
  // as it will be once the folders are there.
  auto absolute_parent = fs::absolute(parent.empty() ? fs::path(".") : parent, ec);
  if (ec) return std::unexpected(ec);
  auto real_parent = fs::weakly_canonical(absolute_parent, ec);
  if (ec) return std::unexpected(ec);
  auto real_target = real_parent / name;
  for (const auto& dir : own_dirs) {
    auto real_dir = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return std::unexpected(ec);
    if (is_within(real_target, real_dir)) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return {};
}

std::expected<void, std::string> save_user_file(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> bytes,
                                                std::span<const std::filesystem::path> own_dirs, mode_t mode) {
  auto written = check_user_target(target, own_dirs);
  if (written) written = write_file_atomic(target, bytes, mode);
  if (!written) return std::unexpected(fmt::format("не удалось сохранить файл: {}", written.error().message()));
  return {};
}

std::expected<void, std::string> save_user_file(const std::filesystem::path& target, std::string_view text,
                                                std::span<const std::filesystem::path> own_dirs, mode_t mode) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return save_user_file(target, bytes, own_dirs, mode);
}

}  // namespace dumvel::util
