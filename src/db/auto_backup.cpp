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
constexpr const char* kTooLarge = "файл слишком велик для автоматической копии Dumvel: копия не бывает больше 2 ГБ";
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
    return std::unexpected(DbError::io(ec));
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

// How far back a copy's name may move when another run has taken this second's.
constexpr int kNameTries = 60;

// "dumvel-<stamp>.XXXXXX.tmp": a temporary file of this run's own, never another's.
std::string temp_pattern(LocalTime now) {
  std::string name = file_name(now);
  name.resize(name.size() - kSuffix.size());
  return name + ".XXXXXX" + std::string(kTempSuffix);
}

// The time in the name of a copy's temporary file: "dumvel-<stamp>.XXXXXX.tmp", or the
// "dumvel-<stamp>.tmp" of older versions.
std::optional<LocalTime> temp_stamp(std::string_view name) {
  if (auto stamp = stamp_of(name, kTempSuffix)) return stamp;
  constexpr std::size_t kUnique = 7;  // ".XXXXXX"
  if (!name.ends_with(kTempSuffix) || name.size() < kTempSuffix.size() + kUnique) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kTempSuffix.size());
  if (rest[rest.size() - kUnique] != '.') return std::nullopt;
  return stamp_of(rest.substr(0, rest.size() - kUnique), "");
}

// Writes the sealed raw image as a new copy named after `now` or, when another run (another
// program on a shared folder) has that name already, after the first free second before it:
// a copy never replaces a file it did not write. Only the snapshot holds the database lock.
std::expected<fs::path, DbError> write_copy(Database& db, const fs::path& dir, LocalTime now) {
  auto raw = db.snapshot_raw();
  if (!raw) return std::unexpected(raw.error());
  auto sealed = db.crypto().encrypt(*raw);
  if (!sealed) return std::unexpected(sealed.error());
  auto file = util::AtomicFile::create_unique(dir / temp_pattern(now), static_cast<int>(kTempSuffix.size()), 0600);
  if (!file) return std::unexpected(DbError::io(file.error()));
  if (auto written = file->write(*sealed); !written) return std::unexpected(DbError::io(written.error()));
  std::vector<fs::path> names;
  for (int back = 0; back < kNameTries; ++back) names.push_back(dir / file_name(now - seconds{back}));
  auto placed = file->commit_new(names);
  if (!placed) return std::unexpected(DbError::io(placed.error()));
  return names[*placed];
}

// Removes the temporary files of copies whose writing was cut; the folder's other files are
// the user's, and a temporary file another run is still writing is that run's.
void remove_leftovers(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (temp_stamp(it->path().filename().string())) leftovers.push_back(it->path());
  }
  for (const auto& path : leftovers) (void)util::remove_if_abandoned(path);
}

// The listing's record of the copy at `path`, for when the folder cannot be listed.
AutoBackup copy_at(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  const std::string name = path.filename().string();
  return {name, path.string(), ec ? 0 : size, made_text(*parse_name(name))};
}

// Whether a copy's name is dated after `now`: a clock set ahead, here or on another computer
// writing to the same folder. Such names neither stand for today's copy nor count among the
// kept ones, or they would push every real copy out; they are left alone.
bool after(const AutoBackup& copy, LocalTime now) { return copy.made > made_text(now); }

// Deletes the copies beyond the newest 14 of those not dated after `now`, in the list order;
// the copy this run made is never one of them. The first failure stops.
std::expected<void, DbError> prune(const fs::path& dir, LocalTime now, const std::optional<fs::path>& made) {
  auto copies = list(dir);
  if (!copies) return std::unexpected(copies.error());
  std::size_t kept = made ? 1 : 0;
  for (const auto& copy : *copies) {
    if (after(copy, now) || (made && copy.path == made->string())) continue;
    if (kept < kKeep) {
      ++kept;
      continue;
    }
    std::error_code ec;
    fs::remove(copy.path, ec);
    if (ec) return std::unexpected(DbError::io(ec));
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
  auto newest = std::find_if(before->begin(), before->end(), [&](const AutoBackup& c) { return !after(c, now); });
  if (newest != before->end()) status.previous = newest->made;

  std::optional<fs::path> made_path;
  if (!status.previous || !status.previous->starts_with(day_text(now))) {
    if (auto ec = framework::make_private_dirs(dir)) return std::unexpected(DbError::io(ec));
    auto written = write_copy(db, dir, now);
    if (!written) return std::unexpected(written.error());
    made_path = std::move(*written);
  }

  // Once the copy is in place it is made: pruning and listing after it only tidy up and
  // report, and their failure must not deny it.
  auto pruned = prune(dir, now, made_path);
  auto copies = pruned ? list(dir) : std::unexpected(pruned.error());
  if (!copies && !made_path) return std::unexpected(copies.error());
  status.copies = copies ? std::move(*copies) : std::vector<AutoBackup>{copy_at(*made_path)};
  if (made_path) {
    auto it = std::find_if(status.copies.begin(), status.copies.end(),
                           [&](const AutoBackup& c) { return c.path == made_path->string(); });
    if (it != status.copies.end()) {
      status.made = *it;
    } else {
      // The listing skipped the copy (its entry could not be read): it is made all the same.
      status.made = copy_at(*made_path);
      auto at = std::find_if(status.copies.begin(), status.copies.end(),
                             [&](const AutoBackup& c) { return c.made <= status.made->made; });
      status.copies.insert(at, *status.made);
    }
  }
  return status;
}

std::expected<void, DbError> restore(Database& db, const fs::path& path,
                                     const std::function<std::expected<void, DbError>(Connection&)>& settle) {
  if (!parse_name(path.filename().string())) return std::unexpected(DbError::message(kNotACopy));
  auto sealed = backup::read_outside_file(path, {}, crypto::kNonceLen + kLargestImage + crypto::kTagLen);
  if (!sealed) {
    switch (sealed.error().refusal) {
      case backup::Refusal::unreadable: return std::unexpected(DbError::io(sealed.error().system));
      case backup::Refusal::not_regular:
      case backup::Refusal::not_matching: return std::unexpected(DbError::message(kNotACopy));
      case backup::Refusal::too_large: break;
    }
    return std::unexpected(DbError::message(kTooLarge));
  }
  // Only a copy that does not open under this key was made elsewhere (or is damaged); later
  // failures (sealing the restored database, writing its file) keep their own error.
  auto image = db.crypto().decrypt(*sealed);
  if (!image) return std::unexpected(DbError::message(kOtherComputer));
  return backup::restore_image(db, *image, settle, DbError::message(kNotACopy));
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
