// A child process started from an argument vector (never a shell), with standard input
// on /dev/null and each output stream either discarded or on a pipe. The object owns the
// process: destroying it kills a child that still runs and reaps it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace platform {

enum class Output { Discard, Pipe };

class ChildProcess {
 public:
  // `program` is run as given (no PATH search); `args` follow it as argv[1..].
  static std::expected<ChildProcess, std::error_code> spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            Output out, Output err);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The read ends of the piped streams; -1 for a discarded one.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Waits for the exit: the exit code, or 128 + the signal that ended it.
  std::expected<int, std::error_code> wait();
  // Sends SIGKILL and reaps the child; harmless once it has ended.
  void kill();

  // Reads the piped standard error until it closes, then waits for the exit. Past
  // `limit` the child is killed and nullopt answers.
  std::optional<std::string> read_stderr_until_exit(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  void close_pipes();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace platform
