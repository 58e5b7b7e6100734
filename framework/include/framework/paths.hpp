// The per-user folders of an application, from the XDG base-directory settings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace framework {

class Paths {
 public:
  explicit Paths(std::string identifier) : identifier_(std::move(identifier)) {}
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // The user's Documents folder from the user-dirs settings.
  std::expected<std::filesystem::path, std::string> document_dir() const;
  // The folder the program's bundled resources live in (the executable's folder).
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  // Where per-user sockets go: XDG_RUNTIME_DIR.
  std::expected<std::filesystem::path, std::string> runtime_dir() const;

 private:
  std::string identifier_;
};

// Creates `dir` and every missing folder above it, each 0700: what the program keeps for one
// user is nobody else's to read. Folders that exist are left as they are.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// Makes an existing folder of the program's own 0700 (an older version made them 0755). A
// missing folder, a symbolic link or a folder of another owner is left alone.
std::error_code tighten_dir(const std::filesystem::path& dir);

}  // namespace framework
