// One host as its feed shows it, for the page of --report: the live set rebuilt from the records
// as any consumer rebuilds it (a start drops it, a snapshot's matches refill it), the last sync
// checked against it, the changes most recent first with who made them, and what a start found
// changed while the watch was stopped. Read from the native records, as a file (--feed=FILE) or
// an export of the journal (journalctl -o json) holds them, one a line.
#ifndef MORVILVULFIX_SCAN_REPORT_HOSTVIEW_H_
#define MORVILVULFIX_SCAN_REPORT_HOSTVIEW_H_

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vulfix_scan {

struct HostChange {
  std::string strTime;
  std::string strEvent;   // "match", "clear", "change"
  std::string strReason;  // a change's reason ("modified", "while stopped", ...), else empty
  std::string strFound;   // with "while stopped": what was found ("appeared", "gone", ...)
  std::string strPath;
  std::string strOldPath;  // "renamed": where it was
  std::string strRule;
  std::string strWho;     // who made it, in words; empty when the record names no one
  std::string strSha256;  // what the file holds, where the record says
};

// What a state directory's baseline holds, set by the caller (ReportRun): the page shows it.
struct BaselineView {
  bool bRead = false;
  std::string strDirectory;
  std::string strRefused;  // why it could not be used, when it could not
  std::string strWritten;
  unsigned long long nGeneration = 0;
  std::size_t nFiles = 0;
  std::map<std::string, std::size_t> byRule;  // rule text: how many files
  // Each file it holds that is not as it was, as found now: "gone", "modified", "attributes",
  // "replaced"; path, what.
  std::vector<std::pair<std::string, std::string>> vecDiffers;
};

struct HostView {
  // The most changes kept (the most recent), and the most paths the page lists for a rule.
  static constexpr std::size_t kRecentChanges = 200;
  static constexpr std::size_t kPathsPerRule = 500;

  std::string strSource;
  std::string strHost;
  std::string strMachine;
  std::string strInstance;
  unsigned long long nGeneration = 0;
  std::string strStarted;     // the last start's time
  std::string strLastRecord;  // the last record's time
  std::string strRulesDigest;
  std::vector<std::string> vecRoots;
  std::size_t nRules = 0;
  std::size_t nStarts = 0;
  std::map<std::string, std::string> live;  // path: rule text
  bool bSync = false;                       // a sync since the last start
  std::size_t nSyncLive = 0;
  std::string strSyncSha256;
  std::string strSyncTime;
  bool bSyncAgrees = false;   // the live set rebuilt up to the last sync is what it said
  bool bSyncNewer = false;    // matches have come or gone since the last sync
  std::string strStopReason;  // the run's last record, once it came
  std::string strStopTime;
  std::size_t nChanges = 0;       // records of changes since the last start, a walk's matches aside
  std::deque<HostChange> recent;  // most recent first
  std::vector<HostChange> vecStopped;  // "while stopped", at the last start
  std::size_t nRecords = 0;            // records read
  std::size_t nUnread = 0;             // lines that are no record (log lines aside)
  std::size_t nGaps = 0;               // records lost or repeated, as the seq shows
  BaselineView baseline;
};

// Builds a HostView from record lines, one at a time. Not thread-safe.
class CHostFeed {
 public:
  explicit CHostFeed(HostView& view) : m_view(view) {}
  // One line of the feed: a native record, a log line (passed over), or a journal export's
  // entry holding one in MESSAGE (as a string, or as an array of bytes).
  void Take(std::string_view line);
  // Once every line is in.
  void Finish();

 private:
  void TakeRecord(const std::string& strRecord);
  HostView& m_view;
  long long m_nLastSeq = -1;
  // Within the first walk's matches or a snapshot's, up to its sync: the live set as it is, no
  // change of it.
  bool m_bState = false;
};

// The SHA-256 of the text records a scan --sort prints for `live`: what a sync's "sha256" is.
std::string LiveDigest(const std::map<std::string, std::string>& live);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_REPORT_HOSTVIEW_H_
