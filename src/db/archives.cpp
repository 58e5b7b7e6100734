#include "db/archives.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "db/backup.hpp"
#include "util/atomic_file.hpp"

namespace dumvel::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBakInfix = ".bak-";
// What util::write_file_atomic puts after a target's name: ".tmp-" and mkstemp's six characters.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffixLen = 6;

std::int64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

// A whole run of decimal digits, short enough never to overflow.
std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "<base>.tmp-XXXXXX" with mkstemp's letters and digits.
bool is_temporary_of(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempSuffixLen || !name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(kTempInfix)) return false;
  name.remove_prefix(kTempInfix.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

struct Archive {
  fs::path path;
  ArchiveStamp stamp;
};

// Oldest first; a folder that cannot be listed holds none.
std::vector<Archive> archives_oldest_first(const fs::path& db_path) {
  std::vector<Archive> out;
  const std::string db_name = db_path.filename().string();
  std::error_code ec;
  fs::directory_iterator it(db_path.parent_path(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto stamp = archive_stamp(it->path().filename().string(), db_name)) out.push_back({it->path(), *stamp});
  }
  std::sort(out.begin(), out.end(), [](const Archive& a, const Archive& b) { return a.stamp < b.stamp; });
  return out;
}

fs::path archive_path(const fs::path& db_path, ArchiveStamp stamp) {
  std::string name = fmt::format("{}{}{}", db_path.filename().string(), kBakInfix, stamp.seconds);
  if (stamp.counter > 0) name += fmt::format("-{:03}", stamp.counter);
  return db_path.parent_path() / name;
}

// This second's next stamp: after every archive of the second, also one whose earlier
// siblings were pruned already, so that the stamps keep the order in which they were made.
ArchiveStamp next_stamp(const std::vector<Archive>& existing, std::int64_t seconds) {
  ArchiveStamp next{seconds, 0};
  for (const auto& a : existing)
    if (a.stamp.seconds == seconds) next.counter = std::max(next.counter, a.stamp.counter + 1);
  return next;
}

// Whether two files hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  if (fs::file_size(a, ec_a) != fs::file_size(b, ec_b) || ec_a || ec_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::array<char, 1 << 16> piece_a, piece_b;
  while (in_a && in_b) {
    in_a.read(piece_a.data(), piece_a.size());
    in_b.read(piece_b.data(), piece_b.size());
    if (in_a.gcount() != in_b.gcount() || !std::equal(piece_a.begin(), piece_a.begin() + in_a.gcount(), piece_b.begin()))
      return false;
  }
  return in_a.eof() && in_b.eof();
}

}  // namespace

std::optional<ArchiveStamp> archive_stamp(std::string_view name, std::string_view db_name) {
  if (!name.starts_with(db_name)) return std::nullopt;
  name.remove_prefix(db_name.size());
  if (!name.starts_with(kBakInfix)) return std::nullopt;
  name.remove_prefix(kBakInfix.size());
  const auto dash = name.find('-');
  auto seconds = decimal(name.substr(0, dash));
  if (!seconds) return std::nullopt;
  if (dash == std::string_view::npos) return ArchiveStamp{*seconds, 0};
  auto counter = decimal(name.substr(dash + 1));
  if (!counter) return std::nullopt;
  return ArchiveStamp{*seconds, *counter};
}

std::vector<fs::path> list_archives(const fs::path& db_path) {
  std::vector<fs::path> out;
  auto archives = archives_oldest_first(db_path);
  for (auto it = archives.rbegin(); it != archives.rend(); ++it) out.push_back(std::move(it->path));
  return out;
}

std::expected<std::optional<fs::path>, DbError> archive_current_file(const fs::path& db_path) {
  std::error_code ec;
  auto status = fs::status(db_path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (db_path.filename().empty()) return std::nullopt;
  auto bytes = backup::read_whole_file(db_path);
  if (!bytes) return std::unexpected(DbError::io(bytes.error()));
  // Two restores within one second must not replace the only copy of what the first replaced.
  ArchiveStamp stamp = next_stamp(archives_oldest_first(db_path), unix_seconds_now());
  fs::path archive = archive_path(db_path, stamp);
  while (fs::exists(archive, ec) || ec) {
    if (ec) return std::unexpected(DbError::io(ec));
    ++stamp.counter;
    archive = archive_path(db_path, stamp);
  }
  if (auto written = util::write_file_atomic(archive, *bytes, 0600); !written)
    return std::unexpected(DbError::io(written.error()));
  return archive;
}

void prune_archives(const fs::path& db_path, const fs::path& made) {
  auto archives = archives_oldest_first(db_path);
  // A restore that failed after its archive was made, and could not remove it, left a second
  // copy of the file `made` copies: it goes first and never counts among the kept.
  std::erase_if(archives, [&](const Archive& a) {
    if (a.path == made || !same_bytes(a.path, made)) return false;
    std::error_code ec;
    fs::remove(a.path, ec);
    return true;
  });
  std::size_t left = archives.size();
  for (const auto& a : archives) {
    if (left <= kArchivesKept) break;
    if (a.path == made) continue;
    std::error_code ec;
    fs::remove(a.path, ec);
    --left;
  }
}

void remove_leftover_temporaries(const fs::path& db_path) {
  const std::string db_name = db_path.filename().string();
  std::error_code ec;
  fs::directory_iterator it(db_path.parent_path(), ec), end;
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto temp = name.rfind(kTempInfix);
    if (temp == std::string::npos) continue;
    const std::string_view base = std::string_view(name).substr(0, temp);
    if (base != db_name && !archive_stamp(base, db_name)) continue;
    std::error_code type_ec;
    if (!is_temporary_of(name, base) || it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) fs::remove(path, ec);
}

}  // namespace dumvel::db
