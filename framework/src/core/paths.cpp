/*
 * Works out the application's per-user directories from the environment, GLib and /proc, and
 * creates directories or tightens them to the owner alone. The config, data and cache lookups
 * share one route: an XDG variable if it is absolute, else a folder under HOME, with identifier_
 * joined last. A failed lookup comes back as text in std::expected, while the two functions that
 * change directories return a std::error_code that is empty on success. The lookups only build
 * paths; they neither create nor check what they name.
 */
#include "framework/paths.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <system_error>

namespace framework {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::unexpected(std::string("home directory not found"));
  return fs::path(h);
}

// $VAR when set to an absolute path, else $HOME joined with `fallback`.
std::expected<fs::path, std::string> base_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A relative or empty value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // result is /home/u/.config.
  if (v != nullptr && *v == '/') return fs::path(v);
  auto h = home();
  if (!h) return h;
  return *h / fallback;
}

}  // namespace

std::expected<fs::path, std::string> Paths::app_config_dir() const {
  auto b = base_dir("XDG_CONFIG_HOME", ".config");
  if (!b) return b;
  return *b / identifier_;
}

std::expected<fs::path, std::string> Paths::app_data_dir() const {
  auto b = base_dir("XDG_DATA_HOME", ".local/share");
  if (!b) return b;
  return *b / identifier_;
}

std::expected<fs::path, std::string> Paths::app_local_data_dir() const { return app_data_dir(); }

std::expected<fs::path, std::string> Paths::app_cache_dir() const {
  auto b = base_dir("XDG_CACHE_HOME", ".cache");
  if (!b) return b;
  return *b / identifier_;
}

std::expected<fs::path, std::string> Paths::document_dir() const {
  // GLib reads user-dirs.dirs under XDG_CONFIG_HOME; without an entry, the usual default.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (dir != nullptr && *dir != '\0') return fs::path(dir);
  auto h = home();
  if (!h) return h;
  return *h / "Documents";
}

std::expected<fs::path, std::string> Paths::resource_dir() const {
  std::error_code ec;
  // The link names the running executable, so the result does not depend on the working directory
  // or argv[0].
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("resource directory not found: " + ec.message());
  return exe.parent_path();
}

std::expected<fs::path, std::string> Paths::runtime_dir() const {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  // Unset, empty and relative values all fail; there is no fallback under HOME here.
  if (v == nullptr || *v != '/') return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
  return fs::path(v);
}

// Makes missing parents first: with only /a present, /a/b/c leads to /a/b and then /a/b/c, each
// with mode 0700. Directories that already exist keep their mode.
std::error_code make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so this test ends the recursion there.
  if (parent != dir) {
    if (auto made = make_private_dirs(parent)) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another thread or process may have made it meanwhile.
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    // EEXIST at this point means something other than a directory has the name, which ENOTDIR
    // tells the caller more clearly.
    return {err == EEXIST ? ENOTDIR : err, std::generic_category()};
  }
  // The umask can only take bits away; the owner still needs all three.
  if (::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code tighten_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is seen as a non-directory and left alone
  // below. A missing directory counts as success.
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) == 0700) return {};
  if (::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace framework
