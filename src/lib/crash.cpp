#include "lib/crash.hpp"

#include "framework/failure.hpp"

#include "util/curl.hpp"
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/runtime.hpp"
#include "framework/signal_stack.hpp"
#include "lib/context.hpp"
#include "util/atomic_file.hpp"
#include "util/regex.hpp"
#include "util/unicode.hpp"

#ifndef DUMVEL_CRASH_REPORT_ADDRESS
#define DUMVEL_CRASH_REPORT_ADDRESS ""
#endif

namespace dumvel::crash {

namespace fs = std::filesystem;
using framework::Json;

std::string builtin_address() { return DUMVEL_CRASH_REPORT_ADDRESS; }

std::string release() { return std::string("dumvel@") + kVersion; }

// --- scrubbing -------------------------------------------------------------------------

namespace {

struct Rule {
  util::Regex regex;
  std::string placeholder;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"((?:[A-Za-z]:[\\/]|\\\\)[^"'\r\n<>|]*|(?:file://)?/(?:home|Users|mnt|media|tmp|var|srv|run|net|root|Volumes)/[^"'\r\n]*)",
         "<путь>"},
        {R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+)", "<e-mail>"},
        {R"(\b\d{2}[A-ZА-Я]{2}\d{4}-\d{2}-\d{4}-\d{6}-\d{2}\b)", "<УИД>"},
        {R"((?:\+7|\b8)[\s(-]*\d{3}[\s)-]*\d{3}[\s-]*\d{2}[\s-]*\d{2}\b)", "<телефон>"},
        {R"((?:№\s*)?[0-9А-Яа-яA-Za-z]{1,4}-\d+(?:/\d{2,4})?(?:\([^)]*\))?)", "<номер дела>"},
        {R"(«[^»]*»|"[^"]*")", "<название>"},
        {R"(\b[А-ЯЁ][а-яё]+(?:-[А-ЯЁ][а-яё]+)?\s+[А-ЯЁ]\.\s?(?:[А-ЯЁ]\.)?)", "<ФИО>"},
        {R"(\b[А-ЯЁ][а-яё]+(?:-[А-ЯЁ][а-яё]+)?(?:\s+[А-ЯЁ][а-яё]+){1,3}\b)", "<ФИО>"},
    };
    std::vector<Rule> out;
    for (const auto& [pattern, placeholder] : table) {
      auto regex = util::Regex::compile(pattern);
      if (!regex) throw std::logic_error(fmt::format("scrub pattern does not compile: {}", regex.error()));
      out.push_back(Rule{std::move(*regex), placeholder});
    }
    return out;
  }();
  return compiled;
}

std::string valid_utf8(std::string_view text) { return util::unicode::encode(util::unicode::decode(text)); }

void scrub_string(Json& value) {
  if (value.is_string()) value = scrub(value.get_ref<const std::string&>());
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string out = valid_utf8(text);
  for (const Rule& rule : rules()) {
    auto replaced = rule.regex.replace_all(out, rule.placeholder);
    // A text the engine gave up on is not sent at all rather than sent unscrubbed.
    if (!replaced) return {};
    out = std::move(*replaced);
  }
  return out;
}

Event scrub_event(Event event) {
  if (!event.is_object()) return event;
  for (const char* key : {"user", "server_name", "request", "breadcrumbs"}) event.erase(key);
  if (event.contains("message")) {
    Json& message = event["message"];
    if (message.is_string()) {
      scrub_string(message);
    } else if (message.is_object()) {
      for (const char* key : {"formatted", "message"})
        if (message.contains(key)) scrub_string(message[key]);
      if (message.contains("params") && message["params"].is_array())
        for (Json& p : message["params"]) scrub_string(p);
    }
  }
  if (event.contains("exception") && event["exception"].contains("values")) {
    for (Json& ex : event["exception"]["values"]) {
      if (!ex.is_object()) continue;
      if (ex.contains("value")) scrub_string(ex["value"]);
      if (ex.contains("stacktrace") && ex["stacktrace"].contains("frames"))
        for (Json& frame : ex["stacktrace"]["frames"])
          if (frame.is_object()) frame.erase("abs_path");
    }
  }
  if (event.contains("extra") && event["extra"].is_object())
    for (auto& [key, value] : event["extra"].items()) scrub_string(value);
  return event;
}

// --- the service address ---------------------------------------------------------------

namespace {

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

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
  if (auto port = url_part(url.get(), CURLUPART_PORT)) dsn.host += ":" + *port;
  std::string p = path.value_or("");
  while (!p.empty() && p.back() == '/') p.pop_back();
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

// --- the client ------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxQueued = 100;
constexpr int kMaxFrames = 64;

std::string new_event_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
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

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Frames oldest first, as the service expects. Only the module's file name is kept: its
// folder may sit under the user's home.
Json frames_of(void* const* addresses, int count, int skip) {
  Json frames = Json::array();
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
  int count = backtrace(addresses, kMaxFrames);
  return frames_of(addresses, count, skip);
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
  sender_ = std::thread([this] {
    framework::set_current_thread_name("crash-send");
    send_loop();
  });
}

Client::~Client() { shutdown(); }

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
  if (event.contains("contexts") && event["contexts"].is_object()) contexts.update(event["contexts"]);
  event["contexts"] = std::move(contexts);
  if (!event.contains("exception")) {
    // The reporting thread's stack for events that carry none (skips prepare and capture).
    Json thread{{"id", static_cast<std::int64_t>(gettid())},
                {"current", true},
                {"stacktrace", Json{{"frames", current_stack(3)}}}};
    event["threads"] = Json{{"values", Json::array({thread})}};
  }
  event = scrub_event(std::move(event));
  return event["event_id"].get<std::string>();
}

std::string Client::capture(Event event) {
  std::string id = prepare(event);
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueued) return id;
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
  return id;
}

std::string Client::capture_now(Event event) {
  std::string id = prepare(event);
  deliver(event);
  return id;
}

void Client::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (sender_.joinable()) sender_.join();
}

void Client::send_loop() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything queued has gone out
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(event);
  }
}

void Client::deliver(const Event& event) const {
  const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
  const Json header{{"event_id", event.value("event_id", std::string())}};
  const Json item{{"type", "event"}, {"length", payload.size()}};
  const std::string body = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";

  util::curl::Easy curl(curl_easy_init());
  if (!curl) return;
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type: application/x-sentry-envelope");
  raw = curl_slist_append(raw, dsn_.auth_header().c_str());
  raw = curl_slist_append(raw, "Expect:");
  util::curl::Slist headers(raw);
  const std::string url = dsn_.envelope_url();
  const long timeout_ms = static_cast<long>(options_.timeout.count());
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  // Delivery is best effort: a failure is not reported anywhere.
  curl_easy_perform(c);
}

// --- failures of the back end ----------------------------------------------------------

namespace {

// The client that failures go to; null while reporting is off. The signal handler reads
// only the flag, which is lock-free.
std::atomic<std::shared_ptr<Client>> g_current;
std::atomic<bool> g_reporting{false};

// 0: no failure yet; 1: a failure is being reported; 2: reported (or given up).
std::atomic<int> g_crash_state{0};
std::atomic<int> g_note_write{-1};
std::atomic<int> g_ack_read{-1};
constexpr int kFatalWaitMs = 8000;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
std::mutex g_install_mutex;
pid_t g_watcher_pid = 0;

// What the signal handler can say without allocating: the signal and the raw stack.
struct CrashNote {
  int signal;
  int count;
  void* frames[kMaxFrames];
};

Event signal_event(const CrashNote& note) {
  const char* abbrev = sigabbrev_np(note.signal);
  const std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : fmt::format("signal {}", note.signal);
  const char* description = sigdescr_np(note.signal);
  Json mechanism{{"type", "signalhandler"},
                 {"handled", false},
                 {"meta", Json{{"signal", Json{{"number", note.signal}, {"name", name}}}}}};
  // Frame 0 is the handler itself.
  Json ex{{"type", name},
          {"value", description != nullptr ? description : name},
          {"mechanism", mechanism},
          {"stacktrace", Json{{"frames", frames_of(note.frames, note.count, 1)}}}};
  return Event{{"level", "fatal"}, {"exception", Json{{"values", Json::array({ex})}}}};
}

Event terminate_event() {
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    type = demangle(t->name());
    value.clear();
    try {
      throw;
    } catch (const std::exception& e) {
      value = e.what();
    } catch (...) {
    }
  }
  Json ex{{"type", type},
          {"value", value},
          {"mechanism", Json{{"type", "terminate"}, {"handled", false}}},
          {"stacktrace", Json{{"frames", current_stack(2)}}}};
  return Event{{"level", "fatal"}, {"exception", Json{{"values", Json::array({ex})}}}};
}

void on_terminate() {
  int expected = 0;
  if (g_crash_state.compare_exchange_strong(expected, 1)) {
    if (auto client = g_current.load()) {
      try {
        client->capture_now(terminate_event());
      } catch (...) {
      }
    }
    g_crash_state = 2;
  }
  (g_previous_terminate != nullptr ? g_previous_terminate : std::abort)();
}

void wait_ms(int ms) { ::poll(nullptr, 0, ms); }

// Async-signal-safe: hands the note to the watcher thread over a pipe and waits, bounded,
// for its answer; then the signal goes where it went before.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  int expected = 0;
  if (g_crash_state.compare_exchange_strong(expected, 1)) {
    const int note_fd = g_note_write.load();
    const int ack_fd = g_ack_read.load();
    if (g_reporting.load() && note_fd >= 0 && ack_fd >= 0) {
      CrashNote note{};
      note.signal = sig;
      note.count = backtrace(note.frames, kMaxFrames);
      if (::write(note_fd, &note, sizeof note) == static_cast<ssize_t>(sizeof note)) {
        pollfd p{ack_fd, POLLIN, 0};
        ::poll(&p, 1, kFatalWaitMs);
      }
    }
    g_crash_state = 2;
  } else {
    // Another thread is reporting its failure: give it the time to finish.
    for (int waited = 0; g_crash_state.load() == 1 && waited < kFatalWaitMs; waited += 50) wait_ms(50);
  }
  ::sigaction(sig, &g_previous[sig], nullptr);
  errno = saved_errno;
  ::raise(sig);
}

void watch(int note_fd, int ack_fd) {
  framework::set_current_thread_name("crash");
  for (;;) {
    CrashNote note{};
    ssize_t n = ::read(note_fd, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (n == static_cast<ssize_t>(sizeof note)) {
      if (auto client = g_current.load()) {
        try {
          client->capture_now(signal_event(note));
        } catch (...) {
        }
      }
    }
    const char done = 1;
    [[maybe_unused]] auto w = ::write(ack_fd, &done, 1);
  }
}

// The watcher thread of this process (a forked child starts its own, with fresh pipes).
void ensure_watcher_locked() {
  if (g_watcher_pid == ::getpid()) return;
  int notes[2];
  int acks[2];
  if (::pipe2(notes, O_CLOEXEC) != 0) return;
  if (::pipe2(acks, O_CLOEXEC) != 0) {
    ::close(notes[0]);
    ::close(notes[1]);
    return;
  }
  try {
    // Lives as long as the process: it sleeps in read() until a signal handler writes.
    std::thread(watch, notes[0], acks[1]).detach();
  } catch (const std::system_error&) {
    for (int fd : {notes[0], notes[1], acks[0], acks[1]}) ::close(fd);
    return;
  }
  g_note_write = notes[1];
  g_ack_read = acks[0];
  g_watcher_pid = ::getpid();
}

void install_failure_handlers() {
  std::lock_guard lock(g_install_mutex);
  static bool installed = false;
  ensure_watcher_locked();
  if (installed) return;
  installed = true;
  // backtrace() loads its unwinder on first use; do that here, not in a signal handler.
  void* warm[1];
  backtrace(warm, 1);
  framework::ensure_signal_stack();
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  // Errors the framework catches at a command's or task's edge are reported too.
  framework::set_failure_hook([](const std::exception& e) { report_exception(e); });
}

void make_current(const std::shared_ptr<Client>& client) {
  install_failure_handlers();
  g_current.store(client);
  g_reporting = true;
}

void release_current(const Client* client) {
  auto current = g_current.load();
  if (current.get() == client && g_current.compare_exchange_strong(current, nullptr)) g_reporting = false;
}

}  // namespace

void report_exception(const std::exception& error) {
  auto client = g_current.load();
  if (!client) return;
  Json ex{{"type", demangle(typeid(error).name())},
          {"value", error.what()},
          {"mechanism", Json{{"type", "caught"}, {"handled", true}}},
          {"stacktrace", Json{{"frames", current_stack(1)}}}};
  client->capture(Event{{"level", "error"}, {"exception", Json{{"values", Json::array({ex})}}}});
}

// --- the reporter ----------------------------------------------------------------------

CrashReporter::CrashReporter(std::optional<std::string> address, std::optional<fs::path> marker)
    : marker_(std::move(marker)) {
  if (address) {
    auto trimmed = util::unicode::trim(*address);
    if (!trimmed.empty()) address_ = std::string(trimmed);
  }
  std::error_code ec;
  if (marker_ && fs::is_regular_file(*marker_, ec)) set_enabled(true);
}

CrashReporter::~CrashReporter() {
  std::lock_guard lock(mutex_);
  drop_client_locked();
}

void CrashReporter::drop_client_locked() {
  if (!client_) return;
  release_current(client_.get());
  client_->shutdown();  // sends what is queued
  client_.reset();
}

bool CrashReporter::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  if (on) {
    if (!address_) {
      drop_client_locked();
    } else if (!client_) {
      // An address that does not parse leaves reporting off, silently.
      if (auto dsn = Dsn::parse(*address_)) {
        client_ = std::make_shared<Client>(std::move(*dsn), ClientOptions{release(), kEnvironment});
        make_current(client_);
      }
    }
    if (marker_) (void)util::write_file_atomic(*marker_, std::string_view("1"), 0600);
  } else {
    drop_client_locked();
    std::error_code ec;
    if (marker_) fs::remove(*marker_, ec);
  }
  return address_.has_value();
}

bool CrashReporter::active() const {
  std::lock_guard lock(mutex_);
  return client_ != nullptr;
}

std::shared_ptr<Client> CrashReporter::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

// --- the commands ----------------------------------------------------------------------

bool crash_report(CrashReporter& reporter, const std::string& kind, const std::string& message,
                  const std::optional<std::string>& stack) {
  auto client = reporter.client();
  if (!client) return false;
  Json extra{{"source", "interface"}};
  if (stack) extra["stack"] = scrub(*stack);
  Json ex{{"type", kind}, {"value", scrub(message)}};
  client->capture(Event{{"level", "error"}, {"exception", Json{{"values", Json::array({ex})}}}, {"extra", extra}});
  return true;
}

std::optional<std::string> crash_feedback(CrashReporter& reporter, const std::string& text,
                                          const std::string& contact) {
  auto client = reporter.client();
  if (!client) return std::nullopt;
  return client->capture(Event{{"level", "info"},
                               {"message", Json{{"formatted", text}}},
                               {"tags", Json{{"kind", "feedback"}}},
                               {"extra", Json{{"contact", contact}}}});
}

bool crash_set_enabled(CrashReporter& reporter, bool enabled) { return reporter.set_enabled(enabled); }

}  // namespace dumvel::crash
