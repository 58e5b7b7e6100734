// The floors of the database benchmarks: the least work that gives a sealed database file
// (AES-256-GCM in the file's layout, straight from OpenSSL, in pieces through one small
// buffer) and that reads one back, without SQLite and without the program's own code.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/keychain.hpp"

namespace bench_floor {

using Key = std::array<std::uint8_t, 32>;
constexpr std::size_t kPiece = 1 << 20;

// The database key as the program stores it.
inline std::optional<Key> database_key(std::shared_ptr<platform::CredentialStore> store) {
  auto secret = platform::Keychain(std::move(store), "com.morvanek.dumvel", "db-encryption-key").get();
  if (!secret || !*secret || (*secret)->size() != 32) return std::nullopt;
  Key key;
  std::copy((*secret)->begin(), (*secret)->end(), key.begin());
  return key;
}

inline bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Seals `image` under `key` in pieces into `out_fd`: nonce, ciphertext, tag.
inline bool seal_into(const Key& key, std::span<const std::uint8_t> image, int out_fd) {
  std::uint8_t nonce[12];
  std::uint8_t tag[16];
  std::vector<std::uint8_t> piece(kPiece);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = RAND_bytes(nonce, sizeof nonce) == 1 &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            (out_fd < 0 || write_all(out_fd, nonce, sizeof nonce));
  for (std::size_t at = 0; ok && at < image.size(); at += kPiece) {
    int n = static_cast<int>(std::min(kPiece, image.size() - at));
    int len = 0;
    ok = EVP_EncryptUpdate(ctx, piece.data(), &len, image.data() + at, n) == 1 &&
         (out_fd < 0 || write_all(out_fd, piece.data(), static_cast<std::size_t>(n)));
  }
  int len = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, tag, &len) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
       (out_fd < 0 || write_all(out_fd, tag, sizeof tag));
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Seal, write, fsync, rename over `target`, fsync the folder: what every database write must do.
inline bool seal_and_replace(const Key& key, std::span<const std::uint8_t> image, const std::filesystem::path& target) {
  const std::string temp = target.string() + ".floor";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = seal_into(key, image, fd) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), target.c_str()) == 0;
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  return ok;
}

// Reads the sealed file at `path` and opens it under `key`, each piece decrypted where it was
// read: the image, or nothing when it does not authenticate.
inline std::unique_ptr<std::uint8_t[]> read_and_open(const Key& key, const std::filesystem::path& path,
                                                     std::size_t* size = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  ::fstat(fd, &st);
  const std::size_t n = static_cast<std::size_t>(st.st_size) - 28;
  auto image = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::uint8_t nonce[12];
  std::uint8_t tag[16];
  auto read_all = [&](std::uint8_t* out, std::size_t want) {
    while (want > 0) {
      ssize_t got = ::read(fd, out, want);
      if (got <= 0) return false;
      out += got;
      want -= static_cast<std::size_t>(got);
    }
    return true;
  };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = read_all(nonce, sizeof nonce) && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1;
  for (std::size_t at = 0; ok && at < n; at += kPiece) {
    const std::size_t step = std::min(kPiece, n - at);
    int len = 0;
    ok = read_all(image.get() + at, step) &&
         EVP_DecryptUpdate(ctx, image.get() + at, &len, image.get() + at, static_cast<int>(step)) == 1;
  }
  int len = 0;
  ok = ok && read_all(tag, sizeof tag) && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, tag, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ::close(fd);
  if (!ok) return nullptr;
  if (size != nullptr) *size = n;
  return image;
}

}  // namespace bench_floor
