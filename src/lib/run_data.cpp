#include "lib/run_data.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace dumvel::lib {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunPrefix = "dumvel-run-";
constexpr std::size_t kRunSuffixLen = 6;  // mkdtemp's XXXXXX

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A memory run's folder is live while its run holds an exclusive flock on it; a run killed
// in the middle lets go of it with its last descriptor.
bool try_lock(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

int open_dir(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }

// Whether `path` still names the folder open as `fd`.
bool still_named(int fd, const fs::path& path) {
  struct stat by_fd {}, by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 && by_fd.st_dev == by_name.st_dev &&
         by_fd.st_ino == by_name.st_ino;
}

fs::path run_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime != nullptr && *runtime == '/' && fs::is_directory(runtime, ec)) return runtime;
  return fs::temp_directory_path(ec);
}

// Folders of runs that ended without removing theirs (killed): this user's, unlocked. A
// folder is removed while the lock is held, so a live run can never be caught.
void remove_dead_run_folders(const fs::path& base) {
  std::error_code ec;
  fs::directory_iterator it(base, ec), end;
  if (ec) return;
  std::vector<fs::path> candidates;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() == kRunPrefix.size() + kRunSuffixLen && name.starts_with(kRunPrefix)) candidates.push_back(it->path());
  }
  for (const auto& dir : candidates) {
    int fd = open_dir(dir);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && try_lock(fd) && still_named(fd, dir))
      fs::remove_all(dir, ec);
    ::close(fd);
  }
}

// Makes and locks this run's folder. A sweep of another run may take a folder made a moment
// ago, before its lock, for a dead one: the folder is then gone or held, and another is made.
std::expected<std::pair<fs::path, int>, std::string> make_run_folder(const fs::path& base) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string templ = (base / kRunPrefix).string() + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
      return std::unexpected("cannot make a data folder for this run in " + base.string() + ": " + system_text(errno));
    int fd = open_dir(templ);
    if (fd >= 0 && try_lock(fd) && still_named(fd, templ)) return std::pair{fs::path(templ), fd};
    if (fd >= 0) ::close(fd);
  }
  return std::unexpected("cannot lock a data folder for this run in " + base.string());
}

}  // namespace

std::expected<std::unique_ptr<RunDataHome>, std::string> RunDataHome::for_setting(const std::string& setting) {
  if (setting == "memory") {
    const fs::path base = run_base();
    auto made = make_run_folder(base);
    if (!made) return std::unexpected(made.error());
    remove_dead_run_folders(base);
    return std::unique_ptr<RunDataHome>(new RunDataHome(made->first, made->second));
  }
  constexpr std::string_view kFile = "file:";
  if (setting.starts_with(kFile) && setting.size() > kFile.size()) {
    std::error_code ec;
    auto keys = fs::absolute(setting.substr(kFile.size()), ec);
    if (ec) return std::unexpected("cannot resolve the credential folder " + setting.substr(kFile.size()) + ": " + ec.message());
    return std::unique_ptr<RunDataHome>(new RunDataHome(keys.lexically_normal() / "data", -1));
  }
  return nullptr;
}

RunDataHome::RunDataHome(fs::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {
  if (const char* was = std::getenv("XDG_DATA_HOME")) previous_ = was;
  setenv("XDG_DATA_HOME", path_.c_str(), 1);
}

RunDataHome::~RunDataHome() {
  if (previous_) setenv("XDG_DATA_HOME", previous_->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  if (lock_fd_ < 0) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  ::close(lock_fd_);
}

}  // namespace dumvel::lib
