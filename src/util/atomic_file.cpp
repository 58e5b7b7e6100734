#include "util/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace dumvel::util {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a delayed write error) is seen.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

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

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Everything up to the rename, on the open temporary file; the caller removes `temp` when
// this fails.
std::expected<void, std::error_code> write_and_rename(Fd fd, const std::filesystem::path& target,
                                                      const std::filesystem::path& temp,
                                                      std::span<const std::uint8_t> bytes, mode_t mode) {
  {
    if (fd.get() < 0) return std::unexpected(last_error());
    // An older temporary file keeps its old mode through O_CREAT, and mkstemp makes 0600; set ours.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
    if (!write_all(fd.get(), bytes)) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (!fd.close()) return std::unexpected(last_error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  // A symbolic link planted under the temporary name is refused, never followed.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (auto done = write_and_rename(std::move(fd), target, temp, bytes, mode); !done) {
    // A partial temporary file only holds disk space (and, beside a user's file, clutters
    // the user's folder).
    ::unlink(temp.c_str());
    return done;
  }
  return sync_directory(target.parent_path());
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  std::string temp = target.string() + ".tmp-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (auto done = write_and_rename(std::move(fd), target, temp, bytes, mode); !done) {
    ::unlink(temp.c_str());
    return done;
  }
  return sync_directory(target.parent_path());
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
