/*
 * Starts a program with posix_spawn, fixes which descriptors it sees, and collects its output and
 * exit status. `spawn` first records the descriptor steps through `route` and `hand_on`, then
 * launches, and keeps only the process id and the read ends of the pipes. In both classes -1 means
 * "nothing owned", which lets moves, repeated closes and destructors run without releasing
 * anything twice. `read_until_exit` drains one pipe against a deadline and then reaps the child;
 * `wait` is the one place that reaps, and `kill` goes through it too.
 */
#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <utility>

extern char** environ;

namespace platform {

namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Owns the list of steps posix_spawn carries out in the child, in the order they were added. It
// cannot be copied, since two owners would destroy the same list twice.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Points `target` of the child at the write end of a new pipe, or at /dev/null.
int route(FileActions& actions, int target, Output how, int& read_end, int& write_end) {
  // The posix_spawn functions return their error number instead of setting errno, so this function
  // answers the same way: 0 or an error number.
  if (how == Output::Discard) return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
  int fds[2];
  // Both pipe ends are close-on-exec, so the child keeps only the copy that dup2 makes at
  // `target`.
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  // Handed to the caller before the next step can fail, so that the caller closes both ends on
  // every path.
  read_end = fds[0];
  write_end = fds[1];
  return posix_spawn_file_actions_adddup2(actions.get(), write_end, target);
}

// Resetting the number makes a second call do nothing, instead of closing a descriptor that has
// since been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps `files` open in the child under their numbers and closes every other descriptor
// but 0 to 2 there. A dup2 onto its own number clears close-on-exec in the child alone
// (POSIX 2024, glibc 2.29): the parent's descriptor stays close-on-exec, so a child
// spawned meanwhile by another thread never gets it. The closing catches what a library
// opened without close-on-exec (libcurl's sockets are so): no child gets a connection.
int hand_on(FileActions& actions, ChildFiles files) {
  // With no files this stays 2: the loop below does nothing and the final step closes everything
  // from 3 up.
  int highest = 2;
  for (const ChildFile& file : files) {
    if (file.fd() <= 2) return EBADF;  // 0 to 2 are the streams
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), file.fd(), file.fd())) return rc;
    highest = std::max(highest, file.fd());
  }
  // Closes the gaps between handed files. For files 5 and 8 it closes 3, 4, 6 and 7, and the last
  // step closes from 9 up.
  for (int fd = 3; fd < highest; ++fd) {
    const bool handed = std::any_of(files.begin(), files.end(), [fd](const ChildFile& f) { return f.fd() == fd; });
    // Closing a number that is not open is no failure of the spawn.
    if (int rc = handed ? 0 : posix_spawn_file_actions_addclose(actions.get(), fd)) return rc;
  }
  return posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1);
}

}  // namespace

std::expected<ChildFile, std::error_code> ChildFile::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return ChildFile(fd);
}

ChildFile::ChildFile(ChildFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Without the self-check, assigning an object to itself would close its own file.
ChildFile& ChildFile::operator=(ChildFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ChildFile::~ChildFile() { close_fd(fd_); }

// Holds because `hand_on` keeps the file under the same number in the child as here.
std::string ChildFile::path_in_child() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args, Output out,
                                                                 Output err, ChildFiles files) {
  FileActions actions;
  if (!actions.ok()) return std::unexpected(std::error_code(ENOMEM, std::system_category()));
  // Made before the pipes, so an early return closes their read ends through the destructor.
  ChildProcess child;
  int out_write = -1;
  int err_write = -1;
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = route(actions, 1, out, child.out_, out_write);
  if (rc == 0) rc = route(actions, 2, err, child.err_, err_write);
  if (rc == 0) rc = hand_on(actions, files);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once `argv_text` is complete, since a growing vector may move its
  // strings. It must outlive the spawn call.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (rc == 0) rc = posix_spawn(&child.pid_, argv_text[0].c_str(), actions.get(), nullptr, argv.data(), environ);
  // The parent must drop its write ends, or the pipe would never report end of file while this
  // process still held one open.
  close_fd(out_write);
  close_fd(err_write);
  if (rc != 0) {
    // After a failed spawn the id is unspecified, and the destructor must not signal whatever
    // number stands there.
    child.pid_ = -1;
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), err_(std::exchange(other.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child is ended and reaped first; overwriting its id would leave it running with no
    // owner.
    kill();
    close_pipes();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill();
  close_pipes();
}

void ChildProcess::close_pipes() {
  close_fd(out_);
  close_fd(err_);
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (pid_ < 0) return std::unexpected(std::error_code(ECHILD, std::system_category()));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  // Once reaped, the id may be reused by another process, so it is forgotten. A second `wait` then
  // answers ECHILD.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
  pid_ = -1;
}

std::optional<std::string> ChildProcess::read_until_exit(int& fd, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  // Fixed once on a clock that wall time changes do not move, so interrupted or partial reads
  // never extend the limit.
  const auto deadline = clock::now() + limit;
  std::string text;
  char buffer[65536];
  while (fd >= 0) {
    // Recomputed on each pass. The cast drops fractions, so less than one millisecond left counts
    // as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      kill();
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline check above ends it
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the last write end is closed, including copies inherited by the child's own
    // children.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close_fd(fd);
  (void)wait();
  return text;
}

std::optional<std::string> ChildProcess::read_stdout_until_exit(std::chrono::milliseconds limit) {
  return read_until_exit(out_, limit);
}

std::optional<std::string> ChildProcess::read_stderr_until_exit(std::chrono::milliseconds limit) {
  return read_until_exit(err_, limit);
}

}  // namespace platform
