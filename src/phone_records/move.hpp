// Moving a sound between the program's folders, which may lie on different file systems
// (a Documents folder on another disk or a mounted share).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace dumvel::phone_records {

// Moves `from` to `to`, a name nothing else holds. Where a rename cannot do it, the file is
// copied through a temporary sibling of `to`, forced to the disk, renamed into place, and
// only then is `from` removed: `to` holds either the whole file or nothing. On failure
// `from` is as it was.
std::expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dumvel::phone_records
