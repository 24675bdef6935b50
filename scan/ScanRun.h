// A run that loads the plug-in with the document: the scan, the watch and the explanations.
#ifndef MORVILVULFIX_SCAN_SCANRUN_H_
#define MORVILVULFIX_SCAN_SCANRUN_H_

#include "cli/Options.h"
#include "report/Output.h"
#include "watch/WatchEnv.h"

namespace vulfix_scan {

// Loads the plug-in and the document, then explains, watches or scans, as `eMode` says.
int RunScan(const Options& options, Mode eMode, COutput& output, IWatchEnv& watchEnv);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_SCANRUN_H_
