// The plug-in loaded once for a whole process, for fuzz and benchmark hosts that have no test
// fixture to open and close it.
#ifndef MORVILVULFIX_TESTKIT_PROCESSPLUGIN_H_
#define MORVILVULFIX_TESTKIT_PROCESSPLUGIN_H_

#include <morvilVulFix/IVulFixInterface.h>

namespace vulfix_testkit {

// Loads the plug-in at `pszPath` on the first call and returns its worker; later calls return
// the same worker, whatever path they name. The plug-in stays loaded until the process ends.
// Ends the process with status 2 and a message when the plug-in cannot be loaded.
IVulFixInterface& ProcessWorker(const char* pszPath);

}  // namespace vulfix_testkit

#endif  // MORVILVULFIX_TESTKIT_PROCESSPLUGIN_H_
