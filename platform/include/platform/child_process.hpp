// A child process started from an argument vector (never a shell), with standard input
// on /dev/null and each output stream either discarded or on a pipe. The object owns the
// process: destroying it kills a child that still runs and reaps it. A child gets no other
// descriptor of this process than its three streams and those it is handed, a `ChildFile`
// for each file it is to read or write: every descriptor of the program is close-on-exec,
// and whatever a library left open without it is closed in the child.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace platform {

enum class Output { Discard, Pipe };

// A file this process opened for a child, which reaches it by the path of the descriptor,
// `path_in_child()` ("/proc/self/fd/N"): the file's own name, often a client's, never
// stands in the child's arguments, which every local user can read in /proc/<pid>/cmdline.
// Opening that path opens the same file again with an offset of its own, so the child can
// seek in it. The descriptor is close-on-exec: only the `spawn` it is passed to hands it on.
class ChildFile {
 public:
  // open(2) of `path` with `flags` (O_CLOEXEC is always added) and `mode` for O_CREAT.
  static std::expected<ChildFile, std::error_code> open(const std::filesystem::path& path, int flags,
                                                        mode_t mode = 0);
  ChildFile(ChildFile&& other) noexcept;
  ChildFile& operator=(ChildFile&& other) noexcept;
  ChildFile(const ChildFile&) = delete;
  ChildFile& operator=(const ChildFile&) = delete;
  ~ChildFile();

  int fd() const { return fd_; }
  std::string path_in_child() const;

 private:
  explicit ChildFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The files a child is handed, by reference: `{input, output}`.
using ChildFiles = std::initializer_list<std::reference_wrapper<const ChildFile>>;

class ChildProcess {
 public:
  // `program` is run as given (no PATH search); `args` follow it as argv[1..]. The child
  // keeps each file of `files` open under the same number, and nothing else beyond 0 to 2.
  static std::expected<ChildProcess, std::error_code> spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            Output out, Output err,
                                                            ChildFiles files = {});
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

  // Reads the piped standard output (error) until it closes, then waits for the exit. Past
  // `limit` the child is killed and nullopt answers. The other stream must not be a pipe
  // the child could fill meanwhile.
  std::optional<std::string> read_stdout_until_exit(std::chrono::milliseconds limit);
  std::optional<std::string> read_stderr_until_exit(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  std::optional<std::string> read_until_exit(int& fd, std::chrono::milliseconds limit);
  void close_pipes();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace platform
