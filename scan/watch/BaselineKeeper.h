// The watch's baseline (watch/Baseline.h) from the start to the end of a run: read at the start
// and, when it is this machine's and roots' and whole, continued (the start record names its run,
// and the first walk writes only what differs from it); kept again after each sync and once more
// as the watch ends, so that the next start continues this run. Only with JSON records and a
// state directory: the baseline speaks for what a consumer of the feed holds.
#ifndef MORVILVULFIX_SCAN_WATCH_BASELINEKEEPER_H_
#define MORVILVULFIX_SCAN_WATCH_BASELINEKEEPER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Status.h"
#include "watch/Baseline.h"
#include "watch/FeedIdentity.h"
#include "watch/MatchSet.h"
#include "watch/WatchFeed.h"

namespace vulfix_scan {

// Not thread-safe: the live set's, under its lock, but for Write(), which its caller makes
// without it.
class CBaselineKeeper {
 public:
  // `strDirectory`: the state directory, or empty; `bEnabled`: the records are JSON.
  CBaselineKeeper(std::string strDirectory, bool bEnabled)
      : m_strDirectory(std::move(strDirectory)), m_bEnabled(bEnabled && !m_strDirectory.empty()) {}

  bool Enabled() const { return m_bEnabled; }

  // Before the start record: reads the baseline of the roots `start.vecRoots` on the machine
  // `strMachine`, and where `bWalk` (a first walk follows, which alone can tell what differs)
  // and it can be had, fills in `start`'s run to continue. A baseline there that cannot be
  // trusted (corrupt, cut short, another machine's or roots') is refused: the failure says why,
  // and the run starts afresh.
  Status Prepare(const std::string& strMachine, FeedStart& start, bool bWalk);
  // After the start record: whether it continues the baseline's run. When not, the baseline is
  // taken away (it no longer tells what a consumer holds); the failure of that, if any.
  Status Started(const FeedStart& start);
  bool Continuing() const { return m_bContinuing; }

  // During the first walk of a run that continues: the baseline's entry of `strPath`, or null.
  const BaselineEntry* Find(const std::string& strPath) const;
  // Its end: calls `gone` with each path the baseline holds that is not live in `matches`, in
  // byte order, and forgets the baseline.
  void EndContinuing(const CMatchSet& matches, const std::function<void(const std::string&)>& gone);

  // After a sync, or as the watch ends: the baseline of `matches` for the run `identity`, with
  // the rules of `strRulesDigest` in force, made now to be written by Write() once the live
  // set's lock is let go. Nothing without a state directory.
  void Due(const CMatchSet& matches, const FeedIdentity& identity,
           const std::string& strRulesDigest, const std::vector<std::string>& vecRoots);
  // What Due() made, taken; null when nothing is due.
  std::unique_ptr<Baseline> TakeDue() { return std::move(m_pDue); }
  // Writes `baseline` into the state directory; a live set too large for a baseline takes the
  // one there away. Any thread, without the live set's lock.
  Status Write(const Baseline& baseline) const;

 private:
  const std::string m_strDirectory;
  const bool m_bEnabled;
  bool m_bContinuing = false;
  std::map<std::string, BaselineEntry> m_continued;  // the baseline's entries, while continuing
  std::unique_ptr<Baseline> m_pDue;
};

// How the file of `entry` differs from `file` as found now: "replaced", "modified",
// "attributes", or null when it is as it was (or either's facts are not known).
const char* DifferenceFrom(const BaselineEntry& entry, const FileState& file);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_BASELINEKEEPER_H_
