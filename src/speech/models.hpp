// The built-in catalog of the seven model files, the rules that tell which of them are
// present, their verification, and the download that fetches the missing ones.
//
// The catalog carries a SHA-256 per file. Where a packager left it blank, a download
// accepts a file of the exact size and keeps the digest it computed in a record beside
// the files ("verified.json", readable by the user alone); every later verification
// checks against that record. A digest in the catalog always wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace dumvel::speech::models {

struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits, or blank (see above)
  std::string upstream;
  std::string license;
};

struct Catalog {
  std::string pack;
  std::vector<ModelFile> files;
};

inline constexpr const char* kRecordName = "verified.json";
inline constexpr const char* kChecksumText = "файл не совпал с ожидаемым (контрольная сумма)";

const Catalog& catalog();

std::filesystem::path pack_dir(const std::filesystem::path& base);

// The entries whose file cannot be examined or has another length, in list order.
std::vector<ModelFile> missing(const std::vector<ModelFile>& files, const std::filesystem::path& dir);

std::expected<void, std::error_code> remove(const std::filesystem::path& pack);

// Hashes every present file of the list against its digest (the catalog's, else the
// recorded one) and deletes each that does not match; answers the names deleted. A file
// verified before at the same size and modification time is not hashed again.
std::expected<std::vector<std::string>, std::string> verify(const std::vector<ModelFile>& files,
                                                            const std::filesystem::path& dir);

// Deletes every present file of the list that has no digest in it, with the digest and
// stamp recorded for it: a pack the engine could not load, so that `missing` reports those
// files and the next download fetches them again. Files the catalog vouches for stay.
std::expected<void, std::string> forget(const std::vector<ModelFile>& files, const std::filesystem::path& dir);

struct DownloadError {
  enum class Kind { Canceled, Fetch, Disk };
  Kind kind = Kind::Fetch;
  std::string name;  // Fetch: the file
  std::string msg;   // Fetch, Disk: the failure text
  std::string display() const;
};

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Limits {
  std::chrono::seconds connect{20};
  std::chrono::seconds whole{10800};
  // A transfer slower than this many bytes per second for `stall` seconds is dropped.
  long low_speed = 1;
  std::chrono::seconds stall{60};
};

// The mirror base of this build (DUMVEL_SPEECH_MIRROR), or none when it is blank.
std::optional<std::string> mirror_base();

std::expected<void, DownloadError> download(const std::vector<ModelFile>& files, const std::filesystem::path& dir,
                                            const std::optional<std::string>& mirror, const Progress& progress,
                                            const std::atomic<bool>& cancel, const Limits& limits = {});

// SHA-256 of a file as 64 lower-case hex digits.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& file);

}  // namespace dumvel::speech::models
