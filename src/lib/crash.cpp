/*
 * Holds at most one client while reporting is on and sends the interface's errors and feedback
 * through it. The mutex guards the client pointer; the commands take their own shared_ptr under
 * the lock and capture after releasing it, so switching off meanwhile cannot free the client they
 * are using. The choice outlives the process as the existence of the marker file.
 */
#include "lib/crash.hpp"

#include <system_error>
#include <utility>

#include "lib/context.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

#ifndef DUMVEL_CRASH_REPORT_ADDRESS
#define DUMVEL_CRASH_REPORT_ADDRESS ""
#endif

namespace dumvel::crash {

namespace fs = std::filesystem;
using framework::Json;

std::string builtin_address() { return DUMVEL_CRASH_REPORT_ADDRESS; }

std::string release() { return std::string("dumvel@") + kVersion; }

// --- the reporter ----------------------------------------------------------------------

CrashReporter::CrashReporter(std::optional<std::string> address, std::optional<fs::path> marker)
    : marker_(std::move(marker)) {
  if (address) {
    auto trimmed = util::unicode::trim(*address);
    if (!trimmed.empty()) address_ = std::string(trimmed);
  }
  // With an error code, a marker that cannot be examined counts as absent instead of throwing out
  // of the constructor.
  std::error_code ec;
  if (marker_ && fs::is_regular_file(*marker_, ec)) set_enabled(true);
}

CrashReporter::~CrashReporter() {
  std::lock_guard lock(mutex_);
  drop_client_locked();
}

// The caller holds mutex_. The client is first withdrawn from the failure handlers, so that new
// failures do not pick up one that is stopping; shutdown then joins the sending thread, so this
// can block on the network with the lock held.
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
      // A client that already runs is kept, so switching on twice does not restart it or lose its
      // queue.
      drop_client_locked();
    } else if (!client_) {
      // An address that does not parse leaves reporting off, silently.
      if (auto dsn = Dsn::parse(*address_)) {
        client_ = std::make_shared<Client>(std::move(*dsn), ClientOptions{release(), kEnvironment});
        make_current(client_);
      }
    }
    // Written even when no client was started, so the choice is remembered for a later run; a
    // failed write does not undo the switch.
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
  // False means reporting is off. True means a client took the report, not that it was delivered.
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
