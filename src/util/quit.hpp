// The program's quit as every transfer and wait in flight sees it: raised when the application
// ends (app_quit, the end of headless input, the last window), so that no network call, pause
// or render wait keeps a quitting process alive, and the next start finds the database free.
//
//   curl_easy_setopt(h, ...); util::curl::end_at_quit(h);    // a transfer ends within its next progress tick
//   if (util::quit::wait_for(pause)) return;                  // a pause ends at once
//
// One application runs in a process at a time (tests run theirs one after another): its start
// lowers the flag again.
#pragma once

#include <chrono>

namespace dumvel::util::quit {

void request();
void clear();
bool requested();
// Waits `d`, or less when the quit comes first; true when it did.
bool wait_for(std::chrono::milliseconds d);

}  // namespace dumvel::util::quit
