// Sealed items under a fixed key. Oracles: an input sealed opens back to itself, and the
// sealed text with any one byte changed never opens.
#include <sodium.h>

#include "fuzz.hpp"
#include "vendrix_e2e/sealed.hpp"

namespace e2e = vendrix_e2e;

namespace {
const std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const e2e::KeyView key{kKey};
}  // namespace

std::vector<std::string> fuzz::seeds() {
  if (sodium_init() < 0) std::abort();
  return {e2e::seal(key, 1, "case", "title", e2e::bytes_of("Иск о взыскании")), e2e::seal(key, 7, "case", "title", {}),
          e2e::seal(key, 999999999, "case", "title", e2e::bytes_of(std::string(300, 'x')))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  (void)e2e::open(key, "case", "title", input);
  (void)e2e::split(input);
  (void)e2e::version_of(input);
  (void)e2e::is_sealed(input);

  const std::string sealed = e2e::seal(key, 3, "case", "title", {data, size});
  auto opened = e2e::open(key, "case", "title", sealed);
  fuzz::check(opened && std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) == input,
              "a sealed input opens to itself");
  std::string changed = sealed;
  const std::size_t at = size == 0 ? 0 : data[0] % changed.size();
  changed[at] = char(changed[at] ^ (1 + (size > 1 ? data[1] % 127 : 0)));
  // The version digits are not authenticated: a change there may still name version 3.
  if (e2e::version_of(changed) != 3u || e2e::split(changed).has_value() == false ||
      e2e::split(changed)->body != e2e::split(sealed)->body) {
    auto bad = e2e::open(key, "case", "title", changed);
    if (bad && e2e::split(changed) && e2e::split(changed)->body != e2e::split(sealed)->body)
      fuzz::fail("a changed sealed item opened");
  }
  return 0;
}
