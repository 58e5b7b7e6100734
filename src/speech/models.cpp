/*
 * Brings the speech model files into a folder and keeps track of which of them match their
 * digests. download picks the files of wrong length with missing, then tries each file's URLs in
 * turn: bytes are hashed while they go to a ".part" file, and that file is renamed into place once
 * size and digest agree. The record beside the files links the operations: a download adds digests
 * and stamps, verify uses them to avoid hashing again, and forget drops them. Each of the three
 * reads the whole record and later writes it back whole, so they must run one at a time per
 * folder.
 */
#include "speech/models.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "framework/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/curl.hpp"
#include "util/quit.hpp"

#ifndef DUMVEL_SPEECH_MIRROR
#define DUMVEL_SPEECH_MIRROR ""
#endif

namespace dumvel {
std::string_view embedded_models_json();
}

namespace dumvel::speech::models {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kChunk = 262144;
// Bytes that must arrive after the last report before on_body calls progress again. With pieces of
// 262144 bytes that is every fourth piece.
constexpr std::uint64_t kReportEvery = 1048576;

// ---- SHA-256 ----------------------------------------------------------------------

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An incremental SHA-256: update may be called for piece after piece, so a download is hashed as
// it arrives and never read back from disk.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Finalising ends the context, so call this once and add no data afterwards. The 32 digest bytes
  // give 64 digits; "02x" keeps the leading zero, so a byte of 10 becomes "0a".
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// ---- the record of learned digests and verified files -----------------------------

struct Stamp {
  // Size and modification time stand in for the content: when both equal the recorded pair, verify
  // takes the earlier hash as still valid.
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// Gives no stamp for a path that cannot be examined or is not a regular file; a symbolic link is
// followed to its target. The time is joined into nanoseconds, so 5 s and 7 ns become 5000000007.
std::optional<Stamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Entry {
  std::string sha256;          // learned at download; blank when the catalog has one
  std::optional<Stamp> stamp;  // the file as it was when it last matched its digest
};
using Record = std::map<std::string, Entry>;

// Never fails: an absent or unreadable record counts as empty, and an entry that is not an object
// is skipped. The price is that files are hashed again and digests learned earlier are no longer
// known.
Record read_record(const fs::path& dir) {
  Record record;
  std::ifstream in(dir / kRecordName);
  if (!in) return record;
  // The false turns exceptions off; broken text then gives a discarded value, which the is_object
  // test rejects.
  const json doc = json::parse(in, nullptr, false);
  if (!doc.is_object()) return record;
  for (const auto& [name, v] : doc.items()) {
    if (!v.is_object()) continue;
    Entry e;
    if (v.contains("sha256") && v["sha256"].is_string()) e.sha256 = v["sha256"].get<std::string>();
    // A stamp needs both numbers. With one absent or of the wrong type it stays unset, and verify
    // hashes the file.
    if (v.contains("size") && v["size"].is_number_unsigned() && v.contains("mtimeNs") &&
        v["mtimeNs"].is_number_integer())
      e.stamp = Stamp{v["size"].get<std::uint64_t>(), v["mtimeNs"].get<std::int64_t>()};
    record[name] = e;
  }
  return record;
}

// Replaces the whole record, so the caller must pass every entry that is to survive, not just the
// changed ones.
std::expected<void, std::string> write_record(const fs::path& dir, const Record& record) {
  json doc = json::object();
  for (const auto& [name, e] : record) {
    json v = {{"sha256", e.sha256}};
    if (e.stamp) {
      v["size"] = e.stamp->size;
      v["mtimeNs"] = e.stamp->mtime_ns;
    }
    doc[name] = v;
  }
  if (auto w = util::write_file_atomic(dir / kRecordName, doc.dump(), 0600); !w) return std::unexpected(w.error().message());
  return {};
}

// Blank means that neither the catalog nor the record knows a digest; verify then accepts the
// content it finds and learns its digest.
std::string expected_digest(const ModelFile& file, const Record& record) {
  if (!file.sha256.empty()) return file.sha256;
  const auto it = record.find(file.name);
  return it == record.end() ? std::string() : it->second.sha256;
}

// ---- the catalog --------------------------------------------------------------------

Catalog parse_catalog(std::string_view text) {
  Catalog c;
  // Bad text, an absent key and a value of the wrong type all throw json::exception, so one
  // handler covers them. The text is built into the program, which leaves a caller nothing to
  // repair at run time.
  try {
    const json doc = json::parse(text);
    c.pack = doc.at("pack").get<std::string>();
    for (const auto& f : doc.at("files")) {
      c.files.push_back({f.at("name").get<std::string>(), f.at("size").get<std::uint64_t>(),
                         f.at("sha256").get<std::string>(), f.at("upstream").get<std::string>(),
                         f.at("license").get<std::string>()});
    }
  } catch (const json::exception&) {
    std::fprintf(stderr, "models.json is valid\n");
    std::abort();
  }
  return c;
}

// ---- HTTP -------------------------------------------------------------------------

// https anywhere; plain http only to this machine (the tests' servers).
bool allowed_url(const std::string& url) {
  // Curl's own parser splits the URL, so this check sees the same host as the transfer will. Text
  // it cannot parse is refused.
  util::curl::Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // A part that could not be read leaves its pointer null and becomes blank text, which matches no
  // rule below. The copies are taken before curl_free releases the originals.
  const std::string s = scheme ? scheme : "";
  const std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return true;
  return s == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]");
}

// One attempt at one URL: the state the callbacks share.
struct Attempt {
  // The pointers are borrowed: the file entry, the progress function and the cancel flag must
  // outlive the attempt.
  const ModelFile* file = nullptr;
  fs::path part;
  std::FILE* out = nullptr;
  Sha256 digest;
  std::uint64_t received = 0;
  // The value of `received` at the last progress call.
  std::uint64_t reported = 0;
  // Bytes of the files finished before this one. Adding `received` gives the position within
  // `total`, which spans the whole download.
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  const Progress* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  CURL* curl = nullptr;
  bool over = false;         // the body passed the file's size: verification decides
  std::optional<long> http;  // a status outside 2xx
  std::optional<std::string> disk;
  bool canceled = false;

  ~Attempt() { close(); }
  // May be called repeatedly: the pointer is cleared, so the destructor does not close the file a
  // second time.
  void close() {
    if (out) std::fclose(out);
    out = nullptr;
  }
  // Mode "wb" empties a leftover part, so an attempt starts from the first byte and its digest
  // covers the whole file.
  bool open_part() {
    out = std::fopen(part.c_str(), "wb");
    if (!out) disk = std::error_code(errno, std::system_category()).message();
    return out != nullptr;
  }
};

// Curl treats any return other than the number of bytes offered as a write error and ends the
// transfer. Each early return therefore sets a field first, from which transfer learns the real
// reason.
size_t on_body(char* data, size_t one, size_t n, void* user) {
  auto& a = *static_cast<Attempt*>(user);
  const size_t bytes = one * n;
  if (a.cancel->load()) {
    a.canceled = true;
    return 0;
  }
  // The first piece of the body is where the status gets checked, before any file is opened. The
  // text of an error page so never reaches the disk.
  if (!a.out) {
    long code = 0;
    curl_easy_getinfo(a.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      a.http = code;
      return 0;
    }
    if (!a.open_part()) return 0;
  }
  a.received += bytes;
  // Stops a body that is longer than the catalog says without writing the excess. For a size of
  // 100, a piece that brings the count to 120 ends the transfer.
  if (a.received > a.file->size) {
    a.over = true;
    return 0;
  }
  a.digest.update(data, bytes);
  if (std::fwrite(data, 1, bytes, a.out) != bytes) {
    a.disk = std::error_code(errno, std::system_category()).message();
    return 0;
  }
  if (a.received - a.reported >= kReportEvery) {
    a.reported = a.received;
    (*a.progress)(a.completed + a.received, a.total);
  }
  return bytes;
}

// Curl calls this during the transfer even while no data arrives, so a stalled connection can
// still be cancelled. A non-zero answer aborts; a quit request of the program counts as a
// cancellation too.
int on_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& a = *static_cast<Attempt*>(user);
  if (a.cancel->load() || util::quit::requested()) a.canceled = true;
  return a.canceled ? 1 : 0;
}

// Done: the file is in place. NextUrl: this address failed, with the reason in `last`, and another
// may work. Stop: `error` is set and no other address would help.
enum class Step { Done, NextUrl, Stop };

// Serves all files of one download with a single curl handle. The handle writes into errbuf, so
// the two must live together.
struct Fetcher {
  util::curl::Easy curl;
  const Limits* limits;
  std::string last;  // the latest failure text of the current file
  std::optional<DownloadError> error;
  char errbuf[CURL_ERROR_SIZE] = {};

  // One attempt; whatever ends it short of the file in place takes its ".part" along.
  Step fetch(const std::string& url, const ModelFile& file, const fs::path& dir, Record& record, Attempt& a);

 private:
  Step transfer(const std::string& url, const ModelFile& file, const fs::path& dir, Record& record, Attempt& a);
};

Step Fetcher::fetch(const std::string& url, const ModelFile& file, const fs::path& dir, Record& record, Attempt& a) {
  const Step step = transfer(url, file, dir, record, a);
  if (step != Step::Done) {
    // The file is closed before its name is removed. The part may never have been created, so the
    // result of the removal is ignored.
    a.close();
    std::error_code ec;
    fs::remove(a.part, ec);
  }
  return step;
}

Step Fetcher::transfer(const std::string& url, const ModelFile& file, const fs::path& dir, Record& record,
                       Attempt& a) {
  if (!allowed_url(url)) {
    last = "адрес не поддерживается: " + url;
    return Step::NextUrl;
  }
  CURL* h = curl.get();
  // Drops the options of the previous attempt, among them the pointer to its finished Attempt,
  // while curl keeps its open connections for reuse.
  curl_easy_reset(h);
  errbuf[0] = '\0';
  a.curl = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A redirect may lead to https alone, even when the first address was plain http on this
  // machine.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits->connect.count()));
  // Bounds the transfer as a whole, while the low-speed pair below drops one that has merely
  // stalled.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits->whole.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits->low_speed);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits->stall.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);
  const CURLcode rc = curl_easy_perform(h);
  std::error_code ec;

  // The flags are examined before rc, because a callback that stops the transfer also makes rc an
  // error and its text would hide the cause.
  if (a.canceled) {
    error = DownloadError{DownloadError::Kind::Canceled, "", ""};
    return Step::Stop;
  }
  if (a.disk) {
    error = DownloadError{DownloadError::Kind::Disk, "", *a.disk};
    return Step::Stop;
  }
  if (a.http) {
    last = fmt::format("HTTP {}", *a.http);
    return Step::NextUrl;
  }
  // A body that ran over is let through here, so that it ends below as a checksum mismatch and not
  // as a curl write error.
  if (rc != CURLE_OK && !a.over) {
    last = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Step::NextUrl;
  }
  if (!a.out) {  // an empty body: the status decides, then verification
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      last = fmt::format("HTTP {}", code);
      return Step::NextUrl;
    }
    if (!a.open_part()) {
      error = DownloadError{DownloadError::Kind::Disk, "", *a.disk};
      return Step::Stop;
    }
  }
  // The content must be on disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (std::fflush(a.out) != 0 || ::fsync(fileno(a.out)) != 0) {
    error = DownloadError{DownloadError::Kind::Disk, "", std::error_code(errno, std::system_category()).message()};
    return Step::Stop;
  }
  a.close();
  const std::string got = a.digest.hex();
  const std::string want = file.sha256;
  // The size counts even when a digest is known, and is the sole test when none is. A body of 90
  // bytes for a size of 100 fails here although curl reported success.
  if (a.over || a.received != file.size || (!want.empty() && got != want)) {
    last = kChecksumText;
    return Step::NextUrl;
  }
  fs::permissions(a.part, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  // Both names are in one folder, so the rename replaces an old file of the wrong length in a
  // single step and readers never see a half-written one.
  fs::rename(a.part, dir / file.name, ec);
  if (ec) {
    error = DownloadError{DownloadError::Kind::Disk, "", ec.message()};
    return Step::Stop;
  }
  (void)util::sync_directory(dir);
  // Learned digest (blank catalog entry) and the stamp that spares the next verification.
  record[file.name] = Entry{want.empty() ? got : std::string(), stamp_of(dir / file.name)};
  if (auto w = write_record(dir, record); !w) {
    error = DownloadError{DownloadError::Kind::Disk, "", w.error()};
    return Step::Stop;
  }
  return Step::Done;
}

// Lets a mirror base with or without trailing slashes join to the same address.
std::string trim_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// Parsed on the first call, once even if several threads arrive together; the reference stays
// valid until the program ends.
const Catalog& catalog() {
  static const Catalog c = parse_catalog(embedded_models_json());
  return c;
}

fs::path pack_dir(const fs::path& base) { return base / "models" / catalog().pack; }

// Compares lengths and reads no content, so it is cheap but does not notice damage that keeps the
// length. Running verify first deletes such files, and they then show up here.
std::vector<ModelFile> missing(const std::vector<ModelFile>& files, const fs::path& dir) {
  std::vector<ModelFile> out;
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(dir / f.name, ec);
    if (ec || size != f.size) out.push_back(f);
  }
  return out;
}

std::expected<void, std::error_code> remove(const fs::path& pack) {
  std::error_code ec;
  fs::remove_all(pack, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

std::expected<std::string, std::string> sha256_file(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()).message());
  Sha256 digest;
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) digest.update(buffer.data(), n);
    // A short read means either the end or an error, and ferror tells them apart. A file of
    // exactly 1 MiB takes a second read of 0 bytes to finish.
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return std::unexpected(std::string("read error: ") + file.string());
      break;
    }
  }
  return digest.hex();
}

std::expected<std::vector<std::string>, std::string> verify(const std::vector<ModelFile>& files, const fs::path& dir) {
  Record record = read_record(dir);
  bool changed = false;
  std::vector<std::string> removed;
  for (const auto& f : files) {
    const fs::path path = dir / f.name;
    const auto stamp = stamp_of(path);
    if (!stamp || stamp->size != f.size) continue;  // missing: `missing` reports it
    // Creates a blank entry for a file not seen before. References into a std::map stay valid, so
    // `entry` can be changed further down.
    Entry& entry = record[f.name];
    const std::string want = expected_digest(f, record);
    if (entry.stamp == stamp && !want.empty()) continue;
    const auto got = sha256_file(path);
    // Leaves before the record is written, so files hashed earlier in this call are hashed again
    // next time.
    if (!got) return std::unexpected(got.error());
    if (want.empty() || *got == want) {
      // A file nobody vouched for is taken as it is, the way a download takes it.
      if (want.empty()) entry.sha256 = *got;
      entry.stamp = stamp;
    } else {
      std::error_code ec;
      fs::remove(path, ec);
      // Without the stamp, a file that turns up under this name later is hashed even if its size
      // and time are the same.
      entry.stamp.reset();
      removed.push_back(f.name);
    }
    changed = true;
  }
  // When all stamps still match, the call writes nothing.
  if (changed) {
    if (auto w = write_record(dir, record); !w) return std::unexpected(w.error());
  }
  return removed;
}

std::expected<void, std::string> forget(const std::vector<ModelFile>& files, const fs::path& dir) {
  Record record = read_record(dir);
  for (const auto& f : files) {
    if (!f.sha256.empty()) continue;
    // The change is in memory until the last line. If a file cannot be deleted, the record on disk
    // keeps its old entries.
    record.erase(f.name);
    std::error_code ec;
    fs::remove(dir / f.name, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return write_record(dir, record);
}

std::string DownloadError::display() const {
  switch (kind) {
    case Kind::Canceled:
      return "загрузка остановлена";
    case Kind::Fetch:
      return fmt::format("не удалось скачать {}: {}", name, msg);
    case Kind::Disk:
      return fmt::format("не хватает места на диске или нет доступа к папке: {}", msg);
  }
  return msg;
}

std::optional<std::string> mirror_base() {
  const std::string base = DUMVEL_SPEECH_MIRROR;
  if (base.empty()) return std::nullopt;
  return base;
}

std::expected<void, DownloadError> download(const std::vector<ModelFile>& files, const fs::path& dir,
                                            const std::optional<std::string>& mirror, const Progress& progress,
                                            const std::atomic<bool>& cancel, const Limits& limits) {
  if (auto ec = framework::make_private_dirs(dir))
    return std::unexpected(DownloadError{DownloadError::Kind::Disk, "", ec.message()});
  const auto todo = missing(files, dir);
  std::uint64_t total = 0;
  for (const auto& f : todo) total += f.size;

  static std::once_flag once;
  // curl_global_init must not run twice at once, so concurrent first downloads wait here for one
  // call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetcher fetcher{util::curl::Easy(curl_easy_init()), &limits, {}, {}};
  if (!fetcher.curl)
    return std::unexpected(DownloadError{DownloadError::Kind::Fetch, "", curl_easy_strerror(CURLE_FAILED_INIT)});

  progress(0, total);
  // The mirror lays the built-in pack under its name; any other list is the tests' pack.
  bool builtin = true;
  // One name outside the catalog is enough to switch the whole list to the other folder of the
  // mirror.
  for (const auto& f : files) {
    bool known = false;
    for (const auto& c : catalog().files) known = known || c.name == f.name;
    builtin = builtin && known;
  }
  const std::string segment = builtin ? catalog().pack : "test";

  Record record = read_record(dir);
  std::uint64_t completed = 0;
  for (const auto& f : todo) {
    std::vector<std::string> urls;
    // The mirror is tried first and the upstream address is the fallback.
    if (mirror) urls.push_back(trim_slashes(*mirror) + "/" + segment + "/" + f.name);
    urls.push_back(f.upstream);
    fetcher.last.clear();
    bool done = false;
    for (const auto& url : urls) {
      if (cancel.load()) return std::unexpected(DownloadError{DownloadError::Kind::Canceled, "", ""});
      // A new Attempt per address: the byte count and digest of a failed mirror must not carry
      // over. Reported progress then falls back to `completed`.
      Attempt a;
      a.file = &f;
      a.part = dir / (f.name + ".part");
      a.completed = completed;
      a.total = total;
      a.progress = &progress;
      a.cancel = &cancel;
      const Step step = fetcher.fetch(url, f, dir, record, a);
      if (step == Step::Stop) return std::unexpected(*fetcher.error);
      if (step == Step::Done) {
        done = true;
        break;
      }
    }
    // The text comes from the last address tried. Files finished before this one stay in place
    // with their entries, so a repeated call fetches just the rest.
    if (!done) return std::unexpected(DownloadError{DownloadError::Kind::Fetch, f.name, fetcher.last});
    // With files of 100 and 50 bytes to fetch, the reports at this point are 100 of 150, then 150
    // of 150.
    completed += f.size;
    progress(completed, total);
  }
  return {};
}

}  // namespace dumvel::speech::models
