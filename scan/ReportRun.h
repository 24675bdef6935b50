// --report: the page of one host, made from what its watch wrote (its feed, or an export of the
// journal that carried it) and from its state directory's baseline.
#ifndef MORVILVULFIX_SCAN_REPORTRUN_H_
#define MORVILVULFIX_SCAN_REPORTRUN_H_

#include "cli/Options.h"
#include "report/Output.h"

namespace vulfix_scan {

// Reads every source of --report in turn and writes the page to `output`: 0 once written, 2
// when a source cannot be read (said on standard error).
int RunReport(const Options& options, COutput& output);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORTRUN_H_
