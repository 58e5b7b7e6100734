/*
 * Computes an Argon2id hash by running the `argon2` command-line program. The password goes in
 * through one pipe and the hash comes back as hex through another. Each failure, from a missing
 * tool to unreadable output, ends in an empty optional.
 */
#include "support/argon2_tool.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace test_support {
namespace {

// Accepts lower-case digits only, in pairs: "1f" becomes 1 * 16 + 15 = 31. An odd length or any
// other character gives nullopt.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> argon2id_tool(std::string_view password, std::string_view salt,
                                                       std::uint32_t memory_kib, std::uint32_t passes,
                                                       std::uint32_t lanes) {
  // The salt travels as a command-line argument, which ends at the first zero byte, so such a salt
  // would be cut short.
  if (salt.find('\0') != std::string_view::npos) return std::nullopt;
  int in[2], out[2];
  if (::pipe(in) != 0) return std::nullopt;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  // Asks for 32 bytes of raw hash, printed as 64 hex digits.
  std::vector<std::string> args{"argon2", std::string(salt), "-id", "-t", std::to_string(passes), "-k",
                                std::to_string(memory_kib), "-p", std::to_string(lanes), "-l", "32", "-r"};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn is
  // over.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // If the child kept a copy of the write end of its own input, it would never see the end of the
  // password.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "argon2", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  // The tool reads the password from standard input as it is, without a newline.
  for (std::size_t done = 0; done < password.size();) {
    ssize_t n = ::write(in[1], password.data() + done, password.size() - done);
    // A write may take only part of the password or be interrupted by a signal; the loop goes on
    // from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  // The write end is closed by now, so the tool has the whole password. Reading goes on until it
  // closes its output.
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The child is waited for even if its output was empty, so that no zombie process stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return from_hex(text);
}

}  // namespace test_support
