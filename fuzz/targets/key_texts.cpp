// The key export text, the key file, the import of an export into a key file held in
// memory, and the names of key spaces; the first byte picks which. Oracles: what reads,
// written out, reads back the same; an import that fails leaves the key file as it was,
// and one that succeeds, made again, adds nothing.
#include <memory>

#include "fuzz.hpp"
#include "vendrix_client/e2e/keyring.hpp"
#include "vendrix_client/e2e/local.hpp"
#include "vendrix_client/e2e/scope.hpp"

namespace e2e = vendrix_client::e2e;

namespace {

constexpr const char* kAccount = "https://vendrix.example|ivanov@example.ru";

e2e::Scopes sample_scopes() {
  e2e::Scopes scopes;
  scopes["org:o1"][1] = e2e::KeyText("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  scopes["org:o1"][10] = e2e::KeyText("HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=");
  scopes["account"][2] = e2e::KeyText("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  return scopes;
}

e2e::Keyring sample_ring() {
  e2e::Keyring ring;
  ring.accounts[kAccount] =
      e2e::Account{"7c3f3f0e-9a5e-4d0b-8f59-0a4d3c2b1a09", e2e::KeyText("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="), sample_scopes()};
  return ring;
}

void import_into_memory(std::string_view text) {
  static const std::string before = e2e::keyring_text(sample_ring());
  auto store = std::make_shared<vendrix_client::store::MemoryStore>(before);
  const e2e::Keys keys(store);
  const e2e::AccountKey account = [] { return std::expected<std::string, vendrix_client::Error>(kAccount); };
  auto added = e2e::import_keys(keys, account, text);
  if (!added) {
    auto after = store->load();
    fuzz::check(after.has_value() && *after == before, "a failed import changed the key file");
    return;
  }
  auto again = e2e::import_keys(keys, account, text);
  fuzz::check(again.has_value() && *again == 0, "an import made twice added keys the second time");
}

}  // namespace

std::vector<std::string> fuzz::seeds() {
  e2e::Scopes other;
  other["org:o2"][3] = e2e::KeyText("BQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU=");
  other["org:o1"][1] = e2e::KeyText("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  return {std::string(1, '\0') + e2e::export_text(sample_scopes()), std::string(1, '\1') + e2e::keyring_text(sample_ring()),
          std::string(1, '\2') + e2e::export_text(other), std::string(1, '\3') + "org:o1-Коллегия_2"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto scopes = e2e::parse_export(text))
        fuzz::check(e2e::parse_export(e2e::export_text(*scopes)) == scopes, "an export reads back the same");
      break;
    case 1:
      if (text.empty()) break;
      if (auto ring = e2e::parse_keyring(text))
        fuzz::check(e2e::parse_keyring(e2e::keyring_text(*ring)) == ring, "a key file reads back the same");
      break;
    case 2: import_into_memory(text); break;
    default: (void)e2e::is_org_scope(text); break;
  }
  return 0;
}
