// The real program run headless in an isolated home, driven one command at a time.
//
//   test_support::TempDir dir;
//   test_support::AppSession app(dir.path());
//   auto r = app.call("create_case", {{"case", ...}});   // r.ok / r.value / r.error
//   app.restart();                                        // same home, same key
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/json.hpp"
#include "support/child.hpp"

namespace test_support {

struct Answer {
  bool ok = false;
  framework::Json value;  // the success value, or the error value
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class AppSession {
 public:
  // Keys live in a file store under `root`, so a restart opens the same database.
  explicit AppSession(const std::string& root, std::map<std::string, std::string> extra_env = {});
  ~AppSession();

  Answer call(const std::string& cmd, const framework::Json& args = framework::Json::object(),
              const std::string& window = "main");
  // Events seen so far, in arrival order.
  const std::vector<framework::Json>& events() const { return events_; }
  // Ends the run (end of input) and starts a new one on the same home. Returns the exit code.
  int restart();
  int stop();
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string data_dir() const;  // the application data directory: beside the keys, under <root>/credentials/data
  std::string stderr_text();
  // The running program's process id (-1 when stopped).
  int pid() const { return child_ ? child_->pid() : -1; }

 private:
  void start();
  std::map<std::string, std::string> env_;
  std::string root_;
  std::unique_ptr<Child> child_;
  std::vector<framework::Json> events_;
  long next_id_ = 1;
};

}  // namespace test_support
