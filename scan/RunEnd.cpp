/*
 * Settles a run's exit status: EndRun() deals with a noted fatal failure first, and otherwise
 * leaves the flush and any write error to Finish().
 */
#include "RunEnd.h"

#include <cstddef>
#include <string>
#include <system_error>

#include "ExitCode.h"
#include "Fatal.h"
#include "report/Messages.h"

namespace vulfix_scan {

int Finish(COutput& output, int nExit) {
  if (!output.Flush()) {
    const std::size_t nLeft = output.DroppedRecords();
    Complain("write error: " + std::generic_category().message(output.Error()) +
             (nLeft == 0   ? ""
              : nLeft == 1 ? "; 1 record not written"
                           : "; " + std::to_string(nLeft) + " records not written"));
    return kExitError;
  }
  return nExit;
}

int EndRun(COutput& output, int nExit) {
  if (const int nFatal = FatalError()) {
    // A failed flush goes unreported here: the exit is kExitError either way, and the fatal
    // failure is the one message.
    output.Flush();
    Complain(FatalText(nFatal));
    return kExitError;
  }
  return Finish(output, nExit);
}

}  // namespace vulfix_scan
