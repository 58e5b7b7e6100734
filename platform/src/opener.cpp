/*
 * Opens files and URLs in the desktop's default program through GIO. A path first becomes a file
 * URI, so both kinds share one launch routine and report failure as text. The process-wide opener
 * sits behind a mutex, is made on first use, and can be swapped for another.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <mutex>

namespace platform {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::expected<void, std::string> launch_uri(const char* uri) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &raw)) return {};
  ErrorPtr error(raw);
  return std::unexpected(std::string(error ? error->message : "no program opens this"));
}

class DesktopOpener final : public Opener {
 public:
  std::expected<void, std::string> open_path(const std::filesystem::path& absolute) override {
    GError* raw = nullptr;
    // A URI, so a name beginning with "-" can never pass for an option.
    char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &raw);
    if (uri == nullptr) {
      ErrorPtr error(raw);
      return std::unexpected(std::string(error ? error->message : "invalid path"));
    }
    // The URI string is ours to free, with g_free, once the launch has returned, whether or not it
    // succeeded.
    std::unique_ptr<char, decltype(&g_free)> owned(uri, &g_free);
    return launch_uri(uri);
  }

  std::expected<void, std::string> open_url(const std::string& url) override { return launch_uri(url.c_str()); }
};

std::mutex g_mutex;
std::shared_ptr<Opener> g_current;

}  // namespace

std::shared_ptr<Opener> desktop_opener() { return std::make_shared<DesktopOpener>(); }

std::shared_ptr<Opener> current_opener() {
  std::lock_guard lock(g_mutex);
  if (!g_current) g_current = desktop_opener();
  return g_current;
}

std::shared_ptr<Opener> set_opener(std::shared_ptr<Opener> opener) {
  std::lock_guard lock(g_mutex);
  // With none set yet, a fresh desktop opener is returned, so the caller has something to restore
  // later.
  auto previous = g_current ? g_current : desktop_opener();
  // Passing null resets: the next current_opener() makes a desktop one.
  g_current = std::move(opener);
  return previous;
}

}  // namespace platform
