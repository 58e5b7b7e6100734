// The data folders of a headless run whose credential store is not the desktop's. A key in a
// store of the run's own can only open a database of the run's own, so such a run never
// works in the user's data folders:
//   file:<dir>  the program's data folders under <dir>/data, beside the keys, kept;
//   memory      a private folder of the run ("dumvel-run-XXXXXX" in the runtime folder, else
//               the temporary one), removed when the run ends.
// For the run XDG_DATA_HOME names that folder, exactly as if the user had set it; it is put
// back when the object goes.
//
//   auto home = lib::RunDataHome::for_setting(setting);   // nullptr for "system"
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace dumvel::lib {

class RunDataHome {
 public:
  // nullptr for "system" (the desktop's own folders) and for settings the store refuses.
  static std::expected<std::unique_ptr<RunDataHome>, std::string> for_setting(const std::string& setting);
  RunDataHome(const RunDataHome&) = delete;
  RunDataHome& operator=(const RunDataHome&) = delete;
  ~RunDataHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  // `lock_fd` >= 0: a memory run's folder, locked while the run lives and removed at its end.
  RunDataHome(std::filesystem::path path, int lock_fd);

  std::filesystem::path path_;
  int lock_fd_;
  std::optional<std::string> previous_;
};

}  // namespace dumvel::lib
