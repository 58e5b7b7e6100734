// The system commands: open a folder, a registered file or a web link, choose a free path in
// the application's own file storage, and the desktop forms of the phone's file commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"

namespace dumvel::handlers::system {

inline constexpr const char* kOpenRefused = "Открыть можно только документ или запись дела или папку";
inline constexpr const char* kUrlRefused = "Ссылка должна начинаться с http:// или https://";
inline constexpr const char* kScratchOnPhoneOnly = "Сохранение через временный файл бывает только на телефоне";
inline constexpr const char* kFilesDirName = "files";
inline constexpr const char* kDefaultBaseName = "файл";

struct PickedFile {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size;
};
void to_json(framework::Json& j, const PickedFile& f);

// The directory name of a kind of file: only A-Z, a-z, 0-9 and "-" survive; "other" when
// nothing does.
std::string safe_kind(std::string_view kind);

// The last component of a path, as a file name: trailing "/" and "." components are
// skipped; nullopt for an empty path, a root or a path ending in "..".
std::optional<std::string> last_component(std::string_view path);

std::expected<void, std::string> open_file(framework::App& app, db::Database& db, const std::string& path);
std::expected<void, std::string> open_url(framework::App& app, const std::string& url);
std::expected<std::string, std::string> app_file_path(framework::App& app, const std::string& kind,
                                                      const std::string& name);
PickedFile keep_picked_file(framework::App& app, const std::string& path, const std::string& kind);
std::string export_scratch_path(framework::App& app, const std::string& target, const std::string& name);
std::expected<void, std::string> finish_export(framework::App& app, const std::string& local,
                                               const std::string& target);

}  // namespace dumvel::handlers::system
