#pragma once
// SIGINT and SIGTERM handled by one waiting thread instead of a handler: each
// other thread blocks them, so the signal reaches only the thread in sigwait.

#include <signal.h>

namespace tovik::util::stop_signals {

// Blocks SIGINT and SIGTERM in the calling thread (threads it starts later
// inherit the mask) and returns the set, for sigwait.
sigset_t block();

// Waits for SIGINT or SIGTERM (blocked by block()) and returns its number.
int wait(const sigset_t& signals);

}  // namespace tovik::util::stop_signals
