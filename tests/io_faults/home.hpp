// A home for the fault suites: the program's data folder with a database of three cases,
// three archives and a playback copy; a folder of automatic copies holding one from an
// earlier day; a backup folder with a password backup of the database at two cases, and the
// same backup sealed at Argon2's least cost, so that restoring it costs no 64 MiB derivation.
// Made once through the program and copied for every run.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/child.hpp"

namespace io_faults {

inline const std::string kPassword = "пароль для копии 12";

struct Home {
  std::filesystem::path root;
  std::filesystem::path data() const { return root / "credentials" / "data" / "com.morvanek.dumvel"; }
  std::filesystem::path db_file() const { return data() / "dumvel.db.enc"; }
  std::filesystem::path copies() const { return root / "copies"; }
  std::filesystem::path backups() const { return root / "backups"; }
  std::filesystem::path backup() const { return backups() / "full.dumvel-backup"; }
  std::filesystem::path cheap_backup() const { return backups() / "cheap.dumvel-backup"; }
  std::filesystem::path old_copy() const { return copies() / "dumvel-2020-01-01_120000.dumvel-auto"; }
  std::filesystem::path playback_copy() const { return data() / "playback" / "1.flac"; }
};

// The files of a home that the suites watch, by path: the data folder (playback copies
// included), the copies and the backups. The file lock is left out.
using Files = std::map<std::filesystem::path, std::string>;
Files files_of(const Home& home);

// The prepared home, made on first use, and a fresh copy of it under `root`.
struct Prepared {
  Home home;
  std::int64_t changes_in_backup = -1;  // local_changes of the database the backup and the copy hold
};
const Prepared& prepared();
Home copy_of_prepared(const std::filesystem::path& root);

// local_changes of the program's database, opened directly while the program is stopped.
std::int64_t local_changes(const Home& home);

}  // namespace io_faults
