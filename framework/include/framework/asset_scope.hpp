// The asset protocol's scope: the local files the web view may load through "asset:"
// (recordings for the audio player). A file is served only once it was added, for the rest
// of the run; everything else answers 403. Where a symbolic link leads is fixed when the
// file is added: a link changed afterwards to lead elsewhere is refused as well. Responses
// honour byte ranges, so a player can seek without the whole file in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace framework {

// "asset" and "asset://localhost/<percent-encoded absolute path>".
inline constexpr const char* kFileScheme = "asset";
inline constexpr const char* kFileOrigin = "asset://localhost";

class AssetScope {
 public:
  // Adds one file for the rest of the run (again is harmless, and takes where its links
  // lead now). Only absolute paths.
  std::expected<void, std::string> allow_file(const std::filesystem::path& path);
  bool allowed(const std::filesystem::path& path) const;
  // The file an allowed path stood for when it was added, links resolved; nullopt when
  // the path is not allowed.
  std::optional<std::filesystem::path> target(const std::filesystem::path& path) const;
  // The allowed files, in byte order.
  std::set<std::string> files() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> files_;  // as added -> links resolved
};

struct FileResponse {
  int status = 200;
  std::string reason;
  std::string mime;
  std::map<std::string, std::string> headers;  // besides Content-Type
  std::string body;
};

// The largest part one answer carries; an open range ("bytes=N-") gets at most this much.
inline constexpr std::uint64_t kLargestPart = 4u << 20;

// A part of a file, both ends included.
struct ByteSpan {
  std::uint64_t first = 0, last = 0;
};

// The part one Range header ("bytes=a-b", "bytes=a-", "bytes=-n") asks of a file of `size`
// bytes: the whole file for none (for an empty file the span {0, 0}, which the answer
// sends as no bytes), or for a header not read (several ranges); nullopt for one that
// cannot be met. Before the largest-part bound.
std::optional<ByteSpan> byte_span(const std::optional<std::string>& range, std::uint64_t size);

// The answer for `uri` with the request's Range header (absent: the whole file, up to
// kLargestPart as a 206 when it is larger). 400 for another scheme or host or a malformed
// address, 403 for a file outside the scope (or whose links now lead elsewhere), 404 for
// one that cannot be opened, 416 for a range past the end (an empty file asked for without
// a range is a 200 with no body).
FileResponse file_response(const AssetScope& scope, const std::string& uri, const std::optional<std::string>& range);

// The address of a local file ("asset://localhost/" and the percent-encoded path).
std::string file_address(const std::filesystem::path& path);

}  // namespace framework
