/*
 * Keeps one running instance per user and identifier by means of a Unix socket in the runtime
 * directory. At setup a launch first tries to connect: if an instance answers, it sends its
 * working directory and arguments, waits for a one-byte acknowledgement and asks the app to exit.
 * If nobody listens, it binds the socket itself and starts a thread that receives later launches
 * and posts them to the app. Guard owns the socket path, the descriptors and that thread, and
 * stops them in order.
 */
#include "framework/single_instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "framework/process.hpp"
#include "fd.hpp"

#include <sys/file.h>
#include <fcntl.h>

namespace framework {

namespace {

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The kernel supplies the peer's credentials, so the other process cannot choose them. Both ends
// check: the new launch before it sends, the listener before it reads.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a vanished peer
    // into an error return, where SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Message: the working directory, then each argument, each ended by a NUL byte.
std::string encode(const std::string& cwd, const std::vector<std::string>& args) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

// Reverses encode. Empty arguments survive, but bytes after the last NUL are dropped, so a message
// cut off in mid-argument loses that argument.
std::vector<std::string> decode(const std::string& data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0') {
      parts.push_back(data.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

enum class Handover { Done, NoPeer, Failed };

// NoPeer is kept for the two errors that show nobody is listening, because the caller then unlinks
// the socket file. Any other trouble is Failed, which leaves the file in place.
Handover hand_over(const sockaddr_un& addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return Handover::Failed;
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return (errno == ECONNREFUSED || errno == ENOENT) ? Handover::NoPeer : Handover::Failed;
  }
  if (!same_user(fd.fd)) return Handover::Failed;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!write_all(fd.fd, encode(ec ? std::string() : cwd.string(), command_line_args()))) return Handover::Failed;
  ::shutdown(fd.fd, SHUT_WR);
  // The acknowledgement may take up to five seconds. A peer that accepts but stays silent gives
  // Failed, not NoPeer, so its socket is not taken over.
  char ack = 0;
  pollfd p{fd.fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1 || ::recv(fd.fd, &ack, 1, 0) != 1) return Handover::Failed;
  return Handover::Done;
}

struct Guard {
  std::filesystem::path path;
  Fd listener;
  Fd wake;  // an eventfd: readable once the thread is asked to stop
  std::jthread thread;
  // The thread works with the bare descriptor numbers of listener and wake, so it is joined while
  // those members still exist. The socket file is removed only if this process bound it; a launch
  // that handed over leaves the running instance's file alone.
  ~Guard() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (listener.fd >= 0) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

// Waits until `fd` is readable or `wake` is; false on stop, time-out or error.
bool wait_readable(int fd, int wake, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins when both descriptors are ready at once.
    return n > 0 && p[1].revents == 0 && p[0].revents != 0;
  }
}

// Reads until the sender shuts down its side, two seconds pass without data, a stop arrives or the
// size exceeds 1 MiB. Whatever has come in by then is returned, so the result may be incomplete.
std::string read_message(int fd, int wake) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_readable(fd, wake, 2000)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > (1u << 20)) break;
  }
  return data;
}

// Sleeps in poll until a launch connects or the stop request wakes it: the exit waits for nothing.
void serve(App& app, int listener, int wake, const SecondLaunch& callback, std::stop_token stop) {
  // Nothing reads the eventfd back, so after this write it stays readable and each later wait
  // returns at once. If the stop was requested before this line, the callback runs right here.
  const std::stop_callback on_stop(stop, [wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    if (!wait_readable(listener, wake, -1)) continue;
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.fd < 0 || !same_user(conn.fd)) continue;
    auto parts = decode(read_message(conn.fd, wake));
    // A stop also cuts read_message short, so the possibly partial launch is dropped without an
    // acknowledgement.
    if (stop.stop_requested()) break;
    std::string cwd = parts.empty() ? std::string() : parts.front();
    // The parts "/home/u", "--open", "x" give cwd "/home/u" and args "--open", "x".
    std::vector<std::string> args(parts.begin() + (parts.empty() ? 0 : 1), parts.end());
    App* a = &app;
    // The callback is posted to the app, not called on this thread. The acknowledgement below
    // therefore means that the launch was queued, not that the callback has run. The app is held
    // by pointer and must outlive the task.
    app.post([a, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
      callback(*a, std::move(args), std::move(cwd));
    });
    write_all(conn.fd, std::string(1, '\1'));
  }
}

// Success covers three outcomes: the guard is off for lack of a runtime directory, the launch was
// handed over and the exit requested, or this process now listens.
std::expected<void, std::string> take_or_hand_over(App& app, Guard& guard, const SecondLaunch& callback) {
  auto dir = app.paths().runtime_dir();
  if (!dir) {
    std::fprintf(stderr, "single-instance guard off: %s\n", dir.error().c_str());
    return {};
  }
  guard.path = *dir / (app.context().identifier + ".instance");
  sockaddr_un addr{};
  if (!make_address(guard.path, addr)) return std::unexpected(std::string("runtime directory path too long"));
  // Launches at the same moment take turns, so exactly one of them binds.
  auto lock_path = guard.path.string() + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd >= 0) ::flock(lock.fd, LOCK_EX);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  // Twenty rounds with 20 ms pauses give about 400 ms of waiting, besides the time spent in
  // hand_over.
  for (int attempt = 0; attempt < 20; ++attempt) {
    switch (hand_over(addr)) {
      case Handover::Done:
        app.exit(0);
        return {};
      case Handover::Failed:
        return std::unexpected("cannot reach the running instance at " + guard.path.string());
      case Handover::NoPeer:
        break;
    }
    // Nobody answers: a socket file left by a crash refuses connections; take its place.
    ::unlink(guard.path.c_str());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.fd, 16) == 0) {
      // The descriptors move into guard before their numbers are copied for the thread, since fd
      // and wake are locals of this function.
      guard.listener = std::move(fd);
      guard.wake = std::move(wake);
      const int listener = guard.listener.fd;
      const int wake_fd = guard.wake.fd;
      guard.thread = std::jthread([&app, listener, wake_fd, callback](std::stop_token stop) {
        set_current_thread_name("single-instance");
        serve(app, listener, wake_fd, callback, stop);
      });
      return {};
    }
    // Another launch bound it between our connect and bind: ask it instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(std::string("single-instance guard could not be taken"));
}

}  // namespace

Plugin single_instance_plugin(SecondLaunch on_second_launch) {
  // Shared because Guard holds a thread and cannot be copied, while the setup lambda can. The
  // socket is served until the last copy of that lambda is gone.
  auto guard = std::make_shared<Guard>();
  Plugin p;
  p.name = "single-instance";
  p.setup = [guard, on_second_launch](App& app) { return take_or_hand_over(app, *guard, on_second_launch); };
  return p;
}

}  // namespace framework
