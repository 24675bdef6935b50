// vulfix-scan: puts the libmorvilVulFix plug-in to work on real files, with the system's clock and
// event sources.
#include <exception>
#include <new>

#include <ovkhost/OvkHost.h>  // this executable supplies the ovk facilities to the plug-in

#include "ExitCode.h"
#include "Program.h"
#include "report/Messages.h"
#include "watch/WatchEnv.h"

int main(int argc, char** argv) {
  try {
    vulfix_scan::CSystemWatchEnv watchEnv;
    return vulfix_scan::RunProgram(argc, argv, watchEnv);
  } catch (const std::bad_alloc&) {
    vulfix_scan::Complain("out of memory");
  } catch (const std::exception& error) {
    vulfix_scan::Complain(error.what());
  }
  return vulfix_scan::kExitError;
}
