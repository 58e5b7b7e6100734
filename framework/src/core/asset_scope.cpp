/*
 * Keeps the list of files that pages may load and answers requests for them, whole or in part.
 * allow_file stores each path in normalized form together with the place its links led to at that
 * time. file_address turns a path into an address, and file_response goes the other way: it
 * decodes the address, looks the path up in the scope, checks that it still leads to the stored
 * place, opens it and reads the span that byte_span works out. The scope's map is shared between
 * threads under its mutex, which is released before any file is read.
 */
#include "framework/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "fd.hpp"

namespace framework {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, without touching the disk: "/a/b/../c" becomes "/a/c" even if b is a
// link.
std::string key_of(const fs::path& path) { return path.lexically_normal().string(); }

// The path with every link resolved, or nullopt when it leads nowhere.
std::optional<std::string> resolved(const fs::path& path) {
  // Given a null buffer, realpath allocates the result itself, so it must be released with free.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  std::free(real);
  return out;
}

// The path of the file `fd` has open, as the kernel knows it.
std::optional<std::string> opened_path(const Fd& fd) {
  std::array<char, 4096> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd.fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts a long path silently. A completely filled buffer may be
  // such a cut, so it counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

FileResponse file_refusal(int status, const char* reason) { return FileResponse{status, reason, "text/plain; charset=utf-8", {}, reason}; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist, so "%4" at the end of the text is refused. "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A NUL byte would end the path early in the C calls that take it, so they would see another
  // path than the one looked up.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

const char* mime_of(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::map<std::string, const char*> kTypes = {
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"},   {".m4a", "audio/mp4"},  {".aac", "audio/aac"},
      {".mp4", "video/mp4"},  {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},  {".opus", "audio/ogg"},
      {".flac", "audio/flac"}, {".webm", "audio/webm"}, {".weba", "audio/webm"}, {".png", "image/png"}};
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "12x" stops early, and a value beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}


}  // namespace

// Turns a Range header into first and last byte, both included; nullopt means the range cannot be
// met. For a size of 1000, "bytes=-200" gives 800 to 999, "bytes=500-" gives 500 to 999,
// "bytes=990-2000" is cut to 990 to 999, and "bytes=1000-" gives nullopt. A header in another
// unit, with several ranges or without a dash is ignored and gives the whole file. An empty file
// without a range gives 0 to 0, so callers must check the size before using the span.
std::optional<ByteSpan> byte_span(const std::optional<std::string>& range, std::uint64_t size) {
  using Span = ByteSpan;
  // The whole file, an empty one included: only a range asked for can miss it.
  if (!range) return Span{0, size ? size - 1 : 0};
  const std::string_view h = *range;
  if (!h.starts_with("bytes=") || h.find(',') != std::string_view::npos) return Span{0, size ? size - 1 : 0};
  const std::string_view spec = h.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return Span{0, size ? size - 1 : 0};
  const auto from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    auto n = number(to);
    if (!n || *n == 0 || size == 0) return std::nullopt;
    return Span{size - std::min(*n, size), size - 1};
  }
  auto first = number(from);
  if (!first || *first >= size) return std::nullopt;
  // Cannot wrap below zero: first is less than size, so size is at least 1.
  std::uint64_t last = size - 1;
  if (!to.empty()) {
    auto l = number(to);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return Span{*first, last};
}

std::expected<void, std::string> AssetScope::allow_file(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected("asset scope: not an absolute path: " + path.string());
  const std::string key = key_of(path);
  // A path that does not resolve yet is stored as its own target, so it is served later only if it
  // then resolves to exactly that path. Adding a path again replaces the target.
  fs::path target = resolved(path).value_or(key);
  std::lock_guard lock(mutex_);
  files_[key] = std::move(target);
  return {};
}

bool AssetScope::allowed(const fs::path& path) const { return target(path).has_value(); }

std::optional<fs::path> AssetScope::target(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(key_of(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> AssetScope::files() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [key, target] : files_) out.insert(key);
  return out;
}

std::string file_address(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(kFileOrigin);
  for (unsigned char c : path.string()) {
    // Slashes stay readable as separators; other bytes outside the plain set become two hex
    // digits, so a space (0x20) is written "%20".
    const bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

FileResponse file_response(const AssetScope& scope, const std::string& uri, const std::optional<std::string>& range) {
  const std::string origin = std::string(kFileOrigin) + "/";
  if (!uri.starts_with(origin)) return file_refusal(400, "Bad Request");
  // Starts one character before the end of the origin, to keep the slash that makes the path
  // absolute.
  std::string raw = uri.substr(origin.size() - 1);
  // The query and fragment are cut before decoding, so a "?" in a file name, sent as "%3F",
  // survives.
  raw = raw.substr(0, raw.find_first_of("?#"));
  auto decoded = percent_decoded(raw);
  if (!decoded) return file_refusal(400, "Bad Request");
  const fs::path path(*decoded);
  if (!path.is_absolute()) return file_refusal(403, "Forbidden");
  // Compared as added: "..", "." and doubled slashes cannot reach another file.
  const auto target = scope.target(path);
  if (!target) return file_refusal(403, "Forbidden");
  // The path must still lead where it led when it was added, and the file opened must be
  // that one, whatever a link changed in between.
  const auto real = resolved(path);
  if (!real) return file_refusal(404, "Not Found");
  if (*real != target->string()) return file_refusal(403, "Forbidden");
  // O_NOFOLLOW refuses a link put in place of the last component since it was resolved, and
  // O_NONBLOCK keeps the open from hanging on a pipe. A link swapped in higher up is caught by
  // comparing the opened path below.
  Fd in(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.fd < 0) return file_refusal(404, "Not Found");
  if (opened_path(in) != *real) return file_refusal(403, "Forbidden");
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return file_refusal(404, "Not Found");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  auto span = byte_span(range, size);
  if (!span) {
    FileResponse r = file_refusal(416, "Range Not Satisfiable");
    r.headers["Content-Range"] = "bytes */" + std::to_string(size);
    return r;
  }
  // One answer carries at most kLargestPart bytes. A larger file is therefore sent as 206 even
  // when no range was asked for, and Content-Range tells the reader the full size.
  span->last = std::min(span->last, span->first + kLargestPart - 1);
  const bool partial = size > 0 && (range || span->last + 1 < size);
  FileResponse r{partial ? 206 : 200, partial ? "Partial Content" : "OK", mime_of(path), {}, {}};
  r.headers["Accept-Ranges"] = "bytes";
  if (size > 0) {
    r.body.resize(span->last - span->first + 1);
    std::size_t done = 0;
    // pread may return less than asked, so it repeats from the position reached until the body is
    // full.
    while (done < r.body.size()) {
      const ssize_t n = ::pread(in.fd, r.body.data() + done, r.body.size() - done,
                                static_cast<off_t>(span->first + done));
      if (n <= 0) return file_refusal(404, "Not Found");  // shrunk under us, or unreadable
      done += static_cast<std::size_t>(n);
    }
  }
  if (partial)
    r.headers["Content-Range"] =
        "bytes " + std::to_string(span->first) + "-" + std::to_string(span->last) + "/" + std::to_string(size);
  return r;
}

}  // namespace framework
