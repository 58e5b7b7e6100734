/*
 * Builds one program home through the program's own commands, then gives each test a private copy
 * to damage. prepare() fills a temporary home, prepared() keeps the result for the whole process,
 * and copy_of_prepared() duplicates its folders. files_of() and local_changes() then look at a
 * home from outside, the first as raw bytes and the second through the database layer.
 */
#include "home.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>

#include "db/backup.hpp"
#include "db/database.hpp"
#include "framework/json.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "support/app_session.hpp"
#include "support/sample_case.hpp"

namespace io_faults {
namespace fs = std::filesystem;
using framework::Json;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  std::string out(fs::file_size(p, ec), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // The size was taken before the read, so a file that shrank in between is cut to the bytes
  // really read.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Lowest byte first: 8 is stored as 08 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::int64_t changes_of(dumvel::db::Connection& c) {
  auto n = dumvel::db::query_row(c, "SELECT local_changes FROM sync_state WHERE id = 1",
                                 [](const dumvel::db::Statement& s) { return s.int64(0); });
  return n ? *n : -1;
}

// The payload of `backup` sealed again with Argon2id at 8 KiB and one pass.
std::string cheap_container(const std::string& backup, std::int64_t& changes) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(backup.data()), backup.size());
  auto payload = dumvel::db::backup::unpack(bytes, kPassword);
  if (!payload) throw std::runtime_error(payload.error().display());
  auto conn = dumvel::db::conn_from_bytes(*payload);
  if (!conn) throw std::runtime_error(conn.error().display());
  // The payload is opened as a database only to read this counter; what gets sealed below is the
  // unpacked payload itself.
  changes = changes_of(*conn);
  std::array<std::uint8_t, dumvel::db::backup::kSaltLen> salt{};
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  auto key = dumvel::db::backup::derive_key(kPassword, salt, 8, 1, 1);
  auto sealed = dumvel::db::crypto::Crypto(*key).encrypt(*payload);
  std::string out(dumvel::db::backup::kMagic);
  out.push_back(static_cast<char>(dumvel::db::backup::kFormatVersion));
  // These three numbers repeat the costs given to derive_key, in the same order; change both
  // together, or the header no longer describes the key.
  put_u32(out, 8);
  put_u32(out, 1);
  put_u32(out, 1);
  out.append(salt.begin(), salt.end());
  out.append(sealed->begin(), sealed->end());
  return out;
}

void add_case(test_support::AppSession& app, const char* number) {
  auto form = test_support::sample_case();
  form.number = number;
  auto created = app.call("create_case", {{"case", Json(form)}});
  if (!created.ok) throw std::runtime_error(created.error());
}

Prepared prepare() {
  // Static because Home holds only a path: the folder has to outlive this call for later copies to
  // read from it.
  static test_support::TempDir dir;
  Prepared p{Home{dir.path()}};
  const Home& home = p.home;
  {
    test_support::AppSession app(home.root.string());
    add_case(app, "2-1/2026");
    add_case(app, "2-2/2026");
    auto made = app.call("create_backup", {{"password", kPassword}, {"destPath", home.backup().string()}});
    if (!made.ok) throw std::runtime_error(made.error());
    auto copy = app.call("run_auto_backup", {{"dir", home.copies().string()}});
    // An ok answer alone does not prove that a copy was made, so "made" must also be an object.
    if (!copy.ok || !copy.value["made"].is_object()) throw std::runtime_error(copy.value.dump());
    // From an earlier day, so that every run of today makes a copy.
    fs::rename(copy.value["made"]["path"].get<std::string>(), home.old_copy());
    // Added after the backup and the copy, so the live database has three cases and a restore
    // shows as a drop to two.
    add_case(app, "2-3/2026");
  }
  write(home.cheap_backup(), cheap_container(read(home.backup()), p.changes_in_backup));
  // Plain text, different in each archive, so a test can tell by its bytes which one survived.
  for (int i = 1; i <= 3; ++i)
    write(home.data() / ("dumvel.db.enc.bak-100000000" + std::to_string(i)), "archive " + std::to_string(i));
  write(home.playback_copy(), "flac");
  return p;
}

}  // namespace

Files files_of(const Home& home) {
  Files out;
  for (const fs::path& dir : {home.data(), home.data() / "playback", home.copies(), home.backups()}) {
    std::error_code ec;
    // The listing is not recursive, hence the separate playback entry; a folder that cannot be
    // opened adds nothing instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (!e.is_regular_file() || e.path().extension() == ".lock") continue;
      out[e.path()] = read(e.path());
    }
  }
  return out;
}

const Prepared& prepared() {
  // If prepare() throws, nothing is kept and the next call runs it again in the same folder.
  static const Prepared p = prepare();
  return p;
}

Home copy_of_prepared(const fs::path& root) {
  const Home& from = prepared().home;
  // Only what the program keeps: its runtime folder may hold a socket, which does not copy.
  for (const char* part : {"credentials", "copies", "backups"})
    fs::copy(from.root / part, root / part, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return Home{root};
}

// A failed open, a failed read and a missing counter all give -1, so two equal results prove
// nothing until -1 is ruled out.
std::int64_t local_changes(const Home& home) {
  auto db = dumvel::db::Database::open(home.data(), platform::file_store((home.root / "credentials").string()),
                                       dumvel::repository::bookkeeping::hooks());
  if (!db) return -1;
  auto n = (*db)->read([](dumvel::db::Connection& c) -> std::expected<std::int64_t, dumvel::db::DbError> {
    return changes_of(c);
  });
  return n ? *n : -1;
}

}  // namespace io_faults
