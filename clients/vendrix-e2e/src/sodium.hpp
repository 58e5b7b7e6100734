// What every operation needs of libsodium before its first call, and the one way the
// library ends the process when an invariant ordinary input cannot reach breaks.
#pragma once

namespace vendrix_e2e::detail {

// Runs sodium_init once per process; safe from any thread.
void ready();

[[noreturn]] void die(const char* why);

}  // namespace vendrix_e2e::detail
