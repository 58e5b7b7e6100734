// The sealed phone recording, opened in memory. Oracles: only a recording sealed here
// opens, to its own header and sound (no byte of a sealed file can change and still
// open); a failure leaves no sound.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz.hpp"
#include "phone_records/seal.hpp"

namespace seal = dumvel::phone_records::seal;
namespace fs = std::filesystem;

namespace {

struct Sample {
  std::string sealed;
  std::string sound;
};

std::vector<vendrix_e2e::Secret> keys() {
  std::vector<vendrix_e2e::Secret> out;
  for (std::uint8_t fill : {1, 2}) {
    std::vector<std::uint8_t> bytes(vendrix_e2e::kKeyBytes, fill);
    out.push_back(vendrix_e2e::Secret::copy_of(bytes));
  }
  return out;
}
const std::vector<vendrix_e2e::Secret>& the_keys() {
  static const std::vector<vendrix_e2e::Secret> k = keys();
  return k;
}

seal::Header header() {
  return {42, "2-15/2024", "Иванов против ООО «Ромашка»", "Звонок клиенту", "2024-06-01T10:00:00+03:00", 61'500,
          "звонок.m4a"};
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sealed by the project's writer through files once, at start; each with the sound it holds.
std::vector<Sample> make_samples() {
  const fs::path dir = fs::temp_directory_path() / ("dumvel-fuzz-recording-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<Sample> out;
  int n = 0;
  for (const std::string& sound : {std::string(), std::string("ID3\x03 короткий звук"), std::string(3000, '\x5a')}) {
    const fs::path plain = dir / ("sound" + std::to_string(n)), sealed = dir / ("sealed" + std::to_string(n));
    ++n;
    std::ofstream(plain, std::ios::binary) << sound;
    if (!seal::write(plain, sealed, header(), the_keys()[n % 2].key())) fuzz::fail("the writer failed on a seed");
    out.push_back({read(sealed), sound});
  }
  fs::remove_all(dir);
  return out;
}
const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = make_samples();
  return s;
}

}  // namespace

std::vector<std::string> fuzz::seeds() {
  std::vector<std::string> out;
  for (const auto& s : samples()) out.push_back(s.sealed);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> sound{7};  // not empty before: a failure must clear it
  auto opened = seal::open_bytes({data, size}, sound, the_keys());
  if (!opened) {
    fuzz::check(sound.empty(), "a recording that did not open left sound behind");
    return 0;
  }
  const std::string input(fuzz::text(data, size));
  for (const auto& s : samples()) {
    if (s.sealed != input) continue;
    fuzz::check(*opened == header() && std::string(sound.begin(), sound.end()) == s.sound,
                "a recording opened to another header or sound");
    return 0;
  }
  fuzz::fail("a recording opened that was not sealed here");
}
