// The primitives beside the raw library calls they are built on: seal/open against bare
// XChaCha20-Poly1305 on the same bytes (the difference is Base64, the prefix and the
// buffers) and beside the AEAD plus OpenSSL's Base64, keyed_hash against one bare HMAC-SHA256 (the difference is the HKDF step).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <vector>

#include "vendrix_e2e/vendrix_e2e.hpp"

namespace {

using namespace vendrix_e2e;

// Returns the first n bytes of a 1 MiB source, so n must not exceed 1 << 20. The result is a
// reference to one static buffer that the next call overwrites: callers that keep it copy it with
// `const auto plain`, while Open hands it straight to seal.
const std::vector<std::uint8_t>& plain_of(std::size_t n) {
  static std::vector<std::uint8_t> bytes(1 << 20, 0x5a);
  static std::vector<std::uint8_t> out;
  out.assign(bytes.begin(), bytes.begin() + n);
  return out;
}

// Nonce, then the raw AEAD of `plain` under `aad`, into `blob` (24 + size + 16 bytes): the
// raw work every floor measures or starts from.
void encrypt_into(std::vector<std::uint8_t>& blob, const Secret& key, const std::vector<std::uint8_t>& plain,
                  const std::string& aad) {
  // The nonce has to be written first, because the encryption below reads it from the start of the
  // blob. A fresh one is drawn on each call, so its cost is part of the floor.
  randombytes_buf(blob.data(), 24);
  unsigned long long n = 0;
  // Ciphertext and the 16-byte tag land right after the nonce, and the blob must already have room
  // for them: 64 bytes of plaintext need 24 + 64 + 16 = 104. The length put in n is not used,
  // since the caller sized the buffer.
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 24, &n, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
                                             blob.data(), key.data());
}

// The raw open of a nonce-first blob into `out`; false when it does not authenticate.
bool decrypt_into(std::vector<std::uint8_t>& out, const Secret& key, const std::uint8_t* blob, std::size_t size,
                  const std::string& aad) {
  unsigned long long n = 0;
  // The size must be at least 24, or the unsigned subtraction wraps. What remains covers
  // ciphertext and tag, so `out` needs room for size - 40 bytes: a blob of 104 opens into 64.
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, blob + 24, size - 24,
                                                    reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                                    blob, key.data()) == 0;
}

std::vector<std::uint8_t> sealed_blob(const Secret& key, const std::vector<std::uint8_t>& plain, const std::string& aad) {
  std::vector<std::uint8_t> blob(24 + plain.size() + 16);
  encrypt_into(blob, key, plain, aad);
  return blob;
}

void Seal(benchmark::State& state) {
  const Secret key = new_space_key();
  const auto plain = plain_of(state.range(0));
  // seal returns a new item on each pass, so its allocations are in the time, unlike in
  // RawEncrypt, which reuses one buffer.
  for (auto _ : state) benchmark::DoNotOptimize(seal(key.key(), 1, "org:bench", "dumvel.case", plain));
  // Throughput counts plaintext bytes, not the longer blob or Base64 text, here and in the raw
  // variants, so the rates compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawEncrypt(benchmark::State& state) {
  const Secret key = new_space_key();
  const auto plain = plain_of(state.range(0));
  const std::string aad = "org:bench|dumvel.case";
  std::vector<std::uint8_t> out(24 + plain.size() + 16);
  for (auto _ : state) {
    encrypt_into(out, key, plain, aad);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Open(benchmark::State& state) {
  const Secret key = new_space_key();
  const std::string item = seal(key.key(), 1, "org:bench", "dumvel.case", plain_of(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(open(key.key(), "org:bench", "dumvel.case", item));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawDecrypt(benchmark::State& state) {
  const Secret key = new_space_key();
  const auto plain = plain_of(state.range(0));
  const std::string aad = "org:bench|dumvel.case";
  // Encrypted once, outside the loop; the decryption must be given the same associated data or the
  // tag does not match.
  const auto blob = sealed_blob(key, plain, aad);
  std::vector<std::uint8_t> out(plain.size());
  for (auto _ : state) {
    if (!decrypt_into(out, key, blob.data(), blob.size(), aad)) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor seal and open are held to: the raw AEAD plus OpenSSL's Base64 of the blob.
void RawEncryptBase64(benchmark::State& state) {
  const Secret key = new_space_key();
  const auto plain = plain_of(state.range(0));
  const std::string aad = "org:bench|dumvel.case";
  std::vector<std::uint8_t> out(24 + plain.size() + 16);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the + 1. For 64 bytes of plaintext the blob is 104 bytes, which gives
  // 35 groups, 140 characters and a buffer of 141.
  std::string text((out.size() + 2) / 3 * 4 + 1, '\0');
  for (auto _ : state) {
    encrypt_into(out, key, plain, aad);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawDecryptBase64(benchmark::State& state) {
  const Secret key = new_space_key();
  const auto plain = plain_of(state.range(0));
  const std::string aad = "org:bench|dumvel.case";
  const auto blob = sealed_blob(key, plain, aad);
  std::string text((blob.size() + 2) / 3 * 4 + 1, '\0');
  // EVP_EncodeBlock returns the length without the NUL, so the resize drops the spare byte. The
  // text length is then a multiple of 4, which EVP_DecodeBlock requires.
  text.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), blob.data(), static_cast<int>(blob.size())));
  // Room for full groups, padding included: 140 characters decode into 105 bytes, one more than
  // the blob's 104.
  std::vector<std::uint8_t> decoded(text.size() / 4 * 3);
  std::vector<std::uint8_t> out(plain.size());
  for (auto _ : state) {
    EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The length passed is the blob's, not the decoded buffer's: EVP_DecodeBlock writes zero bytes
    // for the padding, and counting them as ciphertext would make the tag check fail.
    if (!decrypt_into(out, key, decoded.data(), blob.size(), aad)) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void KeyedHash(benchmark::State& state) {
  const Secret key = new_space_key();
  const std::vector<std::uint8_t> value(32, 0x31);
  for (auto _ : state) benchmark::DoNotOptimize(keyed_hash(key.key(), value));
}

// One HMAC-SHA256 through the same OpenSSL objects keyed_hash uses (fetched once).
void RawHmacSha256(benchmark::State& state) {
  const Secret key = new_space_key();
  const std::vector<std::uint8_t> value(32, 0x31);
  // Fetching the algorithm is a costly lookup, so it is done once here; the loop pays only for a
  // context, the keying and the hash.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL take the string's own length. The parameter keeps a pointer to
  // `digest`, so that array must live as long as the loop uses `params`.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  unsigned char out[32];
  std::size_t n = 0;
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // Each pass keys a new context, so the key setup is timed along with the hash.
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, value.data(), value.size());
    EVP_MAC_final(ctx, out, &n, sizeof out);
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_free(mac);
}

// Sizes are 64 bytes, 4 KiB and 1 MiB, the same for all the AEAD benchmarks so that rows pair up.
// The largest is the whole source in plain_of; a bigger one needs that source enlarged.
BENCHMARK(Seal)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(RawEncrypt)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(Open)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(RawDecrypt)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(RawEncryptBase64)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(RawDecryptBase64)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(KeyedHash);
BENCHMARK(RawHmacSha256);

}  // namespace

BENCHMARK_MAIN();
