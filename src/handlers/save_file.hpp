// Saving a file at a path the user chose (a generated document, an export): through the one
// gate that keeps such a path out of the program's own folders.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <sys/types.h>

#include "framework/app.hpp"

namespace dumvel::handlers {

// Whether the destination's missing folders are made (private, 0700) or the save fails.
enum class MissingFolders { fail, make };

// util::save_user_file with the application's data directories as the folders refused.
std::expected<void, std::string> save_user_file(const framework::App& app, const std::string& dest_path,
                                                std::span<const std::uint8_t> bytes, mode_t mode = 0644,
                                                MissingFolders folders = MissingFolders::fail);

}  // namespace dumvel::handlers
