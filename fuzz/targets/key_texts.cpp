// The key export text and the key file. Oracle: what reads, written out, reads back the same.
#include "fuzz.hpp"
#include "vendrix_client/e2e/keyring.hpp"

namespace e2e = vendrix_client::e2e;

std::vector<std::string> fuzz::seeds() {
  e2e::Scopes scopes;
  scopes["org:o1"][1] = e2e::KeyText("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  scopes["org:o1"][10] = e2e::KeyText("HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=");
  scopes["account"][2] = e2e::KeyText("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  e2e::Keyring ring;
  ring.accounts["https://vendrix.example|ivanov@example.ru"] =
      e2e::Account{"7c3f3f0e-9a5e-4d0b-8f59-0a4d3c2b1a09", e2e::KeyText("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="), scopes};
  return {std::string(1, '\0') + e2e::export_text(scopes), std::string(1, '\1') + e2e::keyring_text(ring)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto scopes = e2e::parse_export(text))
      fuzz::check(e2e::parse_export(e2e::export_text(*scopes)) == scopes, "an export reads back the same");
  } else if (!text.empty()) {
    if (auto ring = e2e::parse_keyring(text))
      fuzz::check(e2e::parse_keyring(e2e::keyring_text(*ring)) == ring, "a key file reads back the same");
  }
  return 0;
}
