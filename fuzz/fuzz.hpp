// What a fuzz target gives the driver besides LLVMFuzzerTestOneInput.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Valid inputs made by the project's own writers: the corpus the mutations start from.
std::vector<std::string> seeds();

// An oracle's failure: a crash the driver records like any other.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "oracle failed: %s\n", what);
  std::abort();
}
inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
