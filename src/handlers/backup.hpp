// The commands of password backups and automatic copies.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "db/auto_backup.hpp"
#include "db/database.hpp"
#include "framework/app.hpp"

namespace dumvel::handlers::backup {

// The password rule is checked before the snapshot is taken; the first step to fail ends the
// command with its text.
std::expected<void, std::string> create_backup(framework::App& app, db::Database& db, const std::string& password,
                                               const std::string& dest_path);
// The container is read and unpacked before the database is touched, so a failure there leaves it
// as it was.
std::expected<void, std::string> restore_backup(db::Database& db, const std::string& password,
                                                const std::string& src_path);
// Documents/Dumvel/Резервные копии; neither created nor checked.
std::expected<std::string, std::string> default_backup_dir(framework::App& app);

// An error names `dir` ahead of the cause.
std::expected<db::auto_backup::AutoBackupStatus, std::string> run_auto_backup(db::Database& db,
                                                                              const std::string& dir);
std::expected<std::vector<db::auto_backup::AutoBackup>, std::string> list_auto_backups(const std::string& dir);
// Counted as one local change, like restore_backup.
std::expected<void, std::string> restore_auto_backup(db::Database& db, const std::string& path);

}  // namespace dumvel::handlers::backup
