/*
 * Drives the program as a child process by exchanging one JSON object per line. call() writes a
 * numbered request and reads lines until the answer with that number comes, storing the events it
 * meets on the way. Events are therefore gathered only during a call.
 */
#include "support/app_session.hpp"

#include <stdexcept>

namespace test_support {

using framework::Json;

AppSession::AppSession(const std::string& root, std::map<std::string, std::string> extra_env) : root_(root) {
  env_ = isolated_env(root);
  env_["DUMVEL_CREDENTIALS"] = "file:" + root + "/credentials";
  // Applied last, so a test can override the isolated environment and the key store.
  for (auto& [k, v] : extra_env) env_[k] = v;
  start();
}

AppSession::~AppSession() { stop(); }

void AppSession::start() { child_ = std::make_unique<Child>(dumvel_binary(), std::vector<std::string>{"--headless"}, env_); }

Answer AppSession::call(const std::string& cmd, const Json& args, const std::string& window) {
  if (!child_) throw std::runtime_error("the app is not running");
  long id = next_id_++;
  child_->write_line(Json{{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}}.dump());
  for (;;) {
    // The 30 seconds apply to each line, so every event that arrives starts the limit again.
    auto line = child_->read_line(std::chrono::seconds(30));
    if (!line) throw std::runtime_error("no answer to " + cmd + "; stderr: " + child_->read_stderr());
    Json j = Json::parse(*line);
    if (j.contains("event")) {
      events_.push_back(j);
      continue;
    }
    if (j["id"] != id) continue;
    if (j.contains("ok")) return Answer{true, j["ok"]};
    return Answer{false, j["err"]};
  }
}

// Closing standard input asks the program to end. Stopping twice is harmless and gives 0; -1 means
// that wait() had no exit code.
int AppSession::stop() {
  if (!child_) return 0;
  child_->close_stdin();
  auto code = child_->wait();
  child_.reset();
  return code.value_or(-1);
}

int AppSession::restart() {
  int code = stop();
  start();
  return code;
}

// A run on a file store keeps its data folders beside the keys.
std::string AppSession::data_dir() const { return root_ + "/credentials/data/com.morvanek.dumvel"; }

std::string AppSession::stderr_text() { return child_ ? child_->read_stderr() : std::string(); }

}  // namespace test_support
