// The headless backend: windows and the tray as plain objects, events handed to a sink.
// Used by the test suites and by the stdio bridge.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace framework {

class HeadlessBackend : public Backend {
 public:
  // Receives every emitted event: the target label (or "*"), the name and the payload.
  using EventSink = std::function<void(const std::string& target, const std::string& event, const Json& payload)>;
  explicit HeadlessBackend(EventSink sink = {});

  void attach(App& app) override { app_ = &app; }
  int run(std::function<void()> ready) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;

  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  bool window_op(const std::string& label, WindowOp op) override;
  std::optional<WindowStatus> window_status(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  bool evaluate_script(const std::string& label, const std::string& script) override;
  bool emit(const std::string& target, const std::string& event, const Json& payload) override;
  std::expected<void, std::string> create_tray(const TrayConfig& config) override;
  std::expected<void, std::string> set_tray_tooltip(const std::string& text) override;

  // The user closing a window: the window-event handler may keep it open. Loop thread.
  void request_close(const std::string& label);
  // The configuration a window was created with. Loop thread.
  std::optional<WindowConfig> window_config(const std::string& label) const;
  // A page of the window finishing its load at `url`: runs the window's page-load hook.
  // Loop thread; false when there is no such window.
  bool finish_load(const std::string& label, const std::string& url);
  // The scripts evaluated in the window so far, in order.
  std::vector<std::string> evaluated_scripts(const std::string& label) const;

 private:
  struct HeadlessWindow {
    WindowConfig config;
    WindowStatus status;
    std::vector<std::string> evaluated;
  };
  void destroy(const std::string& label);

  App* app_ = nullptr;
  EventSink sink_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::map<std::string, HeadlessWindow> windows_;
};

// The longest request line the bridge takes. The largest argument a command of the program
// takes is the text of a saved court card page (`ingest_card_html`: a file of at most
// 20 MiB, 40 MiB as UTF-8 once a one-byte code page is decoded); a JSON writer may spell
// each of the file's bytes in six (a control character as "\u0001", or a letter of such a
// page, two bytes in UTF-8, as "\u0410" when it escapes everything past ASCII): 120 MiB,
// and the other members of the request fit in the 8 MiB left. No command takes raw bytes,
// so a "bytes" payload needs no more. A longer line is refused with an error answer, its
// bytes read and dropped as they come; the program checks this bound against its own.
inline constexpr std::size_t kLargestRequestLine = std::size_t{128} << 20;

// Runs the application headless, fed by one JSON request per line on `in` and answering
// on `out` (see the README for the line format). At end of input it waits for the
// answers still owed and exits with 0. Returns the exit code.
// `with_app` sees the built app before its loop starts (tests keep its states).
int run_stdio_bridge(Builder& builder, Context context, std::istream& in, std::ostream& out,
                     const std::function<void(App&)>& with_app = {},
                     std::size_t largest_line = kLargestRequestLine);

}  // namespace framework
