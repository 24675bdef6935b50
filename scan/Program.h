// The whole of vulfix-scan but its main(): main() runs it with the system's watch environment, a
// test host with one of its own.
#ifndef MORVILVULFIX_SCAN_PROGRAM_H_
#define MORVILVULFIX_SCAN_PROGRAM_H_

#include "watch/WatchEnv.h"

namespace vulfix_scan {

// Reads the options and dispatches: the help, the version, the check report, the explanations,
// the watch (with `watchEnv`'s clock and event source) or the scan. Returns the exit status; what
// it could not handle on its way (memory that ran out, say) is said and is an error.
int RunProgram(int argc, char** argv, IWatchEnv& watchEnv);

// Blocks the signals a watch answers (SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2) in the calling
// thread, so that one that comes before the watch reads them waits for it. Safe to call before
// anything else in the process has run, a sanitizer's runtime and every constructor included:
// main.cpp has the dynamic loader call it first (.preinit_array).
#if defined(__clang__) || defined(__GNUC__)
#define VULFIX_BEFORE_ANYTHING __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define VULFIX_BEFORE_ANYTHING
#endif
VULFIX_BEFORE_ANYTHING void HoldWatchSignals();

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_PROGRAM_H_
