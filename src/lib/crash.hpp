// Opt-in error reports: the reporter behind the three crash commands. Its parts have a
// file each: the scrubbing that every event passes before it leaves (crash_scrub), a small
// client for the error-tracking service (crash_sender), and reports of the back end's own
// failures, uncaught exceptions and fatal signals (crash_signals).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/crash_scrub.hpp"
#include "lib/crash_sender.hpp"
#include "lib/crash_signals.hpp"

namespace dumvel::crash {

inline constexpr const char* kMarkerFileName = "crash-reports";
inline constexpr const char* kEnvironment = "production";

// The address built into this program ("" when reporting is off for the build).
std::string builtin_address();
// "dumvel@<version>".
std::string release();

class CrashReporter {
 public:
  // A blank address counts as none. Reporting starts at once when the marker file exists.
  CrashReporter(std::optional<std::string> address, std::optional<std::filesystem::path> marker);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Switches reporting on or off and keeps the marker file in step; answers whether an
  // address is configured.
  bool set_enabled(bool on);
  bool active() const;
  // The active client, or null.
  std::shared_ptr<Client> client() const;

 private:
  void drop_client_locked();

  std::optional<std::string> address_;
  std::optional<std::filesystem::path> marker_;
  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
};

// The command bodies.
bool crash_report(CrashReporter& reporter, const std::string& kind, const std::string& message,
                  const std::optional<std::string>& stack);
std::optional<std::string> crash_feedback(CrashReporter& reporter, const std::string& text,
                                          const std::string& contact);
bool crash_set_enabled(CrashReporter& reporter, bool enabled);

}  // namespace dumvel::crash
