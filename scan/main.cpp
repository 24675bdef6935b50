// vulfix-scan: puts the libmorvilVulFix plug-in to work on real files, with the system's clock and
// event sources.
#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in

#include "Program.h"
#include "watch/WatchEnv.h"

namespace {

VULFIX_BEFORE_ANYTHING void HoldSignalsFirst(int, char**, char**) {
  vulfix_scan::HoldWatchSignals();
}

// The first code of the program's own that runs: the dynamic loader calls what .preinit_array
// lists once it has mapped and relocated the libraries, before any constructor of theirs
// (libstdc++'s, the plug-in's host library's) or of this program's. A SIGTERM sent while the
// process starts then waits for the watch, which ends on it as asked, instead of killing it by
// its default action. Only an executable has this array; only the loader's own work comes
// before it.
__attribute__((section(".preinit_array"),
               used)) void (*const kHoldSignalsFirst)(int, char**, char**) = HoldSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  vulfix_scan::CSystemWatchEnv watchEnv;
  return vulfix_scan::RunProgram(argc, argv, watchEnv);
}
