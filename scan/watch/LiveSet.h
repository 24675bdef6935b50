// The matches the watch has reported and not withdrawn, with the feed that writes their records:
// the one object of the watch that other threads write to (a walk's matching thread, a reload's
// walk), behind one mutex, so that the records reach the output in the order of their numbers.
// Every match is counted in a pass (a query, a walk of everything, a reload's walk), which tells
// what a walk no longer found.
#ifndef MORVILVULFIX_SCAN_WATCH_LIVESET_H_
#define MORVILVULFIX_SCAN_WATCH_LIVESET_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "Scanner.h"
#include "Status.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "report/MatchSink.h"
#include "report/Printer.h"
#include "watch/MatchSet.h"
#include "watch/ReconcileWalk.h"
#include "watch/WatchFeed.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// Any thread. Each call writes its records under the set's lock, and then, with no lock held,
// waits for room in the output's queue (COutput::AwaitRoom()): a reader that is slow holds up
// whoever wrote, never a lock.
//
// It is the scanner's sink from its construction: a match a query finds is a match of the
// latest pass begun (BeginPass(), BeginWalk()), with no writer named; CAnswer names one.
class CLiveSet final : public IMatchSink {
 public:
  // What the last walk of everything changed: its line's counts.
  struct Counts {
    std::size_t nAdded = 0;
    std::size_t nChanged = 0;
    std::size_t nWithdrawn = 0;
    std::size_t nLive = 0;
  };
  // A reload's walk, closed (CloseReload()).
  struct Closed {
    bool bCovered = false;   // a walk of everything on the loop did its work since it began
    bool bWithdrew = false;  // what it did not match again was withdrawn, and a sync written
    std::vector<std::string> vecReported;  // what it reported, to open a burst for each
  };

  CLiveSet(const Options& options, CScanner& scanner, CPrinter& printer);
  CLiveSet(const CLiveSet&) = delete;
  CLiveSet& operator=(const CLiveSet&) = delete;

  // The feed's first record (CWatchFeed::Start()).
  Status Start(std::size_t nRules, const std::string& strDigest,
               const std::vector<std::string>& vecRoots, bool bSnapshot, Status& uncounted);
  // The feed's last record, which says why the watch ends.
  void Stop(const char* pszReason);
  // The whole live set again, between a snapshot record and a sync; returns how many.
  std::size_t Snapshot(const char* pszCause);
  // A sync, once a walk of everything has written the first.
  void SyncIfSynced();

  // A pass of the loop's: the one path `strPath` answered, or with `bTree` a walk of all below
  // it; what a reload's walk finds there from now on is older than the loop's answer. Returns the
  // pass's number, which the matches found meanwhile are counted in.
  unsigned long BeginPass(const std::string& strPath, bool bTree);
  // After the pass `nPass` answered `strPath`: withdrawn when it matched before and not in the
  // pass (gone, or no longer selected).
  void WithdrawIfStale(const std::string& strPath, unsigned long nPass);
  // A walk of everything on the loop, a pass of its own: it counts what it adds, changes and
  // withdraws for its line, and covers a reload's walk under way, whose work it does (the reload's
  // walk is cancelled and its matches no longer taken).
  unsigned long BeginWalk();
  // Its end: with `bWithdraw`, what the pass did not match is withdrawn; unless `bStopped`
  // (the watch ends, or the output failed), a sync. Returns what it reported.
  std::vector<std::string> EndWalk(unsigned long nPass, bool bWithdraw, bool bStopped);
  // Withdraws `strPath` and everything below it; only what is below it.
  void WithdrawTree(const std::string& strPath);
  void WithdrawBelow(const std::string& strPath);
  // Withdraws what below `strPath` (itself included) the pass `nPass` did not match, then a sync.
  void WithdrawStaleTree(const std::string& strPath, unsigned long nPass);

  // A reload's walk, which `pWalk` makes beside the loop for the rules of `strDigest` (the
  // records name them from now on): its matches are counted in a pass of their own, and taken
  // where the loop has not answered since; a walk of everything on the loop cancels it.
  void OpenReload(const std::string& strDigest, CReconcileWalk* pWalk);
  // From the reload's walk's threads: a match, and whether the loop has answered a path since.
  void ReloadMatched(const std::string& strPath, const std::string& strRule);
  bool AnsweredByLoop(const std::string& strPath);
  // The reload's walk over: with `bWithdraw`, what it did not match again and the loop did not
  // look at is withdrawn, and a sync written, unless a walk of everything covered it.
  Closed CloseReload(bool bWithdraw);

  // What the last walk of everything (or reload's walk) changed, and what is live.
  Counts LastWalk();
  std::size_t Size();
  // The same without the lock: any thread, whatever it holds.
  std::size_t SizeNow() const { return m_pSizeNow->load(std::memory_order_relaxed); }

  // IMatchSink: the scanner's matches, from the thread that matched.
  void OnMatch(const std::string& strPath, const std::string& strRule) override;
  bool Flush() override { return m_printer.Flush(); }
  bool Failed() const override { return m_printer.Failed(); }

  // The sink of one answer of the loop's, its records naming `pWriter` (null: none) as who wrote
  // the path. Lives as long as the answer's walk.
  class CAnswer final : public IMatchSink {
   public:
    CAnswer(CLiveSet& live, const Writer* pWriter) : m_live(live), m_pWriter(pWriter) {}
    void OnMatch(const std::string& strPath, const std::string& strRule) override {
      m_live.Matched(strPath, strRule, m_pWriter);
    }
    bool Flush() override { return m_live.Flush(); }
    bool Failed() const override { return m_live.Failed(); }

   private:
    CLiveSet& m_live;
    const Writer* const m_pWriter;
  };

 private:
  // A match of the latest pass.
  void Matched(const std::string& strPath, const std::string& strRule, const Writer* pWriter);
  // What the loop looked at, for a reload's walk under way.
  void Looks(const std::string& strPath, bool bTree) VULFIX_REQUIRES(m_mutex);
  // No lock held: room in the output's queue for what was written.
  void AwaitRoom() VULFIX_EXCLUDES(m_mutex) { m_printer.AwaitRoom(); }

  CPrinter& m_printer;
  CMutex m_mutex;
  CMatchSet m_matches VULFIX_GUARDED_BY(m_mutex);
  const std::atomic<std::size_t>* const m_pSizeNow = &m_matches.SizeNow();
  CWatchFeed m_feed VULFIX_GUARDED_BY(m_mutex);  // writes the records, numbered in their order
  // Numbers the passes: the loop's, a walk of everything's, a reload's walk's.
  unsigned long m_nPass VULFIX_GUARDED_BY(m_mutex) = 0;
  // In the last walk of everything, or the last reload's walk.
  Counts m_last VULFIX_GUARDED_BY(m_mutex);
  // While a walk of everything runs: what it reported.
  bool m_bCollect VULFIX_GUARDED_BY(m_mutex) = false;
  std::vector<std::string> m_vecReported VULFIX_GUARDED_BY(m_mutex);
  // A reload's walk, while it runs: its pass, what it added and changed, what it reported, what
  // the loop looked at since it began (whose answers stand against the walk's), and whether a
  // walk of everything covered it.
  CReconcileWalk* m_pReload VULFIX_GUARDED_BY(m_mutex) = nullptr;
  unsigned long m_nReloadPass VULFIX_GUARDED_BY(m_mutex) = 0;
  Counts m_reload VULFIX_GUARDED_BY(m_mutex);
  std::vector<std::string> m_vecReloadReported VULFIX_GUARDED_BY(m_mutex);
  CNewerAnswers m_newer VULFIX_GUARDED_BY(m_mutex);
  bool m_bReloadCovered VULFIX_GUARDED_BY(m_mutex) = false;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_LIVESET_H_
