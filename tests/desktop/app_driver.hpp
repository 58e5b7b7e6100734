// The desktop driver (driver.cpp) seen from a test: the real program under Xvfb with a
// control channel on its standard input.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/models/models.hpp"
#include "framework/json.hpp"
#include "support/child.hpp"

namespace desktop_test {

using framework::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string driver_binary() {
  const char* path = std::getenv("DUMVEL_DESKTOP_DRIVER");
  if (path != nullptr) return path;
  const char* dir = std::getenv("DUMVEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/tests/desktop/desktop_driver";
}

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

// The one bound of every wait in this suite. Generous, for a machine loaded by parallel
// builds, and free when all is well: each wait ends as soon as what it waits for happens.
inline constexpr std::chrono::milliseconds kPatience = 120s;

// Checks `holds` every few milliseconds until it is true or kPatience has passed; answers
// whether it held. Only for what gives no event to wait on.
template <class Check>
bool eventually(Check&& holds) {
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    if (holds()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

#define REQUIRE_DISPLAY() \
  if (!have_display()) GTEST_SKIP() << "no X display: run under xvfb-run (scripts/test does)"

// The application with its control channel (see driver.cpp).
class Driver {
 public:
  explicit Driver(const std::map<std::string, std::string>& env) : child_(driver_binary(), {}, env) {}

  Json call(Json request, std::chrono::milliseconds timeout = kPatience) {
    request["id"] = ++next_id_;
    child_.write_line(request.dump());
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto line = child_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) break;
      Json j = Json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.contains("id") && j["id"] == next_id_) return j;
      others_.push_back(j);
    }
    return Json{{"err", "no answer"}};
  }

  // The async function `body` in the page of `window`: its value, or {"err": ...}.
  Json js(const std::string& body, const std::string& window = "main", std::chrono::milliseconds timeout = kPatience) {
    return call(Json{{"op", "js"}, {"window", window}, {"body", body}}, timeout);
  }
  // The same in a named script world of the page (render windows' own world is "dumvel").
  Json js_in_world(const std::string& body, const std::string& window, const std::string& world) {
    return call(Json{{"op", "js"}, {"window", window}, {"body", body}, {"world", world}});
  }

  // The front end's call of `command`: {"value": ...} or {"error": ...}.
  Json invoke(const std::string& command, const Json& args, std::chrono::milliseconds wait = kPatience) {
    return js("try { return {value: await __DUMVEL__.invoke('" + command + "', " + args.dump() +
                  ")}; } catch (e) { return {error: e}; }",
              "main", wait)["ok"];
  }

  // Answers once the page of `window` has run everything it had queued (a navigation it
  // was asked for included), so what it refused can be checked without a fixed sleep.
  Json settle(const std::string& window = "main") {
    return js("for (let i = 0; i < 3; ++i) await new Promise(r => setTimeout(r, 0)); return null", window);
  }

  // Once `window` has finished loading `uri`: {"ok": uri}, or {"err": ...}.
  Json wait_loaded(const std::string& uri, const std::string& window = "main") {
    return call(Json{{"op", "await_load"}, {"window", window}, {"uri", uri}});
  }
  // Once `window` is no more.
  bool wait_gone(const std::string& window) { return call(Json{{"op", "await_gone"}, {"window", window}}).contains("ok"); }

  // Waits until the main window shows the front end with its bridge.
  bool wait_ready() {
    return wait_loaded("dumvel://localhost/index.html").contains("ok") &&
           js("return typeof window.__DUMVEL__ + ' ' + document.readyState")["ok"] == "object complete";
  }

  // The value of data attribute `name` of the page's body (dataset spelling) once it is
  // `value`; the page is watched for the change, not asked again and again.
  Json wait_data(const std::string& name, const std::string& value, const std::string& window = "main") {
    return js("const b = document.body, name = " + Json(name).dump() + ", want = " + Json(value).dump() + ";"
              "if (b.dataset[name] !== want) await new Promise(r => { const o = new MutationObserver(() => {"
              "  if (b.dataset[name] === want) { o.disconnect(); r(); } }); o.observe(b, {attributes: true}); });"
              "return b.dataset[name]",
              window)["ok"];
  }

  // The page's visibility once it is `state`.
  Json wait_visibility(const std::string& state, const std::string& window = "main") {
    return js("const want = " + Json(state).dump() + ";"
              "if (document.visibilityState !== want) await new Promise(r => document.addEventListener("
              "  'visibilitychange', function f() { if (document.visibilityState === want) {"
              "    document.removeEventListener('visibilitychange', f); r(); } }));"
              "return document.visibilityState",
              window)["ok"];
  }

  Json window(const std::string& label = "main") { return call(Json{{"op", "window"}, {"window", label}}); }
  void close(const std::string& label = "main") { call(Json{{"op", "close"}, {"window", label}}); }

  test_support::Child& process() { return child_; }

 private:
  test_support::Child child_;
  int next_id_ = 0;
  std::vector<Json> others_;
};

// A new case made through the front end's call; its id.
inline std::int64_t make_case(Driver& app) {
  dumvel::db::models::Case c;
  c.number = "2-15/2024";
  c.client = "Сидоров";
  c.type = "Гражданское";
  c.title = "Иск";
  c.created = "2026-03-01";
  Json form = c;
  form.erase("clientId");
  Json made = app.invoke("create_case", {{"case", form}});
  EXPECT_TRUE(made.contains("value")) << made.dump();
  return made.contains("value") ? made["value"]["id"].get<std::int64_t>() : -1;
}

}  // namespace desktop_test
