/*
 * Opens folders, registered files and web links in the platform's opener, and finds free names in
 * the application's own file storage. Input is narrowed before use: open_file asks the database
 * about anything that is not a directory, and app_file_path reduces both the kind and the name to
 * single path components. The two export functions fit together: export_scratch_path hands back
 * the target itself, which is the one case finish_export accepts.
 */
#include "handlers/system.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "framework/paths.hpp"
#include "platform/opener.hpp"
#include "repository/documents.hpp"
#include "repository/recordings.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace dumvel::handlers::system {

namespace fs = std::filesystem;

namespace {

// Whether a document or a recording carries exactly this path. Asked under one read lock;
// the recordings query runs only when no document matched.
std::expected<bool, db::DbError> is_registered_file(db::Connection& conn, const std::string& path) {
  // The early return carries a failed query as well as a match; only a plain false goes on to the
  // recordings.
  auto document = repository::documents::is_registered_path(conn, path);
  if (!document || *document) return document;
  return repository::recordings::is_registered_path(conn, path);
}

// A name taken from outside, made valid UTF-8 (ill-formed bytes become U+FFFD).
std::string lossy(std::string_view text) { return util::unicode::encode(util::unicode::decode(text)); }

}  // namespace

void to_json(framework::Json& j, const PickedFile& f) {
  j = framework::Json::object();
  j["path"] = f.path;
  j["name"] = f.name;
  // An unknown size leaves the key out instead of writing null.
  if (f.size) j["size"] = *f.size;
}

// Dropping dots and slashes keeps the result a single directory step: "../Audio 1" gives "Audio1",
// and "../" gives "other".
std::string safe_kind(std::string_view kind) {
  std::string out;
  for (char c : kind) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) out += c;
  }
  return out.empty() ? "other" : out;
}

std::optional<std::string> last_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  // Only the last kept part decides: "a/b/./" gives "b", while "a/.." gives none although "a" was
  // kept.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return lossy(parts.back());
}

std::expected<void, std::string> open_file(framework::App&, db::Database& db, const std::string& path) {
  if (util::unicode::trim(path).empty()) return std::unexpected(std::string(kOpenRefused));
  std::error_code ec;
  // With ec passed, a path that cannot be examined counts as no directory and falls to the
  // registration check; fs::absolute sets ec afresh later.
  if (!fs::is_directory(path, ec)) {
    auto registered = db.read([&](db::Connection& conn) { return is_registered_file(conn, path); });
    if (!registered) return std::unexpected(registered.error().display());
    if (!*registered) return std::unexpected(std::string(kOpenRefused));
  }
  // The lock is released by now: a slow file association never holds up the database.
  auto absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  return platform::current_opener()->open_path(absolute);
}

std::expected<void, std::string> open_url(framework::App&, const std::string& url) {
  // The match is case-sensitive, and other schemes such as file: never reach the opener.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::unexpected(std::string(kUrlRefused));
  return platform::current_opener()->open_url(url);
}

std::expected<std::string, std::string> app_file_path(framework::App& app, const std::string& kind,
                                                      const std::string& name) {
  auto data = app.paths().app_data_dir();
  if (!data) return std::unexpected(data.error());
  const fs::path dir = *data / kFilesDirName / safe_kind(kind);
  if (auto ec = framework::make_private_dirs(dir)) return std::unexpected(ec.message());

  const std::string base = last_component(name).value_or(kDefaultBaseName);
  std::string stem = base;
  std::string ext;
  // The number goes before the last extension: "act.pdf" becomes "act (1).pdf". A leading dot
  // starts no extension, so ".env" becomes ".env (1)".
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  fs::path candidate = dir / base;
  // The bare name is tried first. Nothing is created here, so the name stays free until the caller
  // writes to it.
  for (std::uint64_t n = 1;; ++n) {
    // A dangling link counts as taken, so the later write cannot run through it; a query
    // that fails is no sign that the name is free.
    auto there = util::taken(candidate);
    if (!there) return std::unexpected(there.error().message());
    if (!*there) return candidate.string();
    candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  }
}

// The picked file stays where it is. A path without a last component, such as "/", serves as its
// own name.
PickedFile keep_picked_file(framework::App&, const std::string& path, const std::string&) {
  return PickedFile{path, last_component(path).value_or(path), std::nullopt};
}

std::string export_scratch_path(framework::App&, const std::string& target, const std::string&) { return target; }

std::expected<void, std::string> finish_export(framework::App&, const std::string& local, const std::string& target) {
  if (local == target) return {};
  return std::unexpected(std::string(kScratchOnPhoneOnly));
}

}  // namespace dumvel::handlers::system
