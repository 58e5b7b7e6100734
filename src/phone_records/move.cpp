/*
 * Moves a file by renaming it, and falls back to copying when the rename fails for whatever
 * reason. The copy goes through an AtomicFile in 64 KiB chunks and takes the target name at
 * commit. The source is removed last, so a failure before that leaves it in place.
 */
#include "phone_records/move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "util/atomic_file.hpp"
#include "util/fd.hpp"

namespace dumvel::phone_records {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> copy_in_place(const fs::path& from, const fs::path& to) {
  // Never through a link, never waiting on a FIFO, and only a regular file is copied.
  const util::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(last_error());
  // The check is on the open descriptor, so the file checked is the one that is read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Private audio, as every sound the program keeps.
  auto out = util::AtomicFile::create(to, 0600);
  if (!out) return std::unexpected(out.error());
  std::array<std::uint8_t, 1 << 16> chunk;
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    if (auto written = out->write(std::span(chunk.data(), static_cast<std::size_t>(n))); !written) return written;
  }
  return out->commit();
}

}  // namespace

std::expected<void, std::error_code> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A rename replaces an existing file at the target without asking, so the caller must pick a
  // free name.
  fs::rename(from, to, ec);
  if (!ec) return {};
  if (auto copied = copy_in_place(from, to); !copied) return copied;
  std::error_code ignored;
  fs::remove(from, ignored);
  return {};
}

}  // namespace dumvel::phone_records
