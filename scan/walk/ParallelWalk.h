// The walk on several threads (Walk() with WalkOptions::nThreads > 1).
#ifndef MORVILVULFIX_SCAN_WALK_PARALLELWALK_H_
#define MORVILVULFIX_SCAN_WALK_PARALLELWALK_H_

#include <string>

#include "walk/Walker.h"

namespace vulfix_scan {

// Walks `strRoot` as Walk() does, on options.nThreads threads of its own.
bool WalkInParallel(const std::string& strRoot, const WalkOptions& options, IWalkVisitor& visitor);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WALK_PARALLELWALK_H_
