/*
 * Runs a program with its three standard streams on pipes and gives tests timed access to them,
 * with helpers for CPU time, temporary folders and a separate environment. The constructor forks
 * and keeps the parent's pipe ends; read_line gathers standard output in buffer_ and hands it out
 * line by line, while read_stderr takes whatever is waiting. status_ records that the child has
 * been reaped: wait fills it, and the destructor kills and reaps only while it is empty.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

// The map keeps one entry per name, so an override replaces the inherited value instead of adding
// a second one.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) {
    if (v.empty())
      all.erase(k);
    else
      all[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

void pipe_or_throw(int fds[2]) {
  // Without O_CLOEXEC the child would keep its own copy of in[1] after exec and never see end of
  // input. The copies dup2 makes on 0, 1 and 2 do not carry the flag, so those stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  pipe_or_throw(in);
  pipe_or_throw(out);
  pipe_or_throw(err);
  // The argument and environment arrays are finished before the fork, so the child has only system
  // calls left to make. Their pointers lead into the string vectors, which must not change after
  // this.
  auto env_strings = merged_env(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A child that dies early must fail the test that writes to it, not kill the whole
  // suite with SIGPIPE; the child itself gets the default back.
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in the parent by now; an open out[1] here would keep read_line
  // from ever seeing end of output.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  close_stdin();
  // Once reaped, the number in pid_ may belong to another process, so it must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void Child::write_line(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // A pipe may take only part of the data, so the loop goes on from where the last write stopped.
  // An error other than EINTR, such as EPIPE, ends it without an exception.
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // The reset makes a second call harmless, such as the destructor's after an explicit close.
  in_ = -1;
}

std::optional<std::chrono::milliseconds> cpu_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');  // the command name may hold spaces
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3 (the state) to 13, then utime and stime, in clock ticks.
  for (int i = 3; i <= 13; ++i) fields >> field;
  if (!(fields >> utime >> stime)) return std::nullopt;
  // Multiplying first keeps fractions of a second: at 100 ticks per second, 250 ticks give 2500
  // ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come before the clock: if one read brought "a\nb\n", the second call returns
    // "b" even with a zero timeout.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The process's own descriptor turns readable when it ends: no polling for the exit.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported the way shells do it: SIGKILL (9) becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Rounding up turns 0.4 ms left into a 1 ms poll; truncation would give 0 and stop before the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Without a process descriptor, as on kernels that lack the call, the exit is checked every 10
    // ms.
    if (ended < 0) {
      ::usleep(10000);
      continue;
    }
    pollfd p{ended, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (ended >= 0) ::close(ended);
  if (status_) return status_;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Marks the killed child as reaped, so the destructor leaves pid_ alone; a later wait returns
  // -1, not nullopt.
  status_ = -1;
  return std::nullopt;
}

std::string Child::read_stderr() {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{err_, POLLIN, 0};
    // The zero timeout means this never waits: what the child writes later needs another call.
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string dumvel_binary() {
  const char* dir = std::getenv("DUMVEL_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/src/dumvel";
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so templ itself then holds the created path.
  std::string templ = (std::filesystem::temp_directory_path() / "dumvel-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> isolated_env(const std::string& root) {
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "run", "config", "data", "cache"}) fs::create_directories(fs::path(root) / sub);
  ::chmod((fs::path(root) / "run").c_str(), 0700);
  return {
      {"HOME", root + "/home"},
      {"XDG_RUNTIME_DIR", root + "/run"},
      {"XDG_CONFIG_HOME", root + "/config"},
      {"XDG_DATA_HOME", root + "/data"},
      {"XDG_CACHE_HOME", root + "/cache"},
      {"DUMVEL_CREDENTIALS", "memory"},
  };
}

}  // namespace test_support
