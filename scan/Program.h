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

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_PROGRAM_H_
