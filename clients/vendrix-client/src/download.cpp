// The verified download: a temporary file beside the destination carries it across
// attempts; what it holds is kept only as far as it checks against the manifest, and the
// destination is touched only by the final rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/atomic_file.hpp"
#include "vendrix_client/client.hpp"

namespace vendrix_client::client {
namespace {

namespace fs = std::filesystem;
using files::File;
using files::Manifest;

constexpr std::string_view kBadPart = "Часть файла пришла повреждённой — повторите";
constexpr std::string_view kBadFile = "Файл скачался повреждённым — скачайте заново";

Error corrupt(std::string_view message) { return Error(std::string(message), "corrupt", 0); }

// The id becomes part of a local file name, so only a plain token is taken.
bool usable_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A manifest whose parts this client would not hold in memory, or whose offsets leave the
// range of a file offset, is not the service's.
bool sane(const Manifest& m) {
  std::uint64_t end = 0;
  for (const auto& part : m.parts) {
    if (part.size > files::kLargestPart || __builtin_add_overflow(end, part.size, &end)) return false;
    if (end > static_cast<std::uint64_t>(INT64_MAX)) return false;
  }
  return true;
}

std::expected<void, Error> write_at(const File& file, const fs::path& path, std::string_view bytes,
                                    std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(files::io(files::kWrite, path).last());
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct Kept {
  std::uint64_t offset = 0;  // where the first part not kept starts
  std::size_t parts = 0;     // how many parts are kept
};

// The parts the temporary file already holds whole and, where the manifest has a hash,
// matching; stops at the first one that does not.
Result<Kept> verified_prefix(const File& file, const fs::path& path, const Manifest& m, std::uint64_t length) {
  Kept kept;
  for (const auto& part : m.parts) {
    const std::uint64_t end = kept.offset + part.size;
    if (end > length) break;
    if (part.sha256) {
      auto bytes = files::read_part(file, path, kept.offset, part.size);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (files::sha256(*bytes) != *part.sha256) break;
    }
    kept.offset = end;
    ++kept.parts;
  }
  return kept;
}

}  // namespace

Result<void> Client::download_file(std::string_view file_id, std::optional<std::int64_t> version,
                                   const fs::path& destination, const files::Progress& progress) const {
  if (!usable_file_id(file_id))
    return std::unexpected(Error::invalid("Недопустимый идентификатор файла: " + std::string(file_id)));
  const std::string base = "/m/blobs/files/" + segment(file_id);
  auto manifest = call<Manifest>(Method::Get, base + "/parts" + (version ? "?version=" + std::to_string(*version) : ""));
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!sane(*manifest)) return std::unexpected(Error::unexpected_reply(200));
  const Manifest& m = *manifest;

  fs::path temp = destination;
  temp += std::string(".").append(file_id).append(".v").append(std::to_string(m.version)).append(".part");
  File file(::open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file.is_open()) return std::unexpected(files::io(files::kCreate, temp).last());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(files::io(files::kRead, temp).last());

  auto kept = verified_prefix(file, temp, m, static_cast<std::uint64_t>(st.st_size));
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::uint64_t offset = kept->offset;
  if (::ftruncate(file.get(), static_cast<off_t>(offset)) != 0)
    return std::unexpected(files::io(files::kWrite, temp).last());
  progress(offset, m.size);

  const std::string content = base + "/content?version=" + std::to_string(m.version) + "&part=";
  for (std::size_t i = kept->parts; i < m.parts.size(); ++i) {
    const auto& part = m.parts[i];
    auto bytes = call_bytes(Method::Get, content + std::to_string(i), std::nullopt, part.size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != part.size || (part.sha256 && files::sha256(*bytes) != *part.sha256))
      return std::unexpected(corrupt(kBadPart));
    if (auto written = write_at(file, temp, *bytes, offset); !written) return std::unexpected(written.error());
    offset += part.size;
    progress(offset, m.size);
  }
  if (::fsync(file.get()) != 0) return std::unexpected(files::io(files::kWrite, temp).last());
  if (auto closed = file.close()) return std::unexpected(files::io(files::kWrite, temp)(closed));

  if (m.checksum_sha256) {
    auto digest = files::digest_file(temp);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (digest->sha256 != *m.checksum_sha256) {
      ::unlink(temp.c_str());
      return std::unexpected(corrupt(kBadFile));
    }
  }
  if (std::rename(temp.c_str(), destination.c_str()) != 0)
    return std::unexpected(files::io(files::kSave, destination).last());
  // Until the directory entry is on the disk the rename may not survive a power cut.
  if (auto synced = dumvel::util::sync_directory(destination.parent_path()); !synced)
    return std::unexpected(files::io(files::kSave, destination)(synced.error()));
  return {};
}

}  // namespace vendrix_client::client
