// The client's keyring reads on every call: e2e_key on a keyring of 1,000 keys beside
// parsing that text alone, and e2e_seal/e2e_open of 1 KiB with the key held (keyrings of
// 1 and 200 scopes) beside the library's seal/open.
#include <benchmark/benchmark.h>

#include "vendrix_client/client.hpp"
#include "vendrix_client/e2e/keyring.hpp"
#include "vendrix_e2e/vendrix_e2e.hpp"

namespace {

using namespace vendrix_client;
namespace lib = vendrix_e2e;

const std::string kServer = "https://s.example";
// This key joins the same server and address that client_with puts into its session, so the
// keyring and the session name one account. Change them together.
const std::string kAccount = kServer + "|me@x.ru";

// A keyring of `scopes` scopes ("org:s0", …) with `versions` keys each.
std::string keyring_of(int scopes, int versions) {
  // Keys are random on each call, but the shape is fixed: scopes count from s0 and versions from
  // 1. So keyring_of(10, 100) holds org:s0 to org:s9 with versions 1 to 100 each, 1,000 keys in
  // all.
  e2e::Keyring k;
  e2e::Account& a = k.accounts[kAccount];
  a.device = e2e::uuid_v4();
  a.secret = e2e::KeyText(lib::key_to_b64(lib::new_device_secret().key()));
  for (int s = 0; s < scopes; ++s)
    for (int v = 1; v <= versions; ++v)
      a.scopes["org:s" + std::to_string(s)][v] = e2e::KeyText(lib::key_to_b64(lib::new_space_key().key()));
  return e2e::keyring_text(k);
}

Client client_with(const std::string& keyring) {
  auto session = std::make_shared<MemoryStore>(Saved{kServer, "me@x.ru", "Me", "u1", "r"}.to_text());
  return Client(Program{"dumvel", "Dumvel", "1.4.3"}, session).with_keys(std::make_shared<MemoryStore>(keyring));
}

void E2eKeyOf1000(benchmark::State& state) {
  const Client client = client_with(keyring_of(10, 100));
  // Scope s5 and version 50 both exist in the 10 by 100 keyring and lie in the middle of their
  // ranges.
  for (auto _ : state) benchmark::DoNotOptimize(client.e2e_key("org:s5", 50));
}

void ParseKeyringOf1000(benchmark::State& state) {
  const std::string text = keyring_of(10, 100);
  // The text has the same shape as the keyring E2eKeyOf1000 reads and is built before the loop, so
  // only the parse is timed.
  for (auto _ : state) benchmark::DoNotOptimize(e2e::parse_keyring(text));
}

const std::vector<std::uint8_t> kRecord(1024, 0x41);

void E2eSeal(benchmark::State& state) {
  // The argument is the number of scopes, with one key each; org:s0 exists for any count from 1
  // up, so the sealing call stays the same while the keyring grows.
  const Client client = client_with(keyring_of(static_cast<int>(state.range(0)), 1));
  for (auto _ : state) benchmark::DoNotOptimize(client.e2e_seal("org:s0", "dumvel.case", kRecord));
}

void E2eOpen(benchmark::State& state) {
  const Client client = client_with(keyring_of(static_cast<int>(state.range(0)), 1));
  // Sealed once before the loop, under the same scope and type that the timed open passes.
  const std::string item = *client.e2e_seal("org:s0", "dumvel.case", kRecord);
  for (auto _ : state) benchmark::DoNotOptimize(client.e2e_open("org:s0", "dumvel.case", item));
}

void LibrarySeal(benchmark::State& state) {
  // The key is in hand and its version, 1, is passed directly, so no keyring is involved.
  const lib::Secret key = lib::new_space_key();
  for (auto _ : state) benchmark::DoNotOptimize(lib::seal(key.key(), 1, "org:s0", "dumvel.case", kRecord));
}

void LibraryOpen(benchmark::State& state) {
  const lib::Secret key = lib::new_space_key();
  const std::string item = lib::seal(key.key(), 1, "org:s0", "dumvel.case", kRecord);
  for (auto _ : state) benchmark::DoNotOptimize(lib::open(key.key(), "org:s0", "dumvel.case", item));
}

BENCHMARK(E2eKeyOf1000);
BENCHMARK(ParseKeyringOf1000);
BENCHMARK(E2eSeal)->Arg(1)->Arg(200);
BENCHMARK(LibrarySeal);
BENCHMARK(E2eOpen)->Arg(1)->Arg(200);
BENCHMARK(LibraryOpen);

}  // namespace
