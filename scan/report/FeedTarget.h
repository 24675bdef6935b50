// The descriptor the watch's records go to (--feed; FeedTarget in cli/Options.h).
#ifndef MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_
#define MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_

#include <memory>
#include <string>

#include "Status.h"
#include "cli/Options.h"
#include "report/Output.h"

namespace vulfix_scan {

// Opens `target`: the descriptor to write in `nFd` (standard output's, the one given, or one
// opened for it, which the caller then closes: `bOwned`) and how records are framed on it.
Status OpenFeedTarget(const FeedTarget& target, int& nFd, bool& bOwned, Framing& eFraming);

// The output of a feed that is not standard output, and the descriptor opened for it, closed
// once the output is gone.
class CFeedOutput {
 public:
  CFeedOutput() = default;
  ~CFeedOutput();
  CFeedOutput(const CFeedOutput&) = delete;
  CFeedOutput& operator=(const CFeedOutput&) = delete;

  // Opens `target`; standard output opens nothing (Output() stays null).
  Status Open(const FeedTarget& target);
  COutput* Output() { return m_pOutput.get(); }

 private:
  int m_nOwnedFd = -1;
  std::unique_ptr<COutput> m_pOutput;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_
