// The copies a restore keeps of the database file it replaces: "<name>.bak-<unix seconds>",
// then "-001", "-002", ... for further ones of the same second; the three newest stay. And
// the sweep of the temporary files that cut writes leave beside the file.
//
//   auto made = db::archive_current_file(path);  // before a restore replaces the file
//   db::prune_archives(path, **made);             // once the restored file is in place
//   for (auto& a : db::list_archives(path))  // newest first
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "db/error.hpp"

namespace dumvel::db {

inline constexpr std::size_t kArchivesKept = 3;

// When an archive was made: its second, then its place within that second (0 for the first).
struct ArchiveStamp {
  std::int64_t seconds = 0;
  std::int64_t counter = 0;
  auto operator<=>(const ArchiveStamp&) const = default;
};

// The stamp an archive of the file `db_name` carries in its `name`; nullopt for any other name
// (a temporary file of one, a name with letters or a stray dash).
std::optional<ArchiveStamp> archive_stamp(std::string_view name, std::string_view db_name);

// The archives beside `db_path`, newest first (by stamp: the seconds as numbers, then the
// counter, never the names' byte order). A folder that cannot be listed holds none.
std::vector<std::filesystem::path> list_archives(const std::filesystem::path& db_path);

// Copies the database file to the next archive name of this second (never over an existing
// file): the archive made, or nullopt for a missing file, which is no error. A file that
// exists but cannot be copied is an error. Prunes nothing: a restore does that only once the
// restored file is in place (prune_archives), and removes the new archive when it fails.
std::expected<std::optional<std::filesystem::path>, DbError> archive_current_file(
    const std::filesystem::path& db_path);

// Keeps the three newest archives, `made` always among them. Failures are ignored.
void prune_archives(const std::filesystem::path& db_path, const std::filesystem::path& made);

// Removes what writes of the database file and of its archives leave when they are cut
// ("<name>.tmp-XXXXXX", "<name>.bak-<stamp>.tmp-XXXXXX"); nothing else in the folder. The
// caller holds the database's file lock, so no live writer of these names exists.
void remove_leftover_temporaries(const std::filesystem::path& db_path);

}  // namespace dumvel::db
