// One process per database file: an exclusive flock on "<database file>.lock", held for as
// long as any handle of this process has the database open. A second handle in the same
// process shares the lock; another process is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "db/error.hpp"

namespace dumvel::db {

// What start-up says when another process already has the database open.
inline constexpr const char* kAlreadyOpenText =
    "База данных Dumvel уже открыта другим запущенным экземпляром программы. "
    "Закройте его и запустите программу снова.";

class FileLock;

// The lock for `db_path`, taken or shared; DbError::Locked with kAlreadyOpenText when another
// process holds it.
std::expected<std::shared_ptr<FileLock>, DbError> lock_database_file(const std::filesystem::path& db_path);

}  // namespace dumvel::db
