// Crash reports: the scrub rules, the event scrubbing, the opt-in marker and the delivery
// of reports (front-end errors, feedback and the back end's own failures) to a loopback
// endpoint standing in for the error-tracking service.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "framework/runtime.hpp"
#include "lib/crash.hpp"
#include "lib/headless_run.hpp"
#include "support/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using dumvel::crash::CrashReporter;
using dumvel::crash::Dsn;
using framework::Json;

// The key placed in every test address that should parse; the tests look for it again in the auth
// header.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(Scrub, EachRuleInItsOrder) {
  // Paths may contain spaces, so a path runs on until a quote, a bar, a line break or the end of
  // the text: "при открытии" disappears with the file name. /home and /tmp are replaced, /usr is
  // not. The case-number rule takes the "2024-05" of a date and leaves "-01". The name rule takes
  // at most four words, so the fifth survives, and a lone capitalised word is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // 1. paths
      {R"(Ошибка в C:\Users\Иван\Documents\дело.docx при открытии)", "Ошибка в <путь>"},
      {R"(файл '\\server\share\a b.txt' не найден)", "файл '<путь>' не найден"},
      {"D:/дела/a.txt|b", "<путь>|b"},
      {"open file:///home/ivan/a b.txt\nnext", "open <путь>\nnext"},
      {"at /tmp/x.wav\" end", "at <путь>\" end"},
      {"/usr/lib/libx.so", "/usr/lib/libx.so"},
      // 2. e-mail
      {"пишите ivan.petrov+law@mail.example.ru срочно", "пишите <e-mail> срочно"},
      {"адрес иван@почта.рф", "адрес <e-mail>"},
      // 3. unique case identifiers, before the case-number rule can split them
      {"УИД 00AA0000-00-0000-000000-00", "УИД <УИД>"},
      {"50МС0012-01-2023-001234-11", "<УИД>"},
      // 4. phones
      {"+7 (000) 000-00-00", "<телефон>"},
      {"80000000000", "<телефон>"},
      {"тел. 8 912 345-67-89.", "тел. <телефон>."},
      // 5. case numbers
      {"№ 2-0000/2024", "<номер дела>"},
      {"А40-00000/2024", "<номер дела>"},
      {"2а-123/2023(М-45)", "<номер дела>"},
      {"2024-05-01", "<номер дела>-01"},
      // 6. quoted titles, before names
      {"«Иванов И.И.»", "<название>"},
      {R"(ООО "Ромашка" и ко)", "ООО <название> и ко"},
      // 7. surname with initials
      {"Иванов И. И.", "<ФИО>"},
      {"Петрова-Водкина А.С. пришла", "<ФИО> пришла"},
      // 8. two to four capitalised words
      {"Иванов Иван Иванович", "<ФИО>"},
      {"Московский Городской Суд", "<ФИО>"},
      {"Ёлкин Пётр", "<ФИО>"},
      {"Один Два Три Четыре Пять", "<ФИО> Пять"},
      {"Суд", "Суд"},
      {"Ошибка сохранения", "Ошибка сохранения"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dumvel::crash::scrub(in), out) << in;
}

// The stray byte 0xFF becomes U+FFFD first, so the e-mail rule still matches in the rest of the
// text.
TEST(Scrub, IllFormedTextIsRepairedBeforeMatching) {
  EXPECT_EQ(dumvel::crash::scrub("a\xFF b ivan@example.org"), "a\uFFFD b <e-mail>");
}

// The input holds one sample of each part that is removed, scrubbed or passed on, so a change in
// how any of them is treated shows up here.
TEST(ScrubEvent, RemovesIdentityAndScrubsTexts) {
  Json event = {
      {"event_id", "abc"},
      {"user", {{"id", "1"}}},
      {"server_name", "ivan-laptop"},
      {"request", {{"url", "x"}}},
      {"breadcrumbs", Json::array({{{"message", "ivan@example.org"}}})},
      {"message", {{"formatted", "Звонил Иванов И.И."}}},
      {"exception",
       {{"values", Json::array({{{"type", "Ошибка ivan@example.org"},
                                 {"value", "нет файла /home/ivan/x"},
                                 {"stacktrace",
                                  {{"frames", Json::array({{{"filename", "a.cpp"},
                                                            {"abs_path", "/home/ivan/src/a.cpp"},
                                                            {"function", "f"},
                                                            {"lineno", 3}}})}}}}})}}},
      {"extra", {{"contact", "+79123456789"}, {"count", 3}, {"flag", true}}},
      {"tags", {{"kind", "Иванов Иван"}}},
      {"level", "error"},
  };
  Json out = dumvel::crash::scrub_event(event);
  // These parts are dropped whole, not scrubbed, so the keys themselves must be gone.
  for (const char* gone : {"user", "server_name", "request", "breadcrumbs"}) EXPECT_FALSE(out.contains(gone)) << gone;
  EXPECT_EQ(out["message"]["formatted"], "Звонил <ФИО>");
  const Json& ex = out["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "Ошибка ivan@example.org");  // the type is sent as it is
  EXPECT_EQ(ex["value"], "нет файла <путь>");
  const Json& frame = ex["stacktrace"]["frames"][0];
  // abs_path would reveal the home folder. The other frame fields stay, since they are what
  // locates the failure.
  EXPECT_FALSE(frame.contains("abs_path"));
  EXPECT_EQ(frame["filename"], "a.cpp");
  EXPECT_EQ(frame["function"], "f");
  EXPECT_EQ(frame["lineno"], 3);
  // Only strings in "extra" are scrubbed; the number and the flag keep their values and JSON
  // types.
  EXPECT_EQ(out["extra"], Json({{"contact", "<телефон>"}, {"count", 3}, {"flag", true}}));
  // Tags pass through untouched, even a text that the name rule would replace elsewhere.
  EXPECT_EQ(out["tags"]["kind"], "Иванов Иван");
  EXPECT_EQ(out["level"], "error");

  // The message may also be a plain string instead of an object with "formatted"; both forms are
  // scrubbed.
  Json plain = dumvel::crash::scrub_event(Json{{"message", "ivan@example.org"}});
  EXPECT_EQ(plain["message"], "<e-mail>");
}

// The form is scheme, key, host with an optional port, an optional path prefix and a numeric
// project. The project moves behind "/api/", so "/x/y/42" gives "/x/y/api/42/envelope/".
TEST(DsnParse, TheServiceAddressForm) {
  auto dsn = Dsn::parse(std::string("https://") + kKey + "@errors.example.org/1");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->envelope_url(), "https://errors.example.org/api/1/envelope/");
  EXPECT_NE(dsn->auth_header().find(std::string("sentry_key=") + kKey), std::string::npos);
  auto prefixed = Dsn::parse(std::string("http://") + kKey + "@127.0.0.1:9000/x/y/42");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->envelope_url(), "http://127.0.0.1:9000/x/y/api/42/envelope/");
  // In turn: empty, no address at all, no key, a scheme other than http or https, no project, and
  // a project that is not a number.
  for (std::string bad : {"", "not an address", "https://errors.example.org/1", "ftp://k@errors.example.org/1",
                          "https://k@errors.example.org/", "https://k@errors.example.org/abc"})
    EXPECT_FALSE(Dsn::parse(bad)) << bad;
}

// A reporter whose service is a loopback endpoint.
class Reporting : public ::testing::Test {
 protected:
  // The port is the one the server listens on, and the project is 1, which gives the path
  // /api/1/envelope/ that events() expects.
  std::string address() const { return "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server_.port()) + "/1"; }
  // The marker lies in the fixture's own temporary folder. Each test gets a new fixture, so it
  // starts without a marker.
  fs::path marker() const { return fs::path(dir_.path()) / "crash-reports"; }

  // The event of one envelope request.
  static Json event_of(const test_support::HttpRequest& req) {
    // An envelope is three lines: its header, the header of the one item, and the event itself.
    std::vector<std::string> lines;
    std::istringstream in(req.body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), 3u);
    // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a
    // value, so this return guards the indexing below.
    if (lines.size() < 3) return Json();
    Json item = Json::parse(lines[1]);
    EXPECT_EQ(item["type"], "event");
    // The length counts bytes, not characters, so Cyrillic text counts in its UTF-8 size.
    EXPECT_EQ(item["length"], lines[2].size());
    Json event = Json::parse(lines[2]);
    EXPECT_EQ(Json::parse(lines[0])["event_id"], event["event_id"]);
    return event;
  }

  // Waits until `count` requests are in, then returns everything the server has received since the
  // test began. Callers therefore pass a running total and compare the size themselves to catch
  // extra reports.
  std::vector<Json> events(std::size_t count) {
    EXPECT_TRUE(server_.wait_for(count));
    std::vector<Json> out;
    for (auto req : server_.requests()) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, "/api/1/envelope/");
      EXPECT_NE(req.headers["x-sentry-auth"].find(std::string("sentry_key=") + kKey), std::string::npos);
      out.push_back(event_of(req));
    }
    return out;
  }

  test_support::TempDir dir_;
  test_support::HttpServer server_;
};

TEST_F(Reporting, FrontEndReportsAndFeedbackArriveScrubbed) {
  CrashReporter reporter(address(), marker());
  // Without a marker file a new reporter starts switched off.
  EXPECT_FALSE(reporter.active());
  EXPECT_TRUE(reporter.set_enabled(true));
  ASSERT_TRUE(reporter.active());

  EXPECT_TRUE(dumvel::crash::crash_report(reporter, "TypeError ivan@example.org", "не открыть C:\\Users\\Иван\\a.docx",
                                          "at Иванов И.И. (app.js:1)"));
  // Waiting for the first report before sending the feedback fixes the order, so got[0] is the
  // report and got[1] the feedback.
  ASSERT_TRUE(server_.wait_for(1));
  auto id = dumvel::crash::crash_feedback(reporter, "Не работает дело № 2-0000/2024", "ivan@example.org");
  ASSERT_TRUE(id);
  // The returned id is 32 lower-case hex digits without dashes. It must be the event_id that
  // arrives, so that a user can quote it.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;

  auto got = events(2);
  ASSERT_EQ(got.size(), 2u);
  const Json& report = got[0];
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["release"], "dumvel@1.4.3");
  EXPECT_EQ(report["environment"], "production");
  const Json& ex = report["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "TypeError ivan@example.org");
  EXPECT_EQ(ex["value"], "не открыть <путь>");
  // The front end's stack is text, not frames: it travels scrubbed in "extra", and the exception
  // has no stacktrace.
  EXPECT_FALSE(ex.contains("stacktrace"));
  // Comparing the whole object also proves that nothing else was added to "extra".
  EXPECT_EQ(report["extra"], Json({{"source", "interface"}, {"stack", "at <ФИО> (app.js:1)"}}));
  EXPECT_FALSE(report.contains("user"));
  EXPECT_FALSE(report.contains("server_name"));

  const Json& feedback = got[1];
  EXPECT_EQ(feedback["event_id"], *id);
  EXPECT_EQ(feedback["level"], "info");
  EXPECT_EQ(feedback["message"]["formatted"], "Не работает дело <номер дела>");
  EXPECT_EQ(feedback["tags"], Json({{"kind", "feedback"}}));
  EXPECT_EQ(feedback["extra"], Json({{"contact", "<e-mail>"}}));
  EXPECT_TRUE(feedback.contains("threads"));  // a message event gets the reporting thread's stack

  // Reports without a stack carry none; switching off flushes what is queued.
  EXPECT_TRUE(dumvel::crash::crash_report(reporter, "Error", "+7 (000) 000-00-00", std::nullopt));
  EXPECT_TRUE(reporter.set_enabled(false));
  // A short wait is enough here, because set_enabled(false) has flushed the queue before
  // returning.
  ASSERT_TRUE(server_.wait_for(3, std::chrono::milliseconds(100)));
  Json last = event_of(server_.requests()[2]);
  // Without a stack the key is absent, not null.
  EXPECT_EQ(last["extra"], Json({{"source", "interface"}}));
  EXPECT_EQ(last["exception"]["values"][0]["value"], "<телефон>");
}

// Covers both ways of being off: never switched on, and switched on and off again. Reports answer
// false and feedback answers no id.
TEST_F(Reporting, NothingLeavesWhileOff) {
  CrashReporter reporter(address(), marker());
  EXPECT_FALSE(dumvel::crash::crash_report(reporter, "Error", "x", "y"));
  EXPECT_FALSE(dumvel::crash::crash_feedback(reporter, "text", "contact"));
  reporter.set_enabled(true);
  reporter.set_enabled(false);
  EXPECT_FALSE(dumvel::crash::crash_report(reporter, "Error", "x", std::nullopt));
  EXPECT_FALSE(dumvel::crash::crash_feedback(reporter, "text", "contact"));
  // Absence can only be shown by waiting, so this check takes the full 300 ms when it passes.
  EXPECT_FALSE(server_.wait_for(1, std::chrono::milliseconds(300)));
}

TEST_F(Reporting, TheMarkerFollowsTheSwitchAndStartsReportingAgain) {
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    // The block destroys the reporter while it is still on, as a closing application would. The
    // marker must outlive it for the next block.
    CrashReporter reporter(address(), marker());
    EXPECT_TRUE(reporter.set_enabled(true));
    EXPECT_EQ(read(marker()), "1");
    EXPECT_TRUE(reporter.set_enabled(true));  // again: the client is kept
    EXPECT_TRUE(reporter.active());
  }
  {
    CrashReporter restarted(address(), marker());  // the marker is there: on at once
    EXPECT_TRUE(restarted.active());
    // Switching off deletes the marker, so the next reporter on the same path starts off.
    EXPECT_TRUE(restarted.set_enabled(false));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(restarted.active());
  }
  CrashReporter off(address(), marker());
  EXPECT_FALSE(off.active());

  // Without an address: the answer says so, the marker is still kept, nothing is active.
  CrashReporter blank(std::string(" \t "), marker());
  // An address of blanks counts as no address. Both calls answer false, yet the marker is written
  // and removed as usual, so the user's choice is kept.
  EXPECT_FALSE(blank.set_enabled(true));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(blank.active());
  EXPECT_FALSE(blank.set_enabled(false));
  EXPECT_FALSE(fs::exists(marker()));

  // An address that does not parse leaves reporting off although the marker is written.
  CrashReporter unparsable(std::string("no address"), marker());
  // The answer is true because an address is present, even though it is unusable. Only active()
  // tells whether reports can go out.
  EXPECT_TRUE(unparsable.set_enabled(true));
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(unparsable.active());

  // A marker that is not a regular file does not switch reporting on.
  fs::remove(marker());
  // A folder now stands at the marker's path, so a plain existence test would wrongly switch
  // reporting on.
  fs::create_directory(marker());
  CrashReporter folder(address(), marker());
  EXPECT_FALSE(folder.active());
}

// Runs `body` in a forked child with a reporter on the loopback endpoint (on or off) and
// answers how the child ended.
int run_child(const std::string& address, bool enabled, void (*body)()) {
  // The crash happens in a child so that the test process and its server survive to receive the
  // report.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Without a marker path, only `enabled` decides whether this reporter is on.
    CrashReporter reporter(address, std::nullopt);
    if (enabled) reporter.set_enabled(true);
    // The body is expected to die by a signal. If it returns, the child exits with 0, which the
    // WIFSIGNALED checks reject. _exit skips destructors and exit handlers, so the child does not
    // run the test program's own cleanup.
    body();
    ::_exit(0);
  }
  // Zero reads as a normal exit, so a failed waitpid cannot pass for a crash.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, to be read with WIFSIGNALED and WTERMSIG.
  return status;
}

// An exception that leaves a thread's function ends in std::terminate and then abort, so the child
// dies of SIGABRT.
void throw_on_a_thread() {
  std::thread([] { throw std::runtime_error("файл /home/ivan/секрет.txt не найден"); }).join();
}

// A real fault for the crash handler to catch; the undefined-behaviour check would stop
// the sanitized build before it happens.
__attribute__((no_sanitize("undefined"))) void store_nowhere() {
  // The volatile access keeps the compiler from dropping the store.
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// Faults on a thread other than the one that made the reporter, so the handler must work for the
// whole process.
void fault_on_a_thread() { std::thread(store_nowhere).join(); }

TEST_F(Reporting, AnUncaughtExceptionIsReportedWhenOn) {
  int status = run_child(address(), true, throw_on_a_thread);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Reporting must not swallow the crash: the process still ends with the signal it would have
  // had.
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto got = events(1);
  ASSERT_EQ(got.size(), 1u);  // the abort that follows is not a second report
  EXPECT_EQ(got[0]["level"], "fatal");
  const Json& ex = got[0]["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  // The path rule runs to the end of the text, so "не найден" goes together with the file name.
  EXPECT_EQ(ex["value"], "файл <путь>");
  // false marks an exception that ended the process; one passed to report_exception carries true.
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
  EXPECT_EQ(got[0]["release"], "dumvel@1.4.3");
}

// Recursion that never ends in practice; the flag keeps the compiler from seeing that.
volatile bool g_never = false;
// Each call takes at least 512 bytes of stack. The addition after the recursive call keeps it from
// being a tail call, which could turn the recursion into a loop that never overflows.
int overflow(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_never) return frame[0];
  return overflow(depth + 1) + frame[0];
}

void overflow_here() { overflow(0); }

void overflow_on_a_named_thread() {
  // An alternate signal stack belongs to one thread, so threads started by the framework need
  // their own. This case and the pool case test that.
  framework::spawn_named_thread("overflowing", [](std::stop_token) { overflow(0); }).join();
}

void overflow_on_a_pool_thread() {
  // The runtime must stay alive until its thread overflows. The pause keeps this function from
  // returning, which would destroy the runtime and could let the child exit normally.
  framework::Runtime runtime(1, 1);
  runtime.spawn([] { overflow(0); });
  ::pause();
}

TEST_F(Reporting, AFatalSignalOnAnyThreadIsReportedWhenOn) {
  // A stack overflow is reported only when the handler has a stack of its own to run on.
  const std::pair<const char*, void (*)()> cases[] = {
      {"a bad pointer on a thread", fault_on_a_thread},
      {"a stack overflow on the reporter's thread", overflow_here},
      {"a stack overflow on a named thread", overflow_on_a_named_thread},
      {"a stack overflow on a pool thread", overflow_on_a_pool_thread},
  };
  // The server keeps the requests of earlier cases, so the expected total grows from 1 to 4 and
  // got.back() is the report of the current case.
  std::size_t seen = 0;
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    int status = run_child(address(), true, body);
    ASSERT_TRUE(WIFSIGNALED(status));
    // A stack overflow arrives as SIGSEGV just like a bad pointer, so all four cases share the
    // same checks.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto got = events(++seen);
    ASSERT_EQ(got.size(), seen);
    const Json& ex = got.back()["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "SIGSEGV");
    EXPECT_EQ(ex["mechanism"]["type"], "signalhandler");
    EXPECT_FALSE(ex["stacktrace"]["frames"].empty());
    for (const Json& frame : ex["stacktrace"]["frames"]) EXPECT_FALSE(frame.contains("abs_path"));
  }
}

TEST_F(Reporting, AnExceptionCaughtAtAThreadsEdgeIsReportedWhenOn) {
  const std::runtime_error error("нет доступа к /home/ivan/дело.db");
  // report_exception takes no reporter and works through whichever one is on. At this point none
  // exists, so the call must do nothing.
  dumvel::crash::report_exception(error);  // off: nothing
  {
    CrashReporter reporter(address(), marker());
    reporter.set_enabled(true);
    dumvel::crash::report_exception(error);
    // Switching off flushes the report before the reporter is destroyed.
    reporter.set_enabled(false);
  }
  auto got = events(1);
  // Exactly one event shows that the call made before the reporter existed sent nothing.
  ASSERT_EQ(got.size(), 1u);
  const Json& ex = got[0]["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "нет доступа к <путь>");
  EXPECT_EQ(ex["mechanism"]["handled"], true);
}

// The children must still die by a signal while off, so the missing reports are not due to missing
// crashes.
TEST_F(Reporting, BackEndFailuresAreNotReportedWhenOff) {
  EXPECT_TRUE(WIFSIGNALED(run_child(address(), false, throw_on_a_thread)));
  EXPECT_TRUE(WIFSIGNALED(run_child(address(), false, fault_on_a_thread)));
  EXPECT_FALSE(server_.wait_for(1, std::chrono::milliseconds(300)));
}

// The commands through the bridge; this build has no service address.
class CrashCommands : public app_test::HeadlessApp {};

TEST_F(CrashCommands, TheMarkerFollowsCrashSetEnabled) {
  const fs::path marker = fs::path(config_dir()) / "crash-reports";
  auto on = call({
      {"crash_set_enabled", {{"enabled", true}}},
      {"crash_report", {{"kind", "Error"}, {"message", "x"}, {"stack", nullptr}}},
      {"crash_feedback", {{"text", "t"}, {"contact", "c"}}},
      {"crash_report", {{"kind", "Error"}}},
      {"crash_set_enabled", {{"enabled", "yes"}}},
  });
  // The address is fixed at build time, so the expectations depend on it. With an address, the
  // answers to the report and the feedback are not checked.
  const bool configured = !dumvel::crash::builtin_address().empty();
  EXPECT_EQ(on[0]["ok"], configured);
  // The marker is written whether or not the build has an address.
  EXPECT_TRUE(fs::is_regular_file(marker));
  if (!configured) {
    EXPECT_EQ(on[1]["ok"], false);
    EXPECT_EQ(on[2]["ok"], nullptr);
  }
  // "stack" is left out too, but the first missing key is the one named.
  EXPECT_EQ(on[3]["err"], "invalid args `message` for command `crash_report`: command crash_report missing required key message");
  EXPECT_EQ(on[4]["err"], "invalid args `enabled` for command `crash_set_enabled`: invalid type: string \"yes\", expected a boolean");

  auto off = call({{"crash_set_enabled", {{"enabled", false}}}});
  // As when switching on, the answer tells whether an address is configured, not the new state.
  EXPECT_EQ(off[0]["ok"], configured);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
