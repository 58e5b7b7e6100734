// Sealing and opening a 100 MB recording (files on disk, both ends streamed, each forced to
// disk once) beside raw AES-256-GCM over the same bytes in 1 MiB chunks: in memory (the
// cipher alone), and with the same file work (read the input, write each chunk with its
// tag, force the output to disk once), which is the floor of the path.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "phone_records/seal.hpp"

namespace {

namespace fs = std::filesystem;
namespace seal = dumvel::phone_records::seal;

constexpr std::size_t kBytes = 100'000'000;

struct Files {
  fs::path dir = fs::temp_directory_path() / ("phone-bench-" + std::to_string(::getpid()));
  fs::path sound = dir / "sound.m4a";
  fs::path sealed = dir / "sound.sealed";
  fs::path opened = dir / "opened.m4a";
  fs::path raw_sealed = dir / "raw.sealed";
  fs::path raw_opened = dir / "raw-opened.m4a";
  std::string bytes = std::string(kBytes, '\0');
  seal::Secret key = seal::Secret(32);

  Files() {
    std::mt19937_64 gen(1);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i);
    fs::create_directories(dir);
    std::ofstream(sound, std::ios::binary) << bytes;
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

seal::Header header() { return {1, "2-1/2026", "Иск", "Запись", "2026-12-16", 6'000'000, "Запись.m4a"}; }

void BM_Seal(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state) {
    if (!seal::write(f.sound, f.sealed, header(), f.key.key())) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_Open(benchmark::State& state) {
  auto& f = files();
  if (!seal::write(f.sound, f.sealed, header(), f.key.key())) state.SkipWithError("seal failed");
  std::vector<seal::Secret> keys;
  keys.push_back(f.key.clone());
  for (auto _ : state) {
    if (!seal::open(f.sealed, f.opened, keys)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The anchor: one EVP context, a nonce per chunk, the same bytes in memory.
void BM_RawGcmChunks(benchmark::State& state) {
  auto& f = files();
  std::vector<std::uint8_t> out(seal::kChunk + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, f.key.data(), nullptr);
  std::uint8_t nonce[12] = {};
  for (auto _ : state) {
    for (std::size_t at = 0; at < kBytes; at += seal::kChunk) {
      const int n = static_cast<int>(std::min(seal::kChunk, kBytes - at));
      int len = 0;
      nonce[10] = static_cast<std::uint8_t>(at / seal::kChunk);
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const std::uint8_t*>(f.bytes.data()) + at, n);
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// Whole reads and writes of a descriptor, as the floor needs them.
bool read_all(int fd, std::uint8_t* to, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, to, n);
    if (got <= 0) return false;
    to += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* from, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, from, n);
    if (put <= 0) return false;
    from += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// One pass of the file floor: chunks of `in` (each followed by its tag when opening) through
// the cipher into `out`, then one fsync. False on any failure, a wrong tag included.
bool raw_gcm_file(const fs::path& in, const fs::path& out, const std::uint8_t* key, bool encrypt) {
  const int from = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::uint8_t> chunk(seal::kChunk + seal::kTagBytes);
  std::vector<std::uint8_t> result(seal::kChunk + seal::kTagBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = from >= 0 && to >= 0 && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0);
  std::uint8_t nonce[12] = {};
  for (std::size_t at = 0; ok && at < kBytes; at += seal::kChunk) {
    const std::size_t n = std::min(seal::kChunk, kBytes - at);
    int len = 0;
    int tail = 0;
    nonce[10] = static_cast<std::uint8_t>(at / seal::kChunk);
    ok = read_all(from, chunk.data(), encrypt ? n : n + seal::kTagBytes) &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1) &&
         (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, seal::kTagBytes, chunk.data() + n)) &&
         EVP_CipherUpdate(ctx, result.data(), &len, chunk.data(), static_cast<int>(n)) &&
         EVP_CipherFinal_ex(ctx, result.data() + len, &tail) &&
         (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, seal::kTagBytes, result.data() + n)) &&
         write_all(to, result.data(), encrypt ? n + seal::kTagBytes : n);
  }
  EVP_CIPHER_CTX_free(ctx);
  ok = ok && ::fsync(to) == 0;
  if (from >= 0) ::close(from);
  if (to >= 0) ok = ::close(to) == 0 && ok;
  return ok;
}

// The file floor of BM_Seal (argument 0) and of BM_Open (argument 1).
void BM_RawGcmFiles(benchmark::State& state) {
  auto& f = files();
  const bool encrypt = state.range(0) == 0;
  if (!encrypt && !raw_gcm_file(f.sound, f.raw_sealed, f.key.data(), true)) state.SkipWithError("raw seal failed");
  for (auto _ : state) {
    const bool ok = encrypt ? raw_gcm_file(f.sound, f.raw_sealed, f.key.data(), true)
                            : raw_gcm_file(f.raw_sealed, f.raw_opened, f.key.data(), false);
    if (!ok) state.SkipWithError("raw file pass failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawGcmChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawGcmFiles)->ArgName("open")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
