#include "db/auto_backup.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "db/backup.hpp"
#include "db/database.hpp"
#include "framework/paths.hpp"
#include "util/atomic_file.hpp"

namespace dumvel::db::auto_backup {
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr const char* kNotACopy = "это не автоматическая копия Dumvel";
constexpr const char* kOtherComputer = "копия сделана на другом компьютере — её можно открыть только там";
constexpr const char* kNoFolder = "папка не указана";
constexpr const char* kRelativeFolder = "путь к папке должен быть полным, от корня файловой системы";
// What a copy is written as until it is complete: its name with the extension "tmp".
constexpr std::string_view kTempSuffix = ".tmp";

// "YYYY-MM-DD_HHMMSS"
constexpr std::size_t kStampLen = 17;

struct Civil {
  int year;
  unsigned month, day;
  long hour, minute, second;
};

Civil civil(LocalTime t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
          static_cast<long>(hms.seconds().count())};
}

std::string made_text(LocalTime t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string day_text(LocalTime t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// Digits at [at, at + n) as a number, or -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<LocalTime> parse_stamp(std::string_view s) {
  if (s.size() != kStampLen || s[4] != '-' || s[7] != '-' || s[10] != '_') return std::nullopt;
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 13, 2), se = digits(s, 15, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

std::unexpected<DbError> io_error(const std::error_code& ec) { return std::unexpected(DbError::io(ec.message())); }

// The time in a name "dumvel-<stamp><suffix>", or nothing for any other name.
std::optional<LocalTime> stamp_of(std::string_view name, std::string_view suffix) {
  if (name.size() < kPrefix.size() + suffix.size() || !name.starts_with(kPrefix) || !name.ends_with(suffix))
    return std::nullopt;
  return parse_stamp(name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size()));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AutoBackup& value) {
  j = nlohmann::ordered_json{{"name", value.name}, {"path", value.path}, {"size", value.size}, {"made", value.made}};
}

void to_json(nlohmann::ordered_json& j, const AutoBackupStatus& value) {
  j = nlohmann::ordered_json::object();
  j["dir"] = value.dir;
  j["made"] = value.made ? nlohmann::ordered_json(*value.made) : nlohmann::ordered_json(nullptr);
  j["previous"] = value.previous ? nlohmann::ordered_json(*value.previous) : nlohmann::ordered_json(nullptr);
  j["copies"] = value.copies;
}

std::string file_name(LocalTime t) {
  Civil c = civil(t);
  return fmt::format("{}{:04}-{:02}-{:02}_{:02}{:02}{:02}{}", kPrefix, c.year, c.month, c.day, c.hour, c.minute,
                     c.second, kSuffix);
}

std::optional<LocalTime> parse_name(std::string_view name) { return stamp_of(name, kSuffix); }

std::expected<std::vector<AutoBackup>, DbError> list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<AutoBackup>{};
    return io_error(ec);
  }
  struct Found {
    AutoBackup copy;
    LocalTime made;
  };
  std::vector<Found> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto made = parse_name(name);
    if (!made) continue;
    std::error_code entry_ec;
    // A symbolic link or a folder named like a copy is not one.
    if (it->symlink_status(entry_ec).type() != fs::file_type::regular || entry_ec) continue;
    auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    found.push_back({{name, (dir / name).string(), size, made_text(*made)}, *made});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.made > b.made; });
  std::vector<AutoBackup> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.copy));
  return out;
}

namespace {

// Writes the sealed raw image to `target` through its ".tmp" sibling. Only the snapshot
// holds the database lock.
std::expected<void, DbError> write_copy(Database& db, const fs::path& target) {
  auto raw = db.snapshot_raw();
  if (!raw) return std::unexpected(raw.error());
  auto sealed = db.crypto().encrypt(*raw);
  if (!sealed) return std::unexpected(sealed.error());
  fs::path temp = target;
  temp.replace_extension("tmp");
  if (auto written = util::write_file_atomic(target, temp, *sealed, 0600); !written) return io_error(written.error());
  return {};
}

// Removes the temporary files of copies whose writing was cut ("dumvel-<stamp>.tmp"); the
// folder's other files are the user's.
void remove_leftovers(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!stamp_of(it->path().filename().string(), kTempSuffix)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::regular) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) fs::remove(path, ec);
}

// Deletes the copies beyond the newest 14, oldest last in the list order; the first failure stops.
std::expected<void, DbError> prune(const fs::path& dir) {
  auto copies = list(dir);
  if (!copies) return std::unexpected(copies.error());
  for (std::size_t i = kKeep; i < copies->size(); ++i) {
    std::error_code ec;
    fs::remove((*copies)[i].path, ec);
    if (ec) return io_error(ec);
  }
  return {};
}

}  // namespace

std::expected<AutoBackupStatus, DbError> run(Database& db, const fs::path& dir, LocalTime now) {
  // An empty or relative folder would land in whatever the working directory happens to be.
  if (dir.empty()) return std::unexpected(DbError::message(kNoFolder));
  if (!dir.is_absolute()) return std::unexpected(DbError::message(kRelativeFolder));
  remove_leftovers(dir);
  auto before = list(dir);
  if (!before) return std::unexpected(before.error());
  AutoBackupStatus status;
  status.dir = dir.string();
  if (!before->empty()) status.previous = before->front().made;

  std::optional<std::string> made_path;
  if (!status.previous || !status.previous->starts_with(day_text(now))) {
    if (auto ec = framework::make_private_dirs(dir)) return io_error(ec);
    fs::path target = dir / file_name(now);
    if (auto written = write_copy(db, target); !written) return std::unexpected(written.error());
    made_path = target.string();
  }

  if (auto pruned = prune(dir); !pruned) return std::unexpected(pruned.error());
  auto copies = list(dir);
  if (!copies) return std::unexpected(copies.error());
  status.copies = std::move(*copies);
  if (made_path) {
    auto it = std::find_if(status.copies.begin(), status.copies.end(),
                           [&](const AutoBackup& c) { return c.path == *made_path; });
    if (it != status.copies.end()) status.made = *it;
  }
  return status;
}

std::expected<void, DbError> restore(Database& db, const fs::path& path) {
  if (!parse_name(path.filename().string())) return std::unexpected(DbError::message(kNotACopy));
  auto sealed = backup::read_whole_file(path);
  if (!sealed) return io_error(sealed.error());
  // Only a copy that does not open under this key was made elsewhere (or is damaged); later
  // failures (sealing the restored database, writing its file) keep their own error.
  auto image = db.crypto().decrypt(*sealed);
  if (!image) return std::unexpected(DbError::message(kOtherComputer));
  return backup::restore_image(db, *image);
}

LocalTime local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  // A leap second (tm_sec 60) is folded into the minute's last second.
  return local_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{std::min(tm.tm_sec, 59)};
}

}  // namespace dumvel::db::auto_backup
