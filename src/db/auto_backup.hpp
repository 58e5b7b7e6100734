// Automatic copies: at most one a day, the raw database sealed with this computer's key into
// "dumvel-YYYY-MM-DD_HHMMSS.dumvel-auto" in a folder the front end names; the 14 newest kept.
// The clock is the caller's: `run` takes the local date and time of "now".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"

namespace dumvel::db {
class Database;
class Connection;
}

namespace dumvel::db::auto_backup {

inline constexpr std::string_view kPrefix = "dumvel-";
inline constexpr std::string_view kSuffix = ".dumvel-auto";
inline constexpr std::size_t kKeep = 14;

// A local date and time without a zone.
using LocalTime = std::chrono::local_seconds;

struct AutoBackup {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string made;  // "%Y-%m-%dT%H:%M:%S" from the name
  bool operator==(const AutoBackup&) const = default;
};

struct AutoBackupStatus {
  std::string dir;
  std::optional<AutoBackup> made;
  std::optional<std::string> previous;
  std::vector<AutoBackup> copies;
};

void to_json(nlohmann::ordered_json& j, const AutoBackup& value);
void to_json(nlohmann::ordered_json& j, const AutoBackupStatus& value);

// The copy's file name for `t`, and the time a copy's name carries (nullopt for any other name).
std::string file_name(LocalTime t);
std::optional<LocalTime> parse_name(std::string_view name);

// The recognised copies in `dir`, newest first; a missing folder holds none.
std::expected<std::vector<AutoBackup>, DbError> list(const std::filesystem::path& dir);

// Makes today's copy unless the newest one is from today, then prunes to the 14 newest.
// An empty or relative folder is refused before anything is written; the temporary files of
// copies whose writing was cut are removed first.
std::expected<AutoBackupStatus, DbError> run(Database& db, const std::filesystem::path& dir, LocalTime now);

// Replaces the live database by a copy made on this computer; `settle` as restore_image's.
std::expected<void, DbError> restore(Database& db, const std::filesystem::path& path,
                                     const std::function<std::expected<void, DbError>(Connection&)>& settle = {});

// The computer's local date and time now.
LocalTime local_now();

}  // namespace dumvel::db::auto_backup
