/*
 * Takes a non-blocking exclusive flock and shares it inside the process through a mutex-guarded
 * map of weak pointers. The callers' shared_ptr copies keep the lock alive; once the last is gone,
 * the next call opens the file again.
 */
#include "db/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace dumvel::db {

class FileLock {
 public:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the descriptor releases the lock; the file stays, so that a process waiting
  // on it and a new one never lock two different files of the same name.
  ~FileLock() { ::close(fd_); }

 private:
  std::filesystem::path path_;
  int fd_;
};

namespace {

std::mutex registry_mutex;
std::map<std::filesystem::path, std::weak_ptr<FileLock>>& registry() {
  static std::map<std::filesystem::path, std::weak_ptr<FileLock>> held;
  return held;
}

}  // namespace

std::expected<std::shared_ptr<FileLock>, DbError> lock_database_file(const std::filesystem::path& db_path) {
  std::filesystem::path path = db_path;
  path += ".lock";
  std::error_code ec;
  // Different spellings of one path, such as a/../b and b, must reach the same entry, or the
  // process would refuse itself.
  auto key = std::filesystem::weakly_canonical(path, ec);
  if (ec) key = path;

  // Held through lookup, flock and store: flock treats separately opened descriptors as rivals
  // even in one process, so a racing second thread would otherwise get Locked.
  std::lock_guard guard(registry_mutex);
  if (auto held = registry()[key].lock()) return held;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(DbError::io(path.string() + ": " + std::generic_category().message(errno)));
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DbError::locked(kAlreadyOpenText));
    return std::unexpected(DbError::io(path.string() + ": " + std::generic_category().message(err)));
  }
  auto lock = std::make_shared<FileLock>(path, fd);
  registry()[key] = lock;
  return lock;
}

}  // namespace dumvel::db
