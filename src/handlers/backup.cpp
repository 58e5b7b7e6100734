#include "handlers/backup.hpp"

#include <filesystem>

#include "db/backup.hpp"
#include "handlers/save_file.hpp"
#include "repository/sync_state.hpp"

namespace dumvel::handlers::backup {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(const db::DbError& e) { return std::unexpected(e.display()); }

// A restore is one local change, counted in the restored image before it is sealed: a restore
// that replaced the database is answered ok, and one that did not counts nothing.
std::expected<void, db::DbError> count_restore(db::Connection& image) {
  return repository::sync_state::note_change(image, db::rfc3339_utc_now());
}

}  // namespace

std::expected<void, std::string> create_backup(framework::App& app, db::Database& db, const std::string& password,
                                               const std::string& dest_path) {
  if (auto rule = db::backup::check_new_password(password); !rule) return fail(rule.error());
  auto image = db.snapshot_portable();
  if (!image) return fail(image.error());
  auto container = db::backup::pack(*image, password);
  if (!container) return fail(container.error());
  // Through a temporary sibling: a failed write must not destroy an older backup at this path;
  // and never over the program's own files. The folder default_backup_dir names may not
  // exist yet: it is made, private, as the automatic copies' folder is.
  return save_user_file(app, dest_path, *container, 0600, MissingFolders::make);
}

std::expected<void, std::string> restore_backup(db::Database& db, const std::string& password,
                                                const std::string& src_path) {
  auto container = db::backup::read_container(src_path);
  if (!container) return fail(container.error());
  auto image = db::backup::unpack(*container, password);
  if (!image) return fail(image.error());
  if (auto restored = db::backup::restore_image(db, *image, count_restore); !restored) return fail(restored.error());
  return {};
}

std::expected<std::string, std::string> default_backup_dir(framework::App& app) {
  auto documents = app.paths().document_dir();
  // A system without a Documents folder always answers this one text, whatever the reason.
  if (!documents) return std::unexpected(std::string("unknown path"));
  return (*documents / "Dumvel" / "Резервные копии").string();
}

std::expected<db::auto_backup::AutoBackupStatus, std::string> run_auto_backup(db::Database& db,
                                                                              const std::string& dir) {
  auto status = db::auto_backup::run(db, dir, db::auto_backup::local_now());
  if (!status) return std::unexpected("не удалось сделать резервную копию в «" + dir + "»: " + status.error().display());
  return std::move(*status);
}

std::expected<std::vector<db::auto_backup::AutoBackup>, std::string> list_auto_backups(const std::string& dir) {
  auto copies = db::auto_backup::list(dir);
  if (!copies) return fail(copies.error());
  return std::move(*copies);
}

std::expected<void, std::string> restore_auto_backup(db::Database& db, const std::string& path) {
  if (auto restored = db::auto_backup::restore(db, path, count_restore); !restored) return fail(restored.error());
  return {};
}

}  // namespace dumvel::handlers::backup
