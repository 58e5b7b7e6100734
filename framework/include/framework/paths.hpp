// The per-user folders of an application, from the XDG base-directory settings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace framework
