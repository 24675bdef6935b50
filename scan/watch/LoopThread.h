// The watch's loop's thread, as a role the analysis knows (CThreadRole): the state only the loop
// touches is guarded by it, and what only the loop may call requires it. The watch holds it for
// as long as it lives (CWatcher), on the thread that runs it; a handler the loop calls back, and a
// lambda, says that it runs there (g_loopThread.AssertHeld()).
#ifndef MORVILVULFIX_SCAN_WATCH_LOOPTHREAD_H_
#define MORVILVULFIX_SCAN_WATCH_LOOPTHREAD_H_

#include "ThreadSafety.h"

namespace vulfix_scan {

extern CThreadRole g_loopThread;

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_LOOPTHREAD_H_
