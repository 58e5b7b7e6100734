// The end-to-end texts that arrive from outside: Base64, key texts, wrapped keys and
// blind-index values. Oracles: strict Base64 that decodes encodes back to the same text;
// the blind index of any value is a blind index, and the same each time.
#include <sodium.h>

#include "fuzz.hpp"
#include "vendrix_e2e/base64.hpp"
#include "vendrix_e2e/blind_index.hpp"
#include "vendrix_e2e/keys.hpp"
#include "vendrix_e2e/sealed.hpp"
#include "vendrix_e2e/wrap.hpp"

namespace e2e = vendrix_e2e;

namespace {
const std::array<std::uint8_t, 32> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                           7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
}  // namespace

std::vector<std::string> fuzz::seeds() {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> sk;
  crypto_box_keypair(pk.data(), sk.data());
  std::vector<std::string> out = {e2e::to_base64(kKey), e2e::to_base64(pk), "QQ==", "QUI=", "QUJD",
                                  e2e::keyed_hash(e2e::KeyView{kKey}, e2e::bytes_of("ivanov@example.ru"))};
  if (auto w = e2e::wrap(e2e::KeyView{kKey}, e2e::to_base64(pk), e2e::wrap_aad("case", 1, "device-1")))
    out.push_back(*w);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto bytes = e2e::from_base64(text)) fuzz::check(e2e::to_base64(*bytes) == text, "Base64 reads back as written");
  (void)e2e::secret_from_base64(text);
  (void)e2e::key_from_b64(text);
  (void)e2e::is_public_key(text);
  (void)e2e::is_keyed_hash(text);
  (void)e2e::is_wrapped(text);
  (void)e2e::unwrap(text, e2e::KeyView{kKey}, e2e::wrap_aad("case", 1, "device-1"));
  const std::string index = e2e::keyed_hash(e2e::KeyView{kKey}, {data, size});
  fuzz::check(e2e::is_keyed_hash(index) && index == e2e::keyed_hash(e2e::KeyView{kKey}, {data, size}),
              "a blind index is a blind index, the same each time");
  return 0;
}
