/*
 * Collects the application's two data folders, then writes the user's file through the utility
 * that takes them as forbidden places. When missing folders are to be made, the same check runs
 * once beforehand, because making folders already changes the disk.
 */
#include "handlers/save_file.hpp"

#include <filesystem>
#include <vector>

#include "framework/paths.hpp"
#include "util/atomic_file.hpp"

namespace dumvel::handlers {

std::expected<void, std::string> save_user_file(const framework::App& app, const std::string& dest_path,
                                                std::span<const std::uint8_t> bytes, mode_t mode,
                                                MissingFolders folders) {
  const std::string failed = "не удалось сохранить файл: ";
  const auto& paths = app.paths();
  std::vector<std::filesystem::path> own;
  // Both folders must be known: if either lookup fails, the save stops before anything is written,
  // since the check would lack a folder.
  for (auto dir : {paths.app_data_dir(), paths.app_local_data_dir()}) {
    if (!dir) return std::unexpected(failed + dir.error());
    own.push_back(std::move(*dir));
  }
  if (folders == MissingFolders::make) {
    // Checked before a folder is made: nothing is made inside the program's own folders.
    if (auto allowed = util::check_user_target(dest_path, own); !allowed)
      return std::unexpected(failed + allowed.error().message());
    if (auto ec = framework::make_private_dirs(std::filesystem::path(dest_path).parent_path()))
      return std::unexpected(failed + ec.message());
  }
  return util::save_user_file(dest_path, bytes, own, mode);
}

}  // namespace dumvel::handlers
