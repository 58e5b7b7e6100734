/*
 * Turns a service address into an endpoint and fills in, scrubs and posts events to it. Events are
 * completed on the capturing thread, while its stack is still there to record, and then either
 * wait in a bounded queue for the sending thread or are posted at once. The mutex covers the queue
 * and the stopping flag; filling in and network traffic happen outside it.
 */
#include "lib/crash_sender.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "framework/runtime.hpp"
#include "lib/context.hpp"
#include "lib/crash_scrub.hpp"
#include "util/curl.hpp"

namespace dumvel::crash {

namespace fs = std::filesystem;
using framework::Json;

namespace {

// curl allocates the part, so it is copied and given back with curl_free. A part the address
// lacks, such as a port, gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Called both from parsing and from the client's constructor, so whichever runs first sets curl
// up, once for the process.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<Dsn> Dsn::parse(std::string_view address) {
  init_curl();
  util::curl::Url url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Dsn dsn;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto user = url_part(url.get(), CURLUPART_USER);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || (*scheme != "https" && *scheme != "http") || !user || user->empty() || !host || host->empty())
    return std::nullopt;
  dsn.scheme = *scheme;
  dsn.public_key = *user;
  dsn.host = *host;
  // Without a default-port flag curl returns a port only if the address names one.
  if (auto port = url_part(url.get(), CURLUPART_PORT)) dsn.host += ":" + *port;
  std::string p = path.value_or("");
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The last path segment is the project and what precedes it the prefix: /a/b/42/ gives project
  // 42 and prefix a/b, and the endpoint path becomes /a/b/api/42/envelope/. With just /42 the
  // prefix is empty and the path is /api/42/envelope/.
  auto slash = p.rfind('/');
  dsn.project = slash == std::string::npos ? p : p.substr(slash + 1);
  dsn.prefix = slash == std::string::npos ? "" : p.substr(0, slash);
  while (!dsn.prefix.empty() && dsn.prefix.front() == '/') dsn.prefix.erase(0, 1);
  if (dsn.project.empty() || dsn.project.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return dsn;
}

std::string Dsn::envelope_url() const {
  return fmt::format("{}://{}/{}api/{}/envelope/", scheme, host, prefix.empty() ? "" : prefix + "/", project);
}

std::string Dsn::auth_header() const {
  return fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=dumvel-crash/{}, sentry_key={}", kVersion,
                     public_key);
}

// --- stack traces ----------------------------------------------------------------------

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. A name that is not
  // mangled, such as main, sets a nonzero status and is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Frames oldest first, as the service expects. Only the module's file name is kept: its
// folder may sit under the user's home.
Json frames_of(void* const* addresses, int count, int skip) {
  Json frames = Json::array();
  // The addresses arrive newest first, so walking down reverses them: count 5 and skip 2 visit
  // indices 4, 3 and 2. A skip of count or more gives an empty array.
  for (int i = count - 1; i >= skip; --i) {
    Json frame = Json::object();
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0) {
      if (info.dli_sname != nullptr) frame["function"] = demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame["package"] = fs::path(info.dli_fname).filename().string();
    }
    frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addresses[i]));
    frames.push_back(std::move(frame));
  }
  return frames;
}

Json current_stack(int skip) {
  void* addresses[kMaxFrames];
  // Index 0 is this function's own frame, so callers count it in their skip. Deeper stacks lose
  // their oldest frames beyond kMaxFrames.
  int count = backtrace(addresses, kMaxFrames);
  return frames_of(addresses, count, skip);
}

// --- the client ------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxQueued = 100;

std::string new_event_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
  // where it got to. The 16 bytes become 32 hex digits, with 10 written as 0a.
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

double unix_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

Json system_contexts() {
  Json os = Json::object();
  Json device = Json::object();
  struct utsname u {};
  if (uname(&u) == 0) {
    os["name"] = u.sysname;
    os["kernel_version"] = u.release;
    device["arch"] = u.machine;
  }
  return Json{{"os", os}, {"device", device}};
}

}  // namespace

Client::Client(Dsn dsn, ClientOptions options) : dsn_(std::move(dsn)), options_(std::move(options)) {
  init_curl();
  // Started in the body, once all the members the loop uses have been constructed.
  sender_ = std::thread([this] {
    framework::set_current_thread_name("crash-send");
    send_loop();
  });
}

Client::~Client() { shutdown(); }

// Changes the event in place. An identifier, level or contexts the caller set are kept; time,
// platform, release, environment and sdk are overwritten. A supplied event_id must be a string, or
// reading it back at the end throws.
std::string Client::prepare(Event& event) const {
  if (!event.is_object()) event = Event::object();
  if (!event.contains("event_id")) event["event_id"] = new_event_id();
  event["timestamp"] = unix_seconds();
  event["platform"] = "native";
  if (!event.contains("level")) event["level"] = "error";
  event["release"] = options_.release;
  event["environment"] = options_.environment;
  event["sdk"] = Json{{"name", "dumvel.crash"}, {"version", kVersion}};
  Json contexts = system_contexts();
  // The event's own contexts win: an os entry given by the caller replaces the whole system one.
  if (event.contains("contexts") && event["contexts"].is_object()) contexts.update(event["contexts"]);
  event["contexts"] = std::move(contexts);
  if (!event.contains("exception")) {
    // The reporting thread's stack for events that carry none (skips prepare and capture).
    Json thread{{"id", static_cast<std::int64_t>(gettid())},
                {"current", true},
                {"stacktrace", Json{{"frames", current_stack(3)}}}};
    event["threads"] = Json{{"values", Json::array({thread})}};
  }
  // Comes after everything has been filled in, so the added fields pass through the scrubbing too.
  event = scrub_event(std::move(event));
  return event["event_id"].get<std::string>();
}

std::string Client::capture(Event event) {
  std::string id = prepare(event);
  {
    std::lock_guard lock(mutex_);
    // When full, the newest event is dropped and the 100 waiting ones stay. The identifier is
    // returned either way, so it is no proof of delivery.
    if (stopping_ || queue_.size() >= kMaxQueued) return id;
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
  return id;
}

std::string Client::capture_now(Event event) {
  // Bypasses the queue, so it works with the queue full or the sending thread stopped, and may
  // overtake events still waiting.
  std::string id = prepare(event);
  deliver(event);
  return id;
}

void Client::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Lets the destructor follow an explicit shutdown without joining twice.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // Queued events are still tried one by one, each with its own timeout: three left for an
  // unreachable service can take 15 seconds at the default 5000 ms. The sending thread itself must
  // not call this, as it would join itself.
  if (sender_.joinable()) sender_.join();
}

void Client::send_loop() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(mutex_);
      // The condition is checked before sleeping, so an event queued earlier is not missed, and
      // again after each wake-up, which may be spurious.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has gone out
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the lock released, so captures do not wait for the network.
    deliver(event);
  }
}

void Client::deliver(const Event& event) const {
  // The replace handler substitutes invalid UTF-8; the default one would throw, and on the sending
  // thread that would end the process.
  const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  const Json header{{"event_id", event.value("event_id", std::string())}};
  // The length is the payload's size in bytes without the newline after it: {"a":1} gives 7.
  const Json item{{"type", "event"}, {"length", payload.size()}};
  const std::string body = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";

  util::curl::Easy curl(curl_easy_init());
  if (!curl) return;
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/x-sentry-envelope");
  raw = curl_slist_append(raw, dsn_.auth_header().c_str());
  // An empty value removes the Expect header, which curl may otherwise add to larger posts and
  // then wait for an interim answer.
  raw = curl_slist_append(raw, "Expect:");
  util::curl::Slist headers(raw);
  const std::string url = dsn_.envelope_url();
  const long timeout_ms = static_cast<long>(options_.timeout.count());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which is needed in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy the body, so the string must live until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Discards the answer, which curl would otherwise print to standard output. Returning less than
  // the full size would abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  // Delivery is best effort: a failure is not reported anywhere.
  curl_easy_perform(c);
}

}  // namespace dumvel::crash
