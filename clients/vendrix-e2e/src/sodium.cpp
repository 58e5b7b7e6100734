/*
 * Starts libsodium once and turns a broken invariant into a stderr message and an abort.
 */
#include "sodium.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vendrix_e2e::detail {

void ready() {
  // A repeated sodium_init returns 1, so only negative results are failures.
  static const bool ok = sodium_init() >= 0;
  if (!ok) die("libsodium не запускается");
}

void die(const char* why) {
  std::fprintf(stderr, "vendrix-e2e: %s\n", why);
  std::abort();
}

}  // namespace vendrix_e2e::detail
