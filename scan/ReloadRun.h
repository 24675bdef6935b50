// --reload PID: asks the watch of process PID to load its rule document again, and waits for its
// answer (watch/ReloadAnswer.h), so that a service manager's reload says whether it worked.
#ifndef MORVILVULFIX_SCAN_RELOADRUN_H_
#define MORVILVULFIX_SCAN_RELOADRUN_H_

#include "cli/Options.h"

namespace vulfix_scan {

// How long the answer is waited for: a load and the walk of everything it asks, on a large tree,
// within the 90 seconds a service manager gives a reload by default.
inline constexpr int kReloadPatienceSeconds = 80;

// Sends SIGHUP to the watch and waits for the answer to a load that began after it, in the
// watch's state directory (--state-directory, else $STATE_DIRECTORY). A process that is not a
// watch of this program (one that SIGHUP would end, or another program, which it may ask for
// something else) is sent nothing; the answer taken is the watch's own (see watch/ReloadAnswer.h).
// Exit status: 0 once the document is loaded and its walk done (the new rules in force), 2 when
// it was refused (the rules in force stay), as a rejected document is everywhere, or when no
// answer can be had: no state directory, no such process, no watch, one that ends before it
// answers, or none within kReloadPatienceSeconds. Its lines on standard error are in the form
// the run asked for (a JSON line each with --json, as the units run it, and the journal's
// priority before each where standard error is the journal), as the watch's. Never 1: the
// units count 1 a success
// (SuccessExitStatus=1), for the watch's own end, and systemd applies that to ExecReload= too.
int RunReload(const Options& options);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_RELOADRUN_H_
