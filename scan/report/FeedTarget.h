// The descriptor the watch's records go to (--feed; FeedTarget in cli/Options.h).
#ifndef MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_
#define MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_

#include <string>

#include "Status.h"
#include "cli/Options.h"
#include "report/Output.h"

namespace vulfix_scan {

// Opens `target`: the descriptor to write in `nFd` (standard output's, the one given, or one
// opened for it, which the caller then closes: `bOwned`) and how records are framed on it.
Status OpenFeedTarget(const FeedTarget& target, int& nFd, bool& bOwned, Framing& eFraming);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_
