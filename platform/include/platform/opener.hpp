// Opening folders, files and web links with the desktop's default programs. The process
// has one current opener; tests put a recorder in its place so nothing is launched.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // An absolute path: a folder opens in the file manager, a file in its associated program.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& absolute) = 0;
  // An http:// or https:// link, in the default browser.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// The desktop's default handlers through GIO (the launched program gets an argument
// vector, never a shell command line). A path travels as a file:// URI.
std::shared_ptr<Opener> desktop_opener();

// The opener in use (the desktop's unless replaced).
std::shared_ptr<Opener> current_opener();
// Replaces the opener in use and answers the previous one.
std::shared_ptr<Opener> set_opener(std::shared_ptr<Opener> opener);

}  // namespace platform
