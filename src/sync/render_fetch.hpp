// Court cards read in a browser: a web-view window per request loads the card, a page
// script waits until the card is on screen and posts the page's HTML back through the
// command report_rendered_html, and the waiting sync run gets the HTML or the reason why
// there is none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "sync/site.hpp"

namespace dumvel::sync::render_fetch {

using site::CourtSite;

// The number of the next request id ("render-<n>"); it only grows within a process.
inline std::atomic<std::uint64_t> RENDER_COUNTER{0};

inline constexpr const char* kRequestIdPlaceholder = "__REQUEST_ID__";
inline constexpr const char* kDataDirectory = "render-webview";
inline constexpr const char* kRelaxedDataDirectory = "render-webview-relaxed";
// A page larger than a saved card page may be is not taken.
inline constexpr std::size_t kMaxReportedHtml = 20u * 1024 * 1024;

// Failure details handed to the sync run.
inline constexpr const char* kBadAddress = "Некорректный адрес: ";
inline constexpr const char* kNoWindow = "Не удалось открыть окно: ";
inline constexpr const char* kTimedOut = "Истекло время ожидания";
inline constexpr const char* kWindowClosed = "Окно было закрыто до завершения";

// The requests waiting for their page: request id -> the one-shot sender of the page HTML,
// with the site kind the page has to be on. Taking an entry out owns its sender; dropping
// the sender tells the waiting side that the channel closed.
class PendingRenders {
 public:
  using Sender = std::promise<std::string>;

  // Stores the sender under `id`, dropping any sender that was there.
  void insert(const std::string& id, Sender sender, std::optional<CourtSite> kind = std::nullopt);
  // Removes and returns the sender stored under `id`.
  std::optional<Sender> take(const std::string& id);
  // Whether the page at `page_url` in window `id` may report: an https page of a site kind
  // that renders, and of the request's own kind while the request waits.
  bool may_report(const std::string& id, const std::string& page_url) const;

 private:
  struct Entry {
    Sender sender;
    std::optional<CourtSite> kind;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// An https page on a host of a kind read in render windows (magistrates', Moscow portal,
// arbitrazh card file), judged by the same host rules as the card links.
bool reporting_page(std::string_view page_url);
// The permission test of render windows' pages: the caller's window is the request.
bool may_report(const framework::App& app, const framework::Caller& caller);

// The page script of a kind read in a window, with the placeholder for the request id;
// empty for the federal sites, which are fetched over HTTP.
const std::string& page_script(CourtSite kind);

// How long a render of each kind waits for its page. Settings, so tests need not wait.
struct TimeLimits {
  std::chrono::milliseconds magistrate{std::chrono::seconds(180)};
  std::chrono::milliseconds mos_gorsud{std::chrono::seconds(180)};
  std::chrono::milliseconds kad_arbitr{std::chrono::seconds(25)};
};
TimeLimits time_limits();
void set_time_limits(TimeLimits limits);
std::chrono::milliseconds time_limit(CourtSite kind);

// Opens the card at `url` in a window of its own and waits up to `timeout` (from the moment
// the window exists) for the page script's report. Answers the page HTML, or a failure
// detail (kBadAddress, kNoWindow, kTimedOut, kWindowClosed). The window is closed whatever
// happened. Runs on a runtime worker, never on the event-loop thread.
std::expected<std::string, std::string> render_and_extract(framework::App& app, const std::string& url,
                                                           const std::string& script,
                                                           std::chrono::milliseconds timeout, bool visible,
                                                           bool accept_certificate_errors);

// The command report_rendered_html: the first report of a request delivers its HTML; a late,
// repeated or unknown one is dropped.
void report_rendered_html(PendingRenders& state, const std::string& request_id, const std::string& html);

}  // namespace dumvel::sync::render_fetch
