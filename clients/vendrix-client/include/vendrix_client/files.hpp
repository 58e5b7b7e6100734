// Files on the service's file store: the records of an upload and of a stored version,
// and the local file work behind the resumable upload and the verified download (the
// transfers themselves are `Client` methods).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "vendrix_client/error.hpp"
#include "vendrix_client/json.hpp"

namespace vendrix_client::files {

template <class T>
using Result = std::expected<T, Error>;

// The caller's description of a file to upload; absent fields are left out of the JSON.
struct FileUpload {
  std::string filename;
  std::string content_type;
  std::optional<std::string> org_id;
  std::optional<std::string> file_id;
  std::optional<std::int64_t> base_version;
  std::optional<std::string> attach_to;
  std::optional<std::string> relation;
  std::optional<std::uint32_t> keep_days;

  json::Value to_json() const;
};

// The service's record of an upload in progress.
struct UploadSession {
  std::string id;
  std::uint64_t part_size = 0;
  std::uint32_t parts = 0;
  std::vector<std::uint32_t> received;
  static json::Read<UploadSession> from_json(const json::Value& v);
};

struct PartInfo {
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // null counts as absent
  static json::Read<PartInfo> from_json(const json::Value& v);
};

// The service's description of one stored version.
struct Manifest {
  std::int64_t version = 0;
  std::uint64_t size = 0;
  std::vector<PartInfo> parts;
  std::optional<std::string> checksum_sha256;  // null counts as absent
  static json::Read<Manifest> from_json(const json::Value& v);
};

// Called with (done, total) bytes on the caller's thread; cannot stop a transfer.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The largest part this client holds in memory; a reply naming more is not the service's.
inline constexpr std::uint64_t kLargestPart = 64ull * 1024 * 1024;
// The smallest part of an upload in several parts (Settings::smallest_part): below it one
// file would cost a request per handful of bytes.
inline constexpr std::uint64_t kSmallestPart = 64ull * 1024;

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now; the result of close(2).
  std::error_code close();

 private:
  int fd_ = -1;
};

// "{operation} {path}: {system description}" as an `io` error.
class Io {
 public:
  Io(std::string_view operation, const std::filesystem::path& path) : operation_(operation), path_(path.string()) {}
  Error operator()(std::error_code failure) const;
  // With errno as the failure.
  Error last() const;
  // With a description of our own.
  Error because(std::string_view description) const;

 private:
  std::string_view operation_;
  std::string path_;
};
inline Io io(std::string_view operation, const std::filesystem::path& path) { return Io(operation, path); }

// The operation texts of `io` errors.
inline constexpr std::string_view kOpen = "Не открыть файл";
inline constexpr std::string_view kRead = "Не прочитать файл";
inline constexpr std::string_view kChanged = "Файл изменился во время загрузки —";
inline constexpr std::string_view kCreate = "Не создать файл";
inline constexpr std::string_view kWrite = "Не записать файл";
inline constexpr std::string_view kSave = "Не сохранить файл";

struct Digest {
  std::uint64_t size = 0;  // the bytes read, not what the file system reports
  std::string sha256;      // hex form
  bool operator==(const Digest&) const = default;
};

// Lower-case hex, two digits a byte.
std::string hex(std::span<const std::uint8_t, 32> digest);
std::string hex(std::span<const std::uint8_t> bytes);
// The hex form of the bytes' SHA-256.
std::string sha256(std::string_view bytes);

// Opens a file for reading only; `io` "Не открыть файл".
Result<File> open_for_reading(const std::filesystem::path& path);

// The whole file streamed through one 1 MiB buffer into SHA-256.
Result<Digest> digest_file(const std::filesystem::path& path);

// Exactly `length` bytes from `offset`; a file that ends first is "Файл изменился во время
// загрузки —".
Result<std::string> read_part(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                              std::uint64_t length);

}  // namespace vendrix_client::files

namespace vendrix_client {
using files::FileUpload;
using files::Manifest;
using files::UploadSession;
}  // namespace vendrix_client
