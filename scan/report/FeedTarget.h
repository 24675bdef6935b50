// Where the watch's records go (--feed; FeedTarget in cli/Options.h): the sink of its transport,
// chosen once from the option.
#ifndef MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_
#define MORVILVULFIX_SCAN_REPORT_FEEDTARGET_H_

#include <memory>
#include <string>

#include "Status.h"
#include "cli/Options.h"
#include "report/FeedSink.h"
#include "report/Output.h"

namespace vulfix_scan {

// Opens `target` and sets `pSink` to its sink: a stream on standard output's descriptor, the one
// given, or a file opened for it; the journal's socket. `nOwnedFd` is set to a descriptor opened
// for it, which the caller closes once the sink is gone, or -1.
Status OpenFeedSink(const FeedTarget& target, std::unique_ptr<IFeedSink>& pSink, int& nOwnedFd);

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
