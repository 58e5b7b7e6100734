// The desktop program under Xvfb with the real WebKitGTK: the main window and its front
// end, the command and event channels, the tray, closing and quitting,
// the second launch, and a run without a display.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "desktop/app_driver.hpp"
#include "desktop/dbus_fakes.hpp"
#include "framework/json.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/sample_case.hpp"

namespace {

using desktop_test::Driver;
using desktop_test::have_display;
using framework::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tray host's menu is exported a moment after the icon registers.
bool click_tray(desktop_test::FakeTrayHost& host, const std::string& label) {
  return desktop_test::eventually([&] { return host.click(label); });
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DISPLAY(); }
  std::map<std::string, std::string> env() { return test_support::isolated_env(dir_.path()); }
  test_support::TempDir dir_;
};

std::string screenshot_path(const std::string& name) {
  const char* bin = std::getenv("DUMVEL_BINARY_DIR");
  auto dir = std::filesystem::path(bin != nullptr ? bin : ".") / "desktop-artifacts";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST_F(Desktop, MainWindowServesTheFrontEndWithItsPolicy) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  Json w = app.window();
  EXPECT_EQ(w["ok"]["title"], "Dumvel");
  EXPECT_EQ(w["ok"]["visible"], true);
  EXPECT_EQ(app.js("return document.title")["ok"], "Dumvel");

  // The page's own script called a real command (list_cases) and shows its answer.
  EXPECT_EQ(app.wait_data("ready", "ok"), "ok");
  EXPECT_EQ(app.js("return document.getElementById('status').textContent")["ok"], "Дел: 0");

  Json csp = app.js("const r = await fetch('/index.html'); return r.headers.get('Content-Security-Policy')");
  ASSERT_TRUE(csp["ok"].is_string()) << csp.dump();
  const std::string policy = csp["ok"];
  for (const char* part : {"default-src 'self' data:", "script-src 'self'", "base-uri 'self'", "frame-ancestors 'none'",
                           "object-src 'none'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  EXPECT_EQ(app.js("return (await fetch('/no-such-file.js')).status")["ok"], 404);
  EXPECT_EQ(app.js("return (await fetch('/app.js')).headers.get('Content-Type')")["ok"], "text/javascript; charset=utf-8");

  // The policy holds: an inline script does not run.
  EXPECT_EQ(app.js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                   "document.head.appendChild(s); await new Promise(r => setTimeout(r, 50));"
                   "return window.__inline === undefined")["ok"],
            true);

  // A picture of the window for the test run's artefacts.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) {
    const std::string shot = screenshot_path("main-window.png");
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1280x800 -i \"" +
                            std::string(std::getenv("DISPLAY")) + "\" -frames:v 1 '" + shot + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  }
}

TEST_F(Desktop, PageCallsAnswerAndEventsReachThePage) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  // No tray host on this bus: set_close_to_tray answers false.
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('set_close_to_tray', {enabled: true})")["ok"], false);
  EXPECT_EQ(app.js("try { await __DUMVEL__.invoke('set_close_to_tray', {}); } catch (e) { return e; }")["ok"],
            "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled");
  // Permissions are checked first: a name outside the command table is refused by them.
  EXPECT_EQ(app.js("try { await __DUMVEL__.invoke('no_such_command'); } catch (e) { return e; }")["ok"],
            "Command no_such_command not allowed by ACL");
  EXPECT_EQ(app.js("try { await __DUMVEL__.invoke('plugin:nothing|x'); } catch (e) { return e; }")["ok"],
            "Command plugin:nothing|x not allowed by ACL");

  // An asynchronous command answers from a worker thread.
  Json echo = app.js("return await __DUMVEL__.invoke('test_async_echo', {text: 'Дело № 2-15/2024', list: [1, null]})");
  EXPECT_EQ(nlohmann::json(echo["ok"]),
            nlohmann::json::parse(R"({"onLoopThread": false, "args": {"text": "Дело № 2-15/2024", "list": [1, null]}})"));

  // The page's own listener (ui/app.js) receives an emitted event.
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('test_emit', {window: 'main', event: 'ui-ping', payload: {n: 1, s: '</script>'}})")["ok"], true);
  EXPECT_EQ(app.wait_data("lastEvent", R"({"n":1,"s":"</script>"})"), R"({"n":1,"s":"</script>"})");
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('test_emit', {window: 'nowhere', event: 'ui-ping'})")["ok"], false);

  // Bytes travel as bytes: a command reading named arguments refuses them.
  Json bytes = app.js("try { await __DUMVEL__.invoke('set_close_to_tray', new Uint8Array([1, 2, 3])); } catch (e) { return e; }");
  EXPECT_NE(bytes["ok"].get<std::string>().find("bytes payload"), std::string::npos) << bytes.dump();
}

TEST_F(Desktop, MainWindowStaysOnItsOrigin) {
  test_support::HttpServer server;
  server.on("/elsewhere.html", {200, "text/html", "<html><body>elsewhere</body></html>"});
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  app.js("location.href = '" + server.origin() + "/elsewhere.html" + "'; return null");
  EXPECT_EQ(app.js("return window.open('" + server.origin() + "/elsewhere.html" + "') === null")["ok"], true);
  app.settle();
  EXPECT_EQ(app.js("return location.href")["ok"], "dumvel://localhost/index.html");
  EXPECT_EQ(server.hits("/elsewhere.html"), 0);
}

// The page loads a local file through "asset:" once it is in the scope, and only then.
TEST_F(Desktop, ThePageLoadsOnlyFilesOfTheAssetScope) {
  const std::string picture = dir_.path() + "/Снимок 1.png";
  const std::string other = dir_.path() + "/other.png";
  const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=red:size=8x6 -frames:v 1 '" + picture +
                           "' && cp '" + picture + "' '" + other + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  const Json address =
      app.js("return await __DUMVEL__.invoke('test_allow_file', {path: " + Json(picture).dump() + "})")["ok"];
  ASSERT_TRUE(address.is_string()) << address.dump();
  auto load = [&](const std::string& uri) {
    return app.js("const i = new Image(); return await new Promise(r => { i.onload = () => r(i.naturalWidth);"
                  "i.onerror = () => r('error'); i.src = " + Json(uri).dump() + "; })")["ok"];
  };
  EXPECT_EQ(load(address.get<std::string>()), 8);
  std::string outside = address.get<std::string>();
  outside.replace(outside.rfind('/') + 1, std::string::npos, "other.png");
  EXPECT_EQ(load(outside), "error");
}

TEST_F(Desktop, LocalStorageOfTheFrontEndSurvivesARestart) {
  auto environment = env();
  {
    Driver app(environment);
    ASSERT_TRUE(app.wait_ready());
    EXPECT_EQ(app.js("localStorage.setItem('dumvel.prefs', '{\"closeToTray\":false}'); return window.isSecureContext")["ok"],
              true);
    app.js("__DUMVEL__.invoke('app_quit'); return null");
    ASSERT_EQ(app.process().wait(desktop_test::kPatience), 0);
  }
  Driver again(environment);
  ASSERT_TRUE(again.wait_ready());
  EXPECT_EQ(again.js("return localStorage.getItem('dumvel.prefs')")["ok"], R"({"closeToTray":false})");
}

TEST_F(Desktop, AppQuitExitsAtOnce) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  const auto start = Clock::now();
  app.js("__DUMVEL__.invoke('app_quit'); return null");
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
  EXPECT_LT(Clock::now() - start, 7s);  // well before the quit protocol's grace period
}

// The shipped page has nothing to save: it answers the quit request at once.
TEST_F(Desktop, ClosingTheShippedWindowTakesUnderASecond) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  ASSERT_EQ(app.wait_data("ready", "ok"), "ok");
  const auto start = Clock::now();
  app.close();
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
  // Well under a second on a quiet machine; the bound leaves room for a loaded one and
  // still tells it apart from the 8 s grace period.
  EXPECT_LT(Clock::now() - start, 3s);
}

// Holds back the shipped page's app_quit, as a page busy saving would.
constexpr const char* kPageThatDoesNotQuit =
    "const channel = window.webkit.messageHandlers.dumvel; const post = channel.postMessage.bind(channel);"
    "channel.postMessage = function (text) {"
    "  return JSON.parse(text).cmd === 'app_quit' ? new Promise(function () {}) : post(text); };";

// Counts the quit requests the page gets; __quitRequested is the first one's payload.
constexpr const char* kCountQuitRequests =
    "window.__quits = 0; window.__quitRequested = new Promise(function (resolve) {"
    "  __DUMVEL__.listen('quit-requested', function (p) { window.__quits++; resolve(p); }); });"
    "return null";

TEST_F(Desktop, ClosingWithoutATrayAsksThePageToQuitThenEndsAfterTheGracePeriod) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  app.js(std::string(kPageThatDoesNotQuit) + kCountQuitRequests);
  const auto start = Clock::now();
  app.close();
  EXPECT_EQ(app.js("return [await window.__quitRequested, window.__quits]")["ok"], Json::array({nullptr, 1}));
  EXPECT_EQ(app.window()["ok"]["visible"], true);  // the close was prevented
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 30s);  // the grace period ended it; a loaded machine may add a few seconds
}

TEST_F(Desktop, WithATrayCloseHidesAndTheTrayAndASecondLaunchBringItBack) {
  desktop_test::FakeTrayHost host;
  ASSERT_TRUE(host.owned()) << "another StatusNotifier watcher holds the name on this bus";
  auto environment = env();
  Driver app(environment);
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('set_close_to_tray', {enabled: true})")["ok"], true);
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('set_tray_tooltip', {text: 'Dumvel: 2 напоминания'})")["ok"], nullptr);
  ASSERT_FALSE(host.items().empty());

  app.close();
  EXPECT_EQ(app.wait_visibility("hidden"), "hidden");
  EXPECT_EQ(app.window()["ok"]["visible"], false);

  // The tray's "Календарь" brings the window back and tells the page where to go.
  app.js("window.__nav = new Promise(function (resolve) { __DUMVEL__.listen('tray-navigate', resolve); }); return null");
  ASSERT_TRUE(click_tray(host, "Календарь"));
  EXPECT_EQ(app.js("return await window.__nav")["ok"], "calendar");
  EXPECT_EQ(app.window()["ok"]["visible"], true);

  // Hidden again; a second launch hands over, brings the window forward and ends with 0.
  app.close();
  EXPECT_EQ(app.wait_visibility("hidden"), "hidden");
  test_support::Child second(test_support::dumvel_binary(), {}, environment);
  EXPECT_EQ(second.wait(desktop_test::kPatience), 0) << second.read_stderr();
  EXPECT_EQ(app.wait_visibility("visible"), "visible");
  EXPECT_EQ(app.window()["ok"]["visible"], true);

  // Close-to-tray off: closing starts the quit protocol; the page answers it, and the
  // process ends well inside the grace period.
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('set_close_to_tray', {enabled: false})")["ok"], true);
  const auto start = Clock::now();
  app.close();
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(Desktop, ASlowTrayHostStillGetsTheIcon) {
  desktop_test::FakeTrayHost host(3s);
  ASSERT_TRUE(host.owned());
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('set_close_to_tray', {enabled: true})")["ok"], true);
  EXPECT_FALSE(host.items().empty());
  app.js("__DUMVEL__.invoke('app_quit'); return null");
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
}

TEST_F(Desktop, TrayQuitItemStartsTheQuitProtocol) {
  desktop_test::FakeTrayHost host;
  ASSERT_TRUE(host.owned());
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('set_close_to_tray', {enabled: true})")["ok"], true);
  app.js(std::string(kPageThatDoesNotQuit) + kCountQuitRequests);
  ASSERT_TRUE(click_tray(host, "Выход"));
  EXPECT_EQ(app.js("return [await window.__quitRequested, window.__quits]")["ok"], Json::array({nullptr, 1}));
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
}

TEST_F(Desktop, AlertAndConfirmShowNativeDialogs) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.js("window.alert('Дело сохранено'); return null")["ok"], nullptr);
  Json dialogs = app.call(Json{{"op", "await_dialog"}});
  ASSERT_EQ(dialogs["ok"].size(), 1u) << dialogs.dump();
  EXPECT_EQ(dialogs["ok"][0]["text"], "Дело сохранено");
  EXPECT_EQ(dialogs["ok"][0]["title"], "Dumvel");
  app.call(Json{{"op", "respond"}, {"response", "ok"}});

  for (auto [response, expected] : {std::pair{"ok", true}, std::pair{"cancel", false}}) {
    app.js("window.__answer = confirm('Удалить дело?'); return null");
    ASSERT_EQ(app.call(Json{{"op", "await_dialog"}})["ok"].size(), 1u);
    EXPECT_EQ(app.call(Json{{"op", "respond"}, {"response", response}})["ok"], nullptr);
    EXPECT_EQ(app.js("return await window.__answer")["ok"], expected);
  }
}

TEST_F(Desktop, NotificationsReachTheServiceAndAreHarmlessWithoutOne) {
  {
    Driver app(env());
    ASSERT_TRUE(app.wait_ready());
    // No notification service on the bus: nothing shown, nothing fails.
    EXPECT_EQ(app.js("return await __DUMVEL__.invoke('plugin:notification|is_permission_granted')")["ok"], false);
    EXPECT_EQ(app.js("return await __DUMVEL__.invoke('plugin:notification|notify', {title: 'Заседание', body: 'Завтра'})")["ok"],
              nullptr);
  }
  desktop_test::FakeNotifications service;
  ASSERT_TRUE(service.owned());
  // The program asks once whether a service answers and keeps that answer: it must find
  // this one serving, however long a busy machine takes to get it there.
  ASSERT_TRUE(service.answers(desktop_test::kPatience));
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('plugin:notification|is_permission_granted')")["ok"], true);
  EXPECT_EQ(app.js("return await __DUMVEL__.invoke('plugin:notification|notify', {title: 'Заседание', body: 'Завтра в 10:00'})")["ok"],
            nullptr);
  ASSERT_EQ(service.shown().size(), 1u);
  EXPECT_EQ(service.shown()[0].first, "Заседание");
  EXPECT_EQ(service.shown()[0].second, "Завтра в 10:00");
}

// The system call a thread of `pid` named `name` is in, as /proc shows it: its number and
// arguments in hexadecimal, or "running"; nullopt without such a thread.
std::optional<std::vector<std::string>> current_call(int pid, const std::string& name) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream in(task.path() / "syscall");
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
  }
  return std::nullopt;
}

// Whether `call` is a poll with no time-out: poll(fds, n, -1) or ppoll(fds, n, NULL, ...).
bool polls_without_timeout(const std::vector<std::string>& call) {
  if (call.size() < 4) return false;
  if (call[0] == "7") return static_cast<std::int32_t>(std::stoull(call[3], nullptr, 16)) == -1;
  return call[0] == "271" && call[3] == "0x0";
}

// The guard's thread sleeps in a poll without a time-out while nobody launches (it does not
// wake while idle) and is woken at shutdown.
TEST_F(Desktop, TheSingleInstanceGuardSleepsUntilWoken) {
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  ASSERT_TRUE(current_call(app.process().pid(), "single-instance").has_value());
  std::vector<std::string> call;
  EXPECT_TRUE(desktop_test::eventually([&] {
    call = current_call(app.process().pid(), "single-instance").value_or(std::vector<std::string>{});
    return polls_without_timeout(call);
  })) << (call.empty() ? "" : call[0]);
  app.js("__DUMVEL__.invoke('app_quit'); return null");
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
}

// Headless runs with the default store and with a file store, then the desktop, in one fresh
// home: each answers, and the desktop opens its own database, which no headless run touched
// (a file store's run keeps a database of its own beside its keys).
TEST_F(Desktop, HeadlessRunsWithTheirOwnStoresLeaveTheDesktopItsDatabase) {
  auto environment = env();
  const std::string keys = dir_.path() + "/script-keys";
  const std::string create =
      Json{{"id", 2}, {"cmd", "create_case"}, {"args", {{"case", Json(test_support::sample_case())}}}}.dump();
  for (const std::string& setting : {std::string(), std::string(), "file:" + keys}) {
    environment["DUMVEL_CREDENTIALS"] = setting;
    test_support::Child run(test_support::dumvel_binary(), {"--headless"}, environment);
    run.write_line(R"({"id":1,"cmd":"list_cases"})");
    auto line = run.read_line(desktop_test::kPatience);
    ASSERT_TRUE(line.has_value()) << "store " << setting << ": " << run.read_stderr();
    EXPECT_EQ(Json::parse(*line), Json({{"id", 1}, {"ok", Json::array()}}));
    run.write_line(create);
    ASSERT_TRUE(run.read_line(desktop_test::kPatience).has_value());
    run.close_stdin();
    EXPECT_EQ(run.wait(desktop_test::kPatience), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(keys + "/data/com.morvanek.dumvel/dumvel.db.enc"));
  EXPECT_FALSE(std::filesystem::exists(environment["XDG_DATA_HOME"] + "/com.morvanek.dumvel"));
  environment.erase("DUMVEL_CREDENTIALS");
  Driver app(environment);
  ASSERT_TRUE(app.wait_ready()) << app.process().read_stderr();
  EXPECT_EQ(app.wait_data("ready", "ok"), "ok");
  EXPECT_EQ(app.js("return document.getElementById('status').textContent")["ok"], "Дел: 0");
  EXPECT_TRUE(std::filesystem::exists(environment["XDG_DATA_HOME"] + "/com.morvanek.dumvel/dumvel.db.enc"));
  app.js("__DUMVEL__.invoke('app_quit'); return null");
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 0);
}

// A session bus of its own. Without services nothing provides or can start a Secret
// Service; with them it starts what the system's service files name (gnome-keyring and its
// prompter), in `env` (a home of the test's own) and on this process's display.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir, const std::map<std::string, std::string>& env = {},
                      bool services = false) {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir << "</listen>"
                          << (services ? "<standard_session_servicedirs/>" : "")
                          << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace("/usr/bin/dbus-daemon",
                    std::vector<std::string>{"--config-file=" + config, "--nofork", "--print-address=1"}, env);
    if (auto line = daemon_->read_line(desktop_test::kPatience)) address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<test_support::Child> daemon_;
  std::string address_;
};

TEST_F(Desktop, WithoutASecretServiceADialogSaysWhatToDoAndNothingIsWritten) {
  PrivateBus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty());
  auto environment = env();
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  const auto start = Clock::now();
  Driver app(environment);
  Json dialogs = app.call(Json{{"op", "await_dialog"}});
  EXPECT_LT(Clock::now() - start, 20s);  // well before the keyring's own 30 s
  ASSERT_EQ(dialogs["ok"].size(), 1u) << dialogs.dump() << app.process().read_stderr();
  EXPECT_EQ(dialogs["ok"][0]["title"], "Dumvel");
  const std::string text = dialogs["ok"][0]["text"];
  EXPECT_NE(text.find("Secret Service"), std::string::npos) << text;
  EXPECT_NE(text.find("Разблокируйте связку ключей"), std::string::npos) << text;
  EXPECT_NE(text.find("gnome-keyring"), std::string::npos) << text;
  app.call(Json{{"op", "respond"}, {"response", "ok"}});
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 1);
  EXPECT_FALSE(std::filesystem::exists(environment["XDG_DATA_HOME"] + "/com.morvanek.dumvel/dumvel.db.enc"));
}

// Runs `program` to its end in `env`; its exit code and what it printed.
std::pair<std::optional<int>, std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::string& input = {}) {
  test_support::Child tool(program, args, env);
  if (!input.empty()) tool.write_line(input);
  tool.close_stdin();
  std::string out;
  while (auto line = tool.read_line(desktop_test::kPatience)) out += *line + "\n";
  auto code = tool.wait(desktop_test::kPatience);
  return {code, out + tool.read_stderr()};
}

// A fresh session whose keyring is locked: the program asks it for the key, gnome-keyring
// shows its unlock prompt on the display and nobody answers. The program gives up at its
// bound (shortened here) and says so in its dialog, with nothing written.
TEST_F(Desktop, ALockedKeyringWhosePromptNobodyAnswersEndsInTheDialogAtTheBound) {
  for (auto tool : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/gdbus", "/usr/libexec/gcr-prompter"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  auto environment = env();
  PrivateBus bus(dir_.path(), environment, true);
  ASSERT_FALSE(bus.address().empty());
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  auto [unlocked, unlock_output] = run_tool("/usr/bin/gnome-keyring-daemon", {"--unlock", "--components=secrets"},
                                            environment, "pass");
  ASSERT_EQ(unlocked, 0) << unlock_output;
  auto [locked, lock_output] = run_tool(
      "/usr/bin/gdbus",
      {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
       "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
      environment);
  ASSERT_EQ(locked, 0) << lock_output;

  constexpr auto kBound = 3s;
  environment["DUMVEL_TEST_KEYRING_TIMEOUT_MS"] = std::to_string(std::chrono::milliseconds(kBound).count());
  const auto start = Clock::now();
  Driver app(environment);
  Json dialogs = app.call(Json{{"op", "await_dialog"}});
  const auto waited = Clock::now() - start;
  ASSERT_EQ(dialogs["ok"].size(), 1u) << dialogs.dump() << app.process().read_stderr();
  EXPECT_GE(waited, kBound);
  EXPECT_LT(waited, kBound + 20s);  // the cancel's grace and a start on a loaded machine
  auto [asked, owner] = run_tool("/usr/bin/gdbus",
                                 {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                  "org.gnome.keyring.SystemPrompter"},
                                 environment);
  EXPECT_EQ(owner, "(true,)\n") << "the unlock prompt was not shown";
  const std::string text = dialogs["ok"][0]["text"];
  EXPECT_NE(text.find("did not answer within 3 s"), std::string::npos) << text;
  EXPECT_NE(text.find("Разблокируйте связку ключей"), std::string::npos) << text;
  app.call(Json{{"op", "respond"}, {"response", "ok"}});
  EXPECT_EQ(app.process().wait(desktop_test::kPatience), 1);
  EXPECT_FALSE(std::filesystem::exists(environment["XDG_DATA_HOME"] + "/com.morvanek.dumvel/dumvel.db.enc"));
}

TEST(DesktopWithoutDisplay, SaysSoAndExitsAtOnce) {
  test_support::TempDir dir;
  auto env = test_support::isolated_env(dir.path());
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["GDK_BACKEND"] = "x11";
  const auto start = Clock::now();
  test_support::Child run(test_support::dumvel_binary(), {}, env);
  auto code = run.wait(desktop_test::kPatience);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_LT(*code, 128);  // an exit, not a crash
  EXPECT_LT(Clock::now() - start, 15s);  // no wait for a display that is not there
  EXPECT_NE(run.read_stderr().find("cannot open a display"), std::string::npos);
}

}  // namespace
