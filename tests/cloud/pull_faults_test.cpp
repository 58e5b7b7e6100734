// A pull whose database cannot be written on a full disk: the archives and safety copies of
// what earlier restores and pulls replaced stay, and nothing is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cloud/vault.hpp"
#include "db/database.hpp"
#include "db/db_test_util.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/sync_state.hpp"
#include "support/full_disk.hpp"

namespace dumvel::cloud {
namespace {

namespace fs = std::filesystem;

std::map<fs::path, std::string> files_in(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(PullFaults, APullThatCannotWriteTheDatabaseKeepsEveryArchiveAndSafetyCopy) {
  db::testing::TempDir dir;
  auto local = db::Database::open(dir.path(), platform::memory_store(), repository::bookkeeping::hooks()).value();
  // What the vault holds: a database far larger than this one.
  auto remote = db::conn_from_bytes(std::nullopt).value();
  ASSERT_TRUE(remote.exec("INSERT INTO cases (number, client, type, title, created, description) VALUES "
                          "('2-1/2026', 'Иванов', 'Гражданское', 'Иск', '2026-01-01', hex(randomblob(200000)))"));
  const db::Bytes image = db::serialize(remote).value();
  for (int i = 1; i <= 3; ++i) std::ofstream(dir.path() / ("dumvel.db.enc.bak-100000000" + std::to_string(i))) << i;
  fs::create_directories(local->backups_dir());
  for (int i = 10; i < 30; ++i)
    std::ofstream(local->backups_dir() / ("dumvel-before-sync-2025-01-" + std::to_string(i) + ".dumvel-backup")) << i;
  const auto data = files_in(dir.path());
  const auto copies = files_in(local->backups_dir());
  const auto seen = local->read([](db::Connection& c) { return repository::sync_state::get(c); }).value().local_changes;

  for (int attempt = 0; attempt < 3; ++attempt) {
    // The archive and the safety copy of this database fit; the pulled one does not.
    test_support::FullDisk full(fs::file_size(dir.path() / db::kDbFileName) + 64 * 1024);
    auto outcome = pull(*local, Account{"https://vault.test", "anna@example.test"}, "длинный пароль синхронизации",
                        VaultSnapshot{"", 1, ""}, image, seen);
    EXPECT_FALSE(outcome) << "attempt " << attempt;
  }
  EXPECT_TRUE(files_in(dir.path()) == data) << "an archive or the database file changed";
  EXPECT_TRUE(files_in(local->backups_dir()) == copies) << "a safety copy changed, went or stayed";
  EXPECT_EQ(local->read([](db::Connection& c) -> std::expected<std::int64_t, db::DbError> {
              return db::testing::scalar(c, "SELECT count(*) FROM cases");
            }),
            0);
}

}  // namespace
}  // namespace dumvel::cloud
