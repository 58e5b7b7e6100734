#include "lib/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "handlers/tray.hpp"
#include "lib/tray.hpp"

namespace dumvel {

using framework::App;
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> created_dir(std::expected<fs::path, std::string> dir) {
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("cannot create " + dir->string() + ": " + ec.message());
  return dir;
}

// 1. The crash reporter, on only when the user opted in.
std::expected<void, std::string> start_crash_reporter(App& app) {
  auto config = created_dir(app.paths().app_config_dir());
  if (!config) return std::unexpected(config.error());
  return {};
}

// 8. The tray; the application runs on without one.
void start_tray(App& app) {
  auto made = tray::setup(app);
  if (!made) std::fprintf(stderr, "System tray unavailable: %s\n", made.error().c_str());
  app.state<handlers::tray::TrayState>().set_available(made.has_value());
}

}  // namespace

std::expected<void, std::string> setup_step(App& app, bool headless) {
  (void)headless;
  if (auto r = start_crash_reporter(app); !r) return r;
  // 2. The database.  3. Pending renders and the live-channel state.  4. Speech paths.
  // 5. The speech worker.  6. Adoption of an older session.  7. The cloud live channel.
  start_tray(app);
  return {};
}

}  // namespace dumvel
