// An internal invariant that input cannot break: when it breaks anyway, the process ends.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace dumvel::transcript_export {

[[noreturn]] inline void invariant_broken(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace dumvel::transcript_export
