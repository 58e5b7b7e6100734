// Files, keys and the independent Python reader/writer of the sealed format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phone_records/seal.hpp"
#include "support/python_script.hpp"
#include "vendrix_client/files.hpp"

namespace phone_test {

namespace fs = std::filesystem;
using dumvel::phone_records::seal::Header;
using dumvel::phone_records::seal::Secret;

// An absent file reads as an empty string and not as an error, so a test that expects empty
// content has to check separately that the file exists.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the bytes can be read back
// at once. The parent folder must exist; a failed open is not reported.
inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The same seed gives the same bytes on each run, and a shorter result is the beginning of a
// longer one.
inline std::string noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// key_of(1) holds the bytes 1 to 32. Sums past 255 wrap around, and two different fills differ in
// each byte.
inline Secret key_of(unsigned char fill) {
  Secret k(32);
  for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

inline std::string hex(const Secret& k) { return vendrix_client::files::hex(k.bytes()); }

inline Header sample_header() {
  return {42, "2-17/2026", "О взыскании долга", "Запись 16 дек. 10:15", "2026-12-16", 61'000, "Запись.m4a"};
}

// The test's own Python with the cryptography package: an implementation that shares no
// code with ours.
struct Tool {
  struct Run {
    int code = -1;
    std::string out;
  };
  // Joins the printed lines without line breaks and adds the error output, so on success the
  // result can be compared directly and on failure it explains itself.
  static Run run(std::vector<std::string> args) {
    auto script = test_support::run_python("tests/phone_records/seal_tool.py", std::move(args));
    Run r{script.code, {}};
    for (const auto& line : script.lines) r.out += line;
    r.out += script.err;
    return r;
  }
  static Run seal(const Secret& key, const fs::path& sound, const fs::path& out, const std::string& header,
                  std::optional<std::uint32_t> first = std::nullopt) {
    std::vector<std::string> args{"seal", hex(key), sound, out, header};
    if (first) args.push_back(std::to_string(*first));
    return run(args);
  }
  static Run open(const Secret& key, const fs::path& sealed, const fs::path& out) {
    return run({"open", hex(key), sealed, out});
  }
};

}  // namespace phone_test
