#include "db/sealed_file.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "util/atomic_file.hpp"
#include "util/fd.hpp"

namespace dumvel::db {
namespace {

// Large enough that the calls cost nothing beside the bytes, small enough that a piece is
// still in the cache when it is written out or decrypted after its read.
constexpr std::size_t kPiece = 1 << 20;

DbError errno_error(int err) { return DbError::io(std::error_code(err, std::system_category())); }

// Fills `out` from the file: how many bytes came before its end, or the system's error.
std::expected<std::size_t, DbError> read_full(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

DbError aead_error() { return DbError::crypto("aead::Error"); }

// Reads exactly `out.size()` bytes; a file that ends sooner was cut short.
std::expected<void, DbError> read_exact(int fd, std::span<std::uint8_t> out) {
  auto got = read_full(fd, out);
  if (!got) return std::unexpected(got.error());
  if (*got != out.size()) return std::unexpected(aead_error());
  return {};
}

}  // namespace

std::expected<void, DbError> write_sealed(const std::filesystem::path& path, const crypto::Crypto& crypto,
                                          std::span<const std::uint8_t> image) {
  auto io = [](std::error_code ec) { return std::unexpected(DbError::io(ec)); };
  auto file = util::AtomicFile::create(path, 0600);
  if (!file) return io(file.error());
  std::array<std::uint8_t, crypto::kNonceLen> nonce;
  auto cipher = crypto::Cipher::sealing(crypto, nonce);
  if (!cipher) return std::unexpected(cipher.error());
  if (auto written = file->write(nonce); !written) return io(written.error());
  auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(std::min(kPiece, std::max<std::size_t>(image.size(), 1)));
  for (std::size_t at = 0; at < image.size(); at += kPiece) {
    auto plain = image.subspan(at, std::min(kPiece, image.size() - at));
    if (auto sealed = cipher->update(plain, piece.get()); !sealed) return std::unexpected(sealed.error());
    if (auto written = file->write({piece.get(), plain.size()}); !written) return io(written.error());
  }
  std::array<std::uint8_t, crypto::kTagLen> tag;
  if (auto tagged = cipher->finish(tag); !tagged) return std::unexpected(tagged.error());
  if (auto written = file->write(tag); !written) return io(written.error());
  if (auto committed = file->commit(); !committed) return io(committed.error());
  return {};
}

std::expected<ImageBuffer, DbError> read_sealed(const std::filesystem::path& path, const crypto::Crypto& crypto) {
  util::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_error(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < crypto::kNonceLen) return std::unexpected(DbError::crypto("ciphertext too short"));
  if (size < crypto::kNonceLen + crypto::kTagLen) return std::unexpected(aead_error());

  std::array<std::uint8_t, crypto::kNonceLen> nonce;
  if (auto read = read_exact(file.get(), nonce); !read) return std::unexpected(read.error());
  auto cipher = crypto::Cipher::opening(crypto, nonce);
  if (!cipher) return std::unexpected(cipher.error());
  auto image = ImageBuffer::allocate(size - crypto::kNonceLen - crypto::kTagLen);
  if (!image) return std::unexpected(image.error());
  // Each piece is decrypted where it was read, while it is still in the cache.
  auto opened = [&]() -> std::expected<void, DbError> {
    for (std::size_t at = 0; at < image->size(); at += kPiece) {
      auto piece = image->bytes().subspan(at, std::min(kPiece, image->size() - at));
      if (auto read = read_exact(file.get(), piece); !read) return read;
      if (auto open = cipher->update(piece, piece.data()); !open) return open;
    }
    std::array<std::uint8_t, crypto::kTagLen + 1> tag;
    auto read = read_full(file.get(), tag);
    if (!read) return std::unexpected(read.error());
    // Shorter or longer than it was a moment ago: not the file that was sealed.
    if (*read != crypto::kTagLen) return std::unexpected(aead_error());
    return cipher->verify(std::span<const std::uint8_t, crypto::kTagLen>(tag.data(), crypto::kTagLen));
  }();
  if (!opened) {
    OPENSSL_cleanse(image->data(), image->size());
    return std::unexpected(opened.error());
  }
  return std::move(*image);
}

}  // namespace dumvel::db
