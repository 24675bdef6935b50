// --check: each rule document given read and checked, and its report written.
#ifndef MORVILVULFIX_SCAN_CHECKRUN_H_
#define MORVILVULFIX_SCAN_CHECKRUN_H_

#include "cli/Options.h"
#include "report/Output.h"

namespace vulfix_scan {

// Checks each rule document given, in turn; the exit status is the worst of theirs (a rejected
// one over one with findings under --strict over a clean one).
int RunCheck(const Options& options, COutput& output);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_CHECKRUN_H_
