#include "sync/render_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include "util/guarded.hpp"
#include "util/quit.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::render_fetch {

namespace {

namespace uc = util::unicode;

// Every script posts the whole page; the call's answer is not waited for, and nothing it
// does may break the page.
#define DUMVEL_REPORT_STEP                                                                   \
  "  var requestId = \"__REQUEST_ID__\";\n"                                                 \
  "  function report() {\n"                                                                 \
  "    try {\n"                                                                              \
  "      var sent = window.__DUMVEL__.invoke(\"report_rendered_html\",\n"                    \
  "        { requestId: requestId, html: document.documentElement.outerHTML });\n"           \
  "      if (sent && sent.catch) sent.catch(function () {});\n"                              \
  "    } catch (e) {}\n"                                                                     \
  "  }\n"

// The card is there once a header cell of the case table names the case, or the content
// block holds the card table; reported 800 ms later, so the rows behind it are drawn too.
constexpr const char* kMagistrateScript =
    "(function () {\n" DUMVEL_REPORT_STEP
    "  function present() {\n"
    "    var heads = document.querySelectorAll(\"table#tablcont th\");\n"
    "    for (var i = 0; i < heads.length; i++)\n"
    "      if ((heads[i].textContent || \"\").indexOf(\"ДЕЛО\") >= 0) return true;\n"
    "    return document.querySelector(\"#contentt table.tablcont\") !== null;\n"
    "  }\n"
    "  function wait() {\n"
    "    if (present()) { setTimeout(report, 800); return; }\n"
    "    setTimeout(wait, 500);\n"
    "  }\n"
    "  wait();\n"
    "})();\n";

constexpr const char* kMosGorsudScript =
    "(function () {\n" DUMVEL_REPORT_STEP
    "  function wait() {\n"
    "    if (document.querySelector(\".case-detail\")) { setTimeout(report, 500); return; }\n"
    "    setTimeout(wait, 500);\n"
    "  }\n"
    "  wait();\n"
    "})();\n";

// The card file builds the case late, keeps blocks collapsed and loads the acts behind a
// spinner: wait for the case (about 10 s at most), open the blocks, wait for the loader
// (about 6 s at most), then report whatever is there.
constexpr const char* kKadArbitrScript =
    "(function () {\n" DUMVEL_REPORT_STEP
    "  function waitLoader(tries) {\n"
    "    if (document.querySelector(\".js-case-info-loader-spinner\") && tries < 20) {\n"
    "      setTimeout(function () { waitLoader(tries + 1); }, 300);\n"
    "      return;\n"
    "    }\n"
    "    report();\n"
    "  }\n"
    "  function expand() {\n"
    "    try {\n"
    "      var blocks = document.querySelectorAll(\".js-collapse\");\n"
    "      for (var i = 0; i < blocks.length; i++) blocks[i].click();\n"
    "      var acts = document.getElementById(\"case_acts\");\n"
    "      if (acts) acts.click();\n"
    "    } catch (e) {}\n"
    "    setTimeout(function () { waitLoader(0); }, 500);\n"
    "  }\n"
    "  function waitCase(tries) {\n"
    "    if (document.getElementById(\"caseId\")) { expand(); return; }\n"
    "    if (tries > 40) { report(); return; }\n"
    "    setTimeout(function () { waitCase(tries + 1); }, 250);\n"
    "  }\n"
    "  waitCase(0);\n"
    "})();\n";

#undef DUMVEL_REPORT_STEP

util::Guarded<TimeLimits> limits_in_force;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The address the window loads, or the parser's complaint.
std::expected<site::Link, std::string> parse_address(const std::string& url) {
  const std::string trimmed(uc::trim(url));
  std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  if (auto rc = curl_url_set(handle.get(), CURLUPART_URL, trimmed.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  // Only a web page goes into a window: anything else would be taken for the front end.
  auto link = site::Link::parse(trimmed);
  if (!link) return std::unexpected(std::string("not an http or https address without user name and password"));
  return std::move(*link);
}

std::string data_directory(framework::App& app, bool accept_certificate_errors) {
  auto cache = app.paths().app_cache_dir();
  if (!cache) return {};
  return (*cache / (accept_certificate_errors ? kRelaxedDataDirectory : kDataDirectory)).string();
}

// Creates the window on the loop thread, with the handler that wakes the waiting side when
// it is destroyed registered in the same step, so no destruction can slip between them.
std::future<std::expected<void, std::string>> open_window(framework::App& app, framework::WindowConfig config,
                                                           std::shared_ptr<PendingRenders> pending) {
  auto made = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = made->get_future();
  app.post([&app, config = std::move(config), pending = std::move(pending), made] {
    auto window = app.create_window(config);
    if (!window) {
      made->set_value(std::unexpected(window.error()));
      return;
    }
    const std::string id = config.label;
    app.on_window_event(id, [pending, id](framework::App&, framework::WindowEvent& event) {
      if (event.kind == framework::WindowEventKind::Destroyed) (void)pending->take(id);
    });
    made->set_value({});
  });
  return result;
}

// A wait that ends at `timeout` from now, or sooner when the program quits (a window's loop
// is gone then, and nothing would come); a limit the clock cannot hold means none.
template <class T>
std::future_status wait_for_window(std::future<T>& awaited, std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kQuitLook{100};
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : now + timeout;
  while (!util::quit::requested()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return std::future_status::timeout;
    if (awaited.wait_for(std::min<std::chrono::steady_clock::duration>(left, kQuitLook)) == std::future_status::ready)
      return std::future_status::ready;
  }
  return std::future_status::timeout;
}

}  // namespace

void PendingRenders::insert(const std::string& id, Sender sender, std::optional<CourtSite> kind) {
  Entry entry{std::move(sender), kind};
  std::optional<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) dropped = std::move(it->second);
    entries_.insert_or_assign(id, std::move(entry));
  }
}

std::optional<PendingRenders::Sender> PendingRenders::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Sender sender = std::move(it->second.sender);
  entries_.erase(it);
  return sender;
}

bool PendingRenders::may_report(const std::string& id, const std::string& page_url) const {
  if (!reporting_page(page_url)) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.kind) return true;
  return site::court_site(page_url) == it->second.kind;
}

bool reporting_page(std::string_view page_url) {
  auto link = site::Link::parse(page_url);
  if (!link || link->scheme() != "https") return false;
  auto kind = link->kind();
  return kind == CourtSite::Magistrate || kind == CourtSite::MosGorsud || kind == CourtSite::KadArbitr;
}

bool may_report(const framework::App& app, const framework::Caller& caller) {
  auto pending = app.try_state<PendingRenders>();
  return pending ? pending->may_report(caller.window, caller.page_url) : reporting_page(caller.page_url);
}

const std::string& page_script(CourtSite kind) {
  static const std::string magistrate = kMagistrateScript;
  static const std::string mos_gorsud = kMosGorsudScript;
  static const std::string kad_arbitr = kKadArbitrScript;
  static const std::string none;
  switch (kind) {
    case CourtSite::Magistrate: return magistrate;
    case CourtSite::MosGorsud: return mos_gorsud;
    case CourtSite::KadArbitr: return kad_arbitr;
    case CourtSite::Federal: return none;
  }
  return none;
}

TimeLimits time_limits() { return limits_in_force.get(); }

void set_time_limits(TimeLimits value) { limits_in_force.set(value); }

std::chrono::milliseconds time_limit(CourtSite kind) {
  const TimeLimits l = time_limits();
  switch (kind) {
    case CourtSite::Magistrate: return l.magistrate;
    case CourtSite::MosGorsud: return l.mos_gorsud;
    case CourtSite::KadArbitr: return l.kad_arbitr;
    case CourtSite::Federal: break;
  }
  return l.mos_gorsud;
}

std::expected<std::string, std::string> render_and_extract(framework::App& app, const std::string& url,
                                                           const std::string& script,
                                                           std::chrono::milliseconds timeout, bool visible,
                                                           bool accept_certificate_errors) {
  auto link = parse_address(url);
  if (!link) return std::unexpected(kBadAddress + link.error());
  // The wait would hold the very loop that delivers the report.
  if (app.on_loop_thread()) return std::unexpected(std::string(kNoWindow) + "a render cannot wait on the event loop");
  auto pending = app.try_state<PendingRenders>();
  if (!pending) return std::unexpected(std::string(kNoWindow) + "render requests are not set up");

  const std::string id = "render-" + std::to_string(RENDER_COUNTER.fetch_add(1));
  const std::optional<CourtSite> kind = link->kind();
  PendingRenders::Sender sender;
  std::future<std::string> page = sender.get_future();
  pending->insert(id, std::move(sender), kind);

  framework::WindowConfig config;
  config.label = id;
  config.url = link->text();
  config.visible = visible;
  config.data_directory = data_directory(app, accept_certificate_errors);
  const std::string finished_script = util::replace_all(script, kRequestIdPlaceholder, id);
  config.on_page_loaded = [&app, finished_script](const std::string& label, const std::string&) {
    app.backend().evaluate_script(label, finished_script);
  };
  if (accept_certificate_errors && kind) {
    // Only the card's own kind of site, host by host; every other host keeps full checks.
    config.accept_certificate_errors_for = [kind](const std::string& host) { return site::kind_of_host(host) == kind; };
  }

  auto made = open_window(app, std::move(config), pending);
  if (wait_for_window(made, timeout) != std::future_status::ready) {
    (void)pending->take(id);
    framework::Window(app, id).close();
    return std::unexpected(std::string(kTimedOut));
  }
  if (auto opened = made.get(); !opened) {
    (void)pending->take(id);
    return std::unexpected(kNoWindow + opened.error());
  }

  // The time limit counts from the moment the window exists.
  const auto status = wait_for_window(page, timeout);
  (void)pending->take(id);
  framework::Window(app, id).close();
  if (status != std::future_status::ready) return std::unexpected(std::string(kTimedOut));
  try {
    return page.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kWindowClosed));
  }
}

void report_rendered_html(PendingRenders& state, const std::string& request_id, const std::string& html) {
  if (html.size() > kMaxReportedHtml) return;
  auto sender = state.take(request_id);
  if (!sender) return;
  try {
    sender->set_value(html);
  } catch (const std::future_error&) {
    // The waiting side is gone already.
  }
}

}  // namespace dumvel::sync::render_fetch
