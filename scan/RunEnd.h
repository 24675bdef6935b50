// How a run ends: its output flushed, and a failure on the way said once and made an error.
#ifndef MORVILVULFIX_SCAN_RUNEND_H_
#define MORVILVULFIX_SCAN_RUNEND_H_

#include "report/Output.h"

namespace vulfix_scan {

// Ends a run whose output went to `output`: a failed write turns any result into an error.
int Finish(COutput& output, int nExit);

// Ends a scan or a watch: a failure that ended it on any thread (out of memory, say) is said once
// and makes it an error; the whole records written before it are flushed.
int EndRun(COutput& output, int nExit);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RUNEND_H_
