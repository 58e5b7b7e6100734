// Quitting while calls wait on servers that never answer: the process ends within moments,
// not at the calls' time limits (15 s for a court page, 20 s for the service), and a start
// right after opens the database instead of finding it still held.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "support/app_session.hpp"
#include "support/child.hpp"
#include "support/sample_case.hpp"

namespace dumvel::quit_test {
namespace {

using framework::Json;
using namespace std::chrono_literals;

// Takes connections on 127.0.0.1 and never answers them.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(at.sin_port);
  }
  ~SilentServer() {
    for (int fd : taken_) ::close(fd);
    ::close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string origin(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
  // A client connected; its connection stays open and unanswered. False when none came in `limit`.
  bool wait_connection(std::chrono::milliseconds limit) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    taken_.push_back(fd);
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

class QuitInFlight : public ::testing::Test {
 protected:
  // Sends `cmd` and leaves its answer owed.
  void send(test_support::Child& run, int id, const std::string& cmd, const Json& args) {
    run.write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  // Quits the run with app_quit; how long the process took to end after it.
  std::chrono::milliseconds quit(test_support::Child& run) {
    const auto asked = std::chrono::steady_clock::now();
    send(run, 99, "app_quit", Json::object());
    const auto code = run.wait(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(code, std::optional<int>(0)) << run.read_stderr();
    return took;
  }
  // A run on the home AppSession uses, started by hand so that its answers may stay owed.
  test_support::Child start(const std::map<std::string, std::string>& extra) {
    auto env = test_support::isolated_env(root.path());
    env["DUMVEL_CREDENTIALS"] = "file:" + root.path() + "/credentials";
    for (const auto& [k, v] : extra) env[k] = v;
    return test_support::Child(test_support::dumvel_binary(), {"--headless"}, env);
  }
  void expect_next_start_opens(const std::map<std::string, std::string>& env) {
    test_support::AppSession next(root.path(), env);
    auto listed = next.call("list_cases");
    EXPECT_TRUE(listed.ok) << listed.error();
  }

  test_support::TempDir root;
  SilentServer silent;
};

// Without the stop the process lived on for 30 s (the court check's two requests, the
// service call and its retry, each to its limit); measured with it, it ends in 0.1 to 0.3 s
// (libcurl asks a waiting transfer's progress callback at least once a second). The bound
// leaves room for a loaded or sanitized run and stays far below the old wait.
constexpr auto kQuitBound = 5s;

TEST_F(QuitInFlight, AQuitDuringACourtCheckOfASilentSiteEndsAtOnce) {
  // The court site is reached through a proxy that never answers: only loopback is contacted.
  const std::map<std::string, std::string> env{{"http_proxy", silent.origin("http")}, {"no_proxy", ""}};
  std::int64_t case_id = 0;
  {
    test_support::AppSession app(root.path(), env);
    auto made = app.call("create_case", {{"case", test_support::sample_case()}});
    ASSERT_TRUE(made.ok) << made.error();
    case_id = made.value["id"].get<std::int64_t>();
    auto linked = app.call("attach_case_source",
                           {{"caseId", case_id},
                            {"input", {{"cardUrl", "http://sud.sudrf.ru/modules.php?name=sud_delo&srv_num=1"
                                                   "&name_op=case&case_id=77"}}}});
    ASSERT_TRUE(linked.ok) << linked.error();
  }
  auto run = start(env);
  send(run, 1, "run_case_sync", {{"caseId", case_id}});
  ASSERT_TRUE(silent.wait_connection(30s));
  const auto took = quit(run);
  EXPECT_LT(took, kQuitBound);
  std::printf("quit during a court check ended the process in %lld ms\n", static_cast<long long>(took.count()));
  expect_next_start_opens(env);
}

TEST_F(QuitInFlight, AQuitDuringASlowServiceCallEndsAtOnce) {
  const std::map<std::string, std::string> env;
  auto run = start(env);
  send(run, 1, "plugin:vendrix|sign_in",
       {{"server", silent.origin("https")}, {"email", "anna@example.test"}, {"password", "пароль"}});
  ASSERT_TRUE(silent.wait_connection(30s));
  const auto took = quit(run);
  EXPECT_LT(took, kQuitBound);
  std::printf("quit during a service call ended the process in %lld ms\n", static_cast<long long>(took.count()));
  expect_next_start_opens(env);
}

}  // namespace
}  // namespace dumvel::quit_test
