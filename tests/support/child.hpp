// A child process for tests: the real dumvel binary with pipes on its standard streams.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Child {
 public:
  // Starts `program` with `args`; `env` entries override (or, with an empty value, unset)
  // variables of this process's environment.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(const std::string& line);
  void close_stdin();
  // The next line of standard output, or nullopt at end of output or after `timeout`. The
  // default is for a program's answers: a minute, since a sanitized program on a loaded
  // machine can take more than ten seconds to start, and the wait ends at the line anyway.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit code, or nullopt if the child has not ended within `timeout` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string read_stderr();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// The processor time (user and system, every thread) process `pid` has used so far, or
// nullopt when it is gone. A loaded machine stretches wall time, not this.
std::optional<std::chrono::milliseconds> cpu_time(int pid);

// The built dumvel program (from DUMVEL_BINARY_DIR, set by ctest).
std::string dumvel_binary();

// A fresh temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Environment for one isolated run: its own home, XDG folders and runtime directory.
std::map<std::string, std::string> isolated_env(const std::string& root);

}  // namespace test_support
