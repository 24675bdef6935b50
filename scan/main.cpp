// vulfix-scan: puts the libmorvilVulFix plug-in to work on real files, with the system's clock and
// event sources.
#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in

#include "Program.h"
#include "watch/WatchEnv.h"

int main(int argc, char** argv) {
  vulfix_scan::CSystemWatchEnv watchEnv;
  return vulfix_scan::RunProgram(argc, argv, watchEnv);
}
