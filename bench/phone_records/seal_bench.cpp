// Sealing and opening a 100 MB recording (files on disk, both ends streamed, each forced to
// disk once) beside raw AES-256-GCM over the same bytes in 1 MiB chunks in memory: the
// anchor is the cipher alone, so the difference is the format's file work.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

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

BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawGcmChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
