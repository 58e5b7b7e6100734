#pragma once

namespace framework {

// Gives the calling thread its own alternate signal stack, kept until the thread ends, so a
// fatal-signal handler still runs when the thread has overflowed its own stack. Does nothing
// when the thread already has one. Every thread the program starts calls it through
// set_current_thread_name; threads of libraries (WebKit, GLib, the speech runtime) do not.
void ensure_signal_stack();

}  // namespace framework
