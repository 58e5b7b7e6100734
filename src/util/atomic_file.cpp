#include "util/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dumvel::util {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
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

}  // namespace

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(last_error());
    // An older temporary file keeps its old mode through O_CREAT; set ours.
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
    if (!write_all(fd.get(), bytes)) return std::unexpected(last_error());
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
    if (!fd.close()) return std::unexpected(last_error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  return sync_directory(target.parent_path());
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes, mode_t mode) {
  std::filesystem::path temp = target;
  temp += ".tmp";
  return write_file_atomic(target, temp, bytes, mode);
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                                                       mode_t mode) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return write_file_atomic(target, bytes, mode);
}

}  // namespace dumvel::util
