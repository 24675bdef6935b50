// The seam between what finds matches (the scanner) and what does something with them (the
// printer, the watch's match set).
#ifndef MORVILVULFIX_SCAN_REPORT_MATCHSINK_H_
#define MORVILVULFIX_SCAN_REPORT_MATCHSINK_H_

#include <string>

namespace vulfix_scan {

// Told of each match a query finds. Called from the thread that asked the plug-in (the matching
// thread in a walk that has one), possibly from several at once: every member is safe for that.
class IMatchSink {
 public:
  virtual void OnMatch(const std::string& strPath, const std::string& strRule) = 0;
  // What has been told so far is to reach its reader now (paths read from standard input are
  // answered as they arrive). Returns false once what is told can go nowhere.
  virtual bool Flush() = 0;
  // Whether what is told can go nowhere any more (a write failed): querying on is useless.
  virtual bool Failed() const = 0;

 protected:
  ~IMatchSink() = default;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_MATCHSINK_H_
