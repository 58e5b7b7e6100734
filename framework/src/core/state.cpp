/*
 * Prints the name of the missing type to standard error and aborts without returning.
 */
#include "framework/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace framework {

void missing_state(const char* type_name) {
  std::fprintf(stderr, "fatal: state not managed: %s\n", type_name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace framework
