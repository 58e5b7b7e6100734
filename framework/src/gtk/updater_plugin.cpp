// The updater: a JSON manifest names the newest version and its installer; an installer is
// kept only after its Ed25519 signature verifies with the key built into the program.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "framework/gtk.hpp"
#include "framework/paths.hpp"
#include "updater_internal.hpp"
#include "util/curl.hpp"

// POSIX leaves this declaration to the program; install() hands it to posix_spawn so that the
// installer inherits the environment.
extern char** environ;

namespace framework {

namespace fs = std::filesystem;

namespace updater {

namespace {

// An installer larger than this is not one of ours.
constexpr std::size_t kMaxDownload = std::size_t{1} << 30;

// Lets a unique_ptr own the handle, so fetch() releases it on its error returns too.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The write callback of libcurl, called once per received piece. Returning a count other than the
// one offered makes the transfer fail, so an oversized body is cut off while it arrives. The limit
// itself is allowed: a body of exactly 1073741824 bytes passes, one more byte does not. The
// manifest comes through here too.
size_t append(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  const size_t n = size * count;
  if (body->size() + n > kMaxDownload) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// Decodes padded standard Base64, skipping whitespace, and accepts only the exact byte count
// expected: the verification call reads fixed sizes from these buffers and takes no length for
// them. A 32-byte key is 44 characters of text, a 64-byte signature 88.
std::optional<std::vector<unsigned char>> from_base64(const std::string& text, std::size_t expected) {
  // An empty text would hand libsodium a null buffer; nothing this reads is empty.
  if (text.empty()) return std::nullopt;
  // Decoded bytes never outnumber the characters, so the text's own length is room enough.
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  // The null end pointer makes libsodium refuse text with characters left over after the Base64.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n\r\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != expected)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::array<long, 3>> core_numbers(std::string_view core) {
  std::array<long, 3> n{};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? core.find('.') : core.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto part = core.substr(0, dot);
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), n[i]);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || n[i] < 0) return std::nullopt;
    core.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return n;
}

// Walks both texts one field at a time. For beta.2 and beta.11 the first fields are equal words
// and then 2 < 11 gives -1, where a plain text comparison would put beta.11 first.
int compare_prerelease(std::string_view a, std::string_view b) {
  // Dot-separated identifiers: numbers compare numerically and below words; more fields win.
  for (;;) {
    auto ea = a.find('.'), eb = b.find('.');
    auto ia = a.substr(0, ea), ib = b.substr(0, eb);
    long na = 0, nb = 0;
    bool da = !ia.empty() && std::from_chars(ia.data(), ia.data() + ia.size(), na).ptr == ia.data() + ia.size();
    bool db = !ib.empty() && std::from_chars(ib.data(), ib.data() + ib.size(), nb).ptr == ib.data() + ib.size();
    if (da && db && na != nb) return na < nb ? -1 : 1;
    // Just one of the two is a number here, and it ranks lower: 1 comes before beta.
    if (da != db) return da ? -1 : 1;
    if (!da && ia != ib) return ia < ib ? -1 : 1;
    const bool more_a = ea != std::string_view::npos, more_b = eb != std::string_view::npos;
    // All fields so far are equal, so the text with fields left wins: alpha comes before alpha.1.
    // When both end here they are equal.
    if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

}  // namespace

// For v1.5.0-beta.2+build, the v and then +build are dropped, the first dash splits the rest, and
// the result is 1, 5, 0 with prerelease beta.2. Cutting at the plus first keeps a dash inside
// build metadata from being taken for the start of a prerelease.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));  // build metadata does not order
  auto dash = text.find('-');
  auto numbers = core_numbers(text.substr(0, dash));
  if (!numbers) return std::nullopt;
  Version v{(*numbers)[0], (*numbers)[1], (*numbers)[2], {}};
  if (dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    // A dash with nothing after it, as in 1.5.0-, is refused; an empty prerelease would otherwise
    // read as the final release.
    if (v.prerelease.empty()) return std::nullopt;
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A final release ranks above its own prereleases: 1.5.0 comes after 1.5.0-beta.2.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  return compare_prerelease(a.prerelease, b.prerelease);
}

// Blocks until the transfer ends, so it belongs on the blocking pool. The body is gathered in
// memory and returned only when the whole transfer succeeded.
std::expected<std::string, std::string> fetch(const std::string& url) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("cannot start a download"));
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  dumvel::util::curl::end_at_quit(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have their own protocol list, set to the same two as the first address.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up when less than one byte per second arrives for 60 seconds. There is no limit on the
  // total time, so a slow but steady download of a large installer can finish.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  // Turns an HTTP status of 400 or above into an error; without it the server's error page would
  // be returned as the body.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl.get());
  // libcurl does not fill the buffer for every failure, hence the general text as a fallback.
  if (code != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  return body;
}

// Takes the release for one platform out of the manifest. Version, url and signature are required;
// missing notes or date stay empty.
std::expected<Release, std::string> read_manifest(const std::string& text, const std::string& platform) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));
  const Json& j = *parsed;
  // A member that is absent or not a string reads as empty, so the checks below need to test for
  // emptiness only.
  auto text_of = [&](const Json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Release r;
  r.version = text_of(j, "version");
  r.notes = text_of(j, "notes");
  r.date = text_of(j, "pub_date");
  // check() parses this version again and dereferences the result without a test, relying on this
  // refusal.
  if (!parse_version(r.version)) return std::unexpected("the update manifest has no valid version: " + r.version);
  auto platforms = j.find("platforms");
  // The key must be known to exist before operator[] is used, since that is undefined for a
  // missing key of a const JSON object.
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object())
    return std::unexpected("the update manifest has no installer for " + platform);
  const Json& entry = (*platforms)[platform];
  r.url = text_of(entry, "url");
  r.signature = text_of(entry, "signature");
  if (r.url.empty() || r.signature.empty())
    return std::unexpected("the update manifest's installer for " + platform + " lacks its url or signature");
  return r;
}

std::expected<void, std::string> verify(const std::string& data, const std::string& signature_b64,
                                        const std::string& public_key_b64) {
  // Returns 1 when the library is already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("the crypto library cannot start"));
  auto key = from_base64(public_key_b64, crypto_sign_PUBLICKEYBYTES);
  if (!key) return std::unexpected(std::string("this build has no valid update signing key"));
  auto signature = from_base64(signature_b64, crypto_sign_BYTES);
  if (!signature) return std::unexpected(std::string("the installer's signature is malformed"));
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                  key->data()) != 0)
    return std::unexpected(std::string("the installer's signature does not verify: the download was discarded"));
  return {};
}

// Makes a plain file name from the address. A path ending in /My%20App.run?x=1 loses its query
// first, so that a slash in there cannot count, then everything up to the last slash, then the
// percent sign: My20App.run.
std::string installer_name(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::string safe;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') safe.push_back(c);
  }
  // A name that is empty or starts with a dot gets a prefix, so ".." becomes "installer.." and
  // cannot mean the parent directory.
  if (safe.empty() || safe.front() == '.') safe = "installer" + safe;
  return safe;
}

std::expected<fs::path, std::string> download_verified(const Release& release, const std::string& public_key,
                                                       const fs::path& dir) {
  auto data = fetch(release.url);
  if (!data) return std::unexpected("the installer could not be downloaded: " + data.error());
  // Nothing reaches the disk before the signature holds.
  if (auto ok = verify(*data, release.signature, public_key); !ok) return std::unexpected(ok.error());
  if (auto made = make_private_dirs(dir)) return std::unexpected("cannot create " + dir.string() + ": " + made.message());
  std::error_code ec;
  const fs::path target = dir / installer_name(release.url);
  // Written under a second name in the same directory, so the rename below stays on one file
  // system and the final name never holds a partly written file.
  const fs::path temp = target.string() + ".part";
  {
    // The inner block closes the stream before the file is renamed and later executed.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    if (!out.flush()) {
      fs::remove(temp, ec);
      return std::unexpected("cannot write " + temp.string());
    }
  }
  // install() runs the file directly, which needs the owner's execute bit.
  fs::permissions(temp, fs::perms::owner_all, ec);
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected("cannot keep the installer: " + ec.message());
  }
  return target;
}

}  // namespace updater

namespace {

// Shared by the command handler and its pool jobs, which keep it alive through shared_ptr. The
// mutex guards release and installer; config is set before the handler exists and is read without
// the lock.
struct UpdaterState {
  UpdaterConfig config;
  std::mutex mutex;
  std::optional<updater::Release> release;  // the newer release the last check found
  std::optional<fs::path> installer;        // its verified installer, once downloaded
};

// Fetches the manifest and compares its version with the running one. Resolves with null when
// there is nothing newer and with the release's details otherwise, after storing it for
// download().
void check(App& app, const std::shared_ptr<UpdaterState>& state, const Reply& reply) {
  if (state->config.endpoint.empty()) {
    reply.reject(Json("this build has no update feed"));
    return;
  }
  auto text = updater::fetch(state->config.endpoint);
  if (!text) {
    reply.reject(Json("the update check failed: " + text.error()));
    return;
  }
  auto release = updater::read_manifest(*text, state->config.platform);
  if (!release) {
    reply.reject(Json(release.error()));
    return;
  }
  const std::string current = app.context().version;
  auto running = updater::parse_version(current);
  auto offered = updater::parse_version(release->version);
  // Taken only after the network work, so a slow server does not hold up other commands that need
  // the state.
  std::lock_guard lock(state->mutex);
  // An equal version is no update, and neither is any version when the running one cannot be
  // parsed.
  if (!running || updater::compare(*offered, *running) <= 0) {
    state->release.reset();
    reply.resolve(Json(nullptr));
    return;
  }
  state->release = *release;
  // An installer fetched earlier may belong to another release, so a new find requires a new
  // download.
  state->installer.reset();
  reply.resolve(Json{{"version", release->version}, {"currentVersion", current}, {"date", release->date},
                     {"body", release->notes}});
}

// Works on a copy of the release, so the lock is free during the transfer and is taken again just
// to record the path.
std::expected<void, std::string> download(App& app, const std::shared_ptr<UpdaterState>& state) {
  std::optional<updater::Release> release;
  {
    std::lock_guard lock(state->mutex);
    release = state->release;
  }
  if (!release) return std::unexpected(std::string("no update to download: check for one first"));
  auto cache = app.paths().app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto path = updater::download_verified(*release, state->config.public_key, *cache / "updates");
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(state->mutex);
  state->installer = *path;
  return {};
}

// Starts the recorded installer and, only if that worked, asks the app to exit; on failure the
// program keeps running and the caller gets the reason.
std::expected<void, std::string> install(App& app, const std::shared_ptr<UpdaterState>& state) {
  std::optional<fs::path> installer;
  {
    std::lock_guard lock(state->mutex);
    installer = state->installer;
  }
  if (!installer) return std::unexpected(std::string("no verified installer: download the update first"));
  std::string program = installer->string();
  // posix_spawn wants pointers to non-const char, hence data() of a local string, which stays
  // alive across the call.
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // The error number is the return value; errno is not used to report it.
  if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0)
    return std::unexpected("the installer could not be started: " + std::string(std::strerror(err)));
  // The installer replaces this program; it must not run beside it.
  app.exit(0);
  return {};
}

void answer(const Reply& reply, const std::expected<void, std::string>& done) {
  if (done)
    reply.resolve(Json(nullptr));
  else
    reply.reject(Json(done.error()));
}

}  // namespace

// The handler returns true for a command it has taken on, whose reply may come later from another
// thread, and false for a name it does not know.
Plugin updater_plugin(UpdaterConfig config) {
  auto state = std::make_shared<UpdaterState>();
  state->config = std::move(config);
  Plugin p;
  p.name = "updater";
  p.command = [state](App& app, const std::string& cmd, Invocation& inv) {
    // The jobs outlive this call, so they capture a pointer to the app and copies of the reply and
    // the state, not the references passed in.
    App* a = &app;
    Reply reply = inv.reply;
    if (cmd == "check") {
      app.runtime().spawn_blocking([a, state, reply] { check(*a, state, reply); });
    } else if (cmd == "download") {
      app.runtime().spawn_blocking([a, state, reply] { answer(reply, download(*a, state)); });
    } else if (cmd == "install") {
      answer(reply, install(app, state));
    } else if (cmd == "download_and_install") {
      // The reply is given once: here on the pool when the download fails, otherwise by the posted
      // task after install().
      app.runtime().spawn_blocking([a, state, reply] {
        auto done = download(*a, state);
        if (!done) return answer(reply, done);
        // Starting the installer and ending the loop belong to the loop thread.
        a->post([a, state, reply] { answer(reply, install(*a, state)); });
      });
    } else {
      return false;
    }
    return true;
  };
  return p;
}

}  // namespace framework
