#include "handlers/save_file.hpp"

#include <filesystem>
#include <vector>

#include "util/atomic_file.hpp"

namespace dumvel::handlers {

std::expected<void, std::string> save_user_file(const framework::App& app, const std::string& dest_path,
                                                std::span<const std::uint8_t> bytes, mode_t mode) {
  const auto& paths = app.paths();
  std::vector<std::filesystem::path> own;
  for (auto dir : {paths.app_data_dir(), paths.app_local_data_dir()}) {
    if (!dir) return std::unexpected("не удалось сохранить файл: " + dir.error());
    own.push_back(std::move(*dir));
  }
  return util::save_user_file(dest_path, bytes, own, mode);
}

}  // namespace dumvel::handlers
