// Keeps what the watch reported true: answers the events of the tree, walks what they ask to be
// walked, every root again after a lost event, and a mount made or unmade; after a load, has
// every root walked again beside the loop (CReconcileWalk) while it goes on answering events;
// withdraws what a root gone held. Owns the match set and the feed that writes it, and is the
// scanner's sink from its construction: every match a query finds comes here.
#ifndef MORVILVULFIX_SCAN_WATCH_RECONCILER_H_
#define MORVILVULFIX_SCAN_WATCH_RECONCILER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Scanner.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "report/Printer.h"
#include "watch/DirectoryWatches.h"
#include "watch/MatchSet.h"
#include "watch/ReconcileWalk.h"
#include "watch/Roots.h"
#include "watch/ServiceNotify.h"
#include "watch/Settler.h"
#include "watch/Signals.h"
#include "watch/WalkVisitor.h"
#include "watch/WatchEnv.h"
#include "watch/WatchFeed.h"
#include "watch/WatchLog.h"

namespace vulfix_scan {

// The loop's thread calls it, but for what the walks and the matching thread do (IMatchSink,
// IWalkHost, IReconcileHost).
class CReconciler final : public IMatchSink, private IWalkHost, private IReconcileHost {
 public:
  using Clock = IWatchEnv::Clock;

  // `worker` is the plug-in `scanner` asks, which the walk after a load asks too.
  CReconciler(const Options& options, IWatchEnv& env, IVulFixInterface& worker, CScanner& scanner,
              CPrinter& printer, CRoots& roots, CDirectoryWatches& watches, CSignals& signals,
              CServiceNotifier& notify);
  // A walk after a load still under way is cancelled, and waited for.
  ~CReconciler();
  CReconciler(const CReconciler&) = delete;
  CReconciler& operator=(const CReconciler&) = delete;

  // Starts the feed, with the first load's rules (CWatchFeed::Start(): a failure is a state
  // directory refused, and nothing is written). A generation that is the clock's for want of a
  // count is said, with why, in a "generation" line.
  Status StartFeed(std::size_t nRules, const std::string& strDigest);
  // The first walk: each directory is watched before it is read, and what it holds queried
  // unless --no-initial-scan.
  void FirstWalk();
  // After a load of the document whose SHA-256 is `strDigest`: what the new rules match, against
  // what was reported, by a walk of everything beside the loop, which answers the events that
  // come meanwhile with the new rules as well. Returns true when that walk runs, to be finished
  // by FinishReconcile() once ReconcileFd() polls readable; false when it was walked here and
  // then, with no thread to spare.
  bool Reconcile(const std::string& strDigest);
  // The walk after a load: -1 when none runs.
  int ReconcileFd() const { return m_pReconcile != nullptr ? m_pReconcile->Fd() : -1; }
  bool Reconciling() const { return m_pReconcile != nullptr; }
  // After ReconcileFd() polled readable: what the walk did not match again is withdrawn, and the
  // live set synced. Returns false when the walk was cut short by the watch's end (and then
  // withdraws nothing).
  bool FinishReconcile();
  // At the watch's end: a walk after a load still under way ends, withdrawing nothing.
  void EndReconcile();
  // The watch's end: EndReconcile(), then the feed's last record, which says why it ends: a
  // signal, no root left, a root that leads elsewhere (it starts again), or an error.
  void EndWatch();
  // An event of the source.
  void HandleEvent(const FileEvent& event);
  // Answers the paths whose events have settled by now, and when the next are due.
  void AnswerDue();
  Clock::time_point NextDue() const { return m_settler.NextDue(); }
  // The loop's turn at the plug-in, before a reload's walk (see CPluginTurns::CUrgent).
  CPluginTurns& Turns() { return m_turns; }
  // After a change of the mount table, at the mount points `vecPoints`: every mount made or
  // unmade below a root is walked as the root's walk would reach it, watched, and what it hid or
  // shows now withdrawn or reported. A mount over a root itself makes it lead elsewhere. Returns
  // false when that ends the watch.
  bool MountsChanged(const std::vector<std::string>& vecPoints);
  // Watches the way to every root, for a link on it swapped or a folder on it renamed.
  void WatchRootWays();
  // After a change on the way to a root: a root that leads nowhere now is gone; one that leads to
  // another directory than the one watched ends this watch, for it to start again on what the
  // root leads to (StartsAgain(); the watch could not tell otherwise what it has reported under
  // that root's name). Returns false then.
  bool RootsLeadWhereTheyDid();
  bool StartsAgain() const { return m_bStartAgain; }

  // SIGUSR2: the whole live set written again, between a snapshot record and a sync. Returns how
  // many matches it wrote.
  std::size_t SendSnapshot(const char* pszCause);
  // --sync-interval: a sync record, once a walk of everything has written the first.
  void SyncAgain();

  // The line of a load: `nRules` of `strDigest` loaded in `dMilliseconds` at `strLoadedAt`, and
  // what the walk of everything since `walkStart` changed.
  void LogLoad(const std::string& strLabel, std::size_t nRules, const std::string& strDigest,
               double dMilliseconds, const std::string& strLoadedAt, Clock::time_point walkStart);
  WatchSizes Sizes();
  const WatchCounts& Counts() const { return m_counts; }
  std::size_t Live();
  // The same without taking the match set's lock, which the caller may hold (a record waiting
  // for room in the output's queue): any thread.
  std::size_t LiveNow() const { return m_pLiveNow->load(std::memory_order_relaxed); }
  // Whether a root went, a mount could not be watched, or a walk ran out of descriptors or
  // memory.
  bool HadError() const { return m_bError || m_nStarved.load() != 0; }
  // How many entries walks could not read for want of descriptors or memory, and the errno of
  // the first.
  std::size_t Starved() const { return m_nStarved.load(); }
  int StarvedErrno() const { return m_nStarvedErrno.load(); }

  // IMatchSink: called from the thread that matched, the walk's matching thread among them. What
  // it writes, the printer writes.
  void OnMatch(const std::string& strPath, const std::string& strRule) override;
  bool Flush() override { return m_printer.Flush(); }
  bool Failed() const override { return m_printer.Failed(); }

 private:
  // What a walk of everything does with what it no longer finds: the first walk finds the match
  // set empty; one after a load or an overflow reconciles it, and withdraws what it did not
  // match again. Whatever walks, a match is written only when its path is new to the set or its
  // rule changed.
  enum class Report { kEvery, kChanges };
  // A file found by a walk may still be open for the write that made it; the first close after
  // writing that comes this soon after the walk ends that same write and is not asked about
  // again. Only such closes: a close changes what the file holds, which no query reads unless
  // -t e (and then the path is settled and answered anyway), whereas an entry renamed into its
  // place, made, or removed is answered whatever the grace (CSettler::Written()).
  static constexpr auto kWalkedGrace = std::chrono::seconds(1);

  // IWalkHost
  bool StopAsked() override { return m_signals.StopAsked(); }
  bool StopSeen() const override { return m_signals.StopSeen(); }
  void Entered(const std::string& strPath, int nFd, std::size_t nRoot, long long nDepth,
               bool bWatch) override;
  void Appeared(const std::string& strPath, unsigned char nType, std::size_t nRoot) override;
  void Warn(const std::string& strPath, const Status& why) override;
  void Starved(const std::string& strPath, int nErrno) override;

  // IReconcileHost: the walk after a load, from its threads.
  void WalkMatched(const std::string& strPath, const std::string& strRule) override;
  bool OutputFailed() const override { return m_printer.Failed(); }
  bool FlushOutput() override { return m_printer.Flush(); }
  void WalkEntered(int nFd) override { Source().Entered(nFd); }
  void WalkWarn(const std::string& strPath, const Status& why) override { Warn(strPath, why); }
  void WalkStarved(const std::string& strPath, int nErrno) override { Starved(strPath, nErrno); }
  void WalkSays(const std::string& strMessage) override { Complain(strMessage); }
  bool AnsweredByLoop(const std::string& strPath) override {
    CMutexLock lock(m_matchMutex);
    return m_bReconciling && m_newer.Covers(strPath);
  }
  // The walk after a load cancelled and waited for; the match set no longer takes its matches.
  void StopReconcileWalk();
  // At its end: what it did not match again, and the loop did not look at, withdrawn, and a sync.
  void WithdrawNotMatchedAgain() VULFIX_REQUIRES(m_matchMutex);
  // The loop's thread looks at `strPath` (with `bTree`, at all below it too): while a walk after
  // a load runs, its answers there are older than the loop's.
  void LoopLooks(const std::string& strPath, bool bTree);

  void HandleEventIn(const FileEvent& event, const CWatchSet::Directory& directory);
  // After the mode of the directory at `strPath` (below the root `nRoot`) changed: whether what
  // a walk by this process sees of it changed, and if so it is done: a directory readable now,
  // that a walk could not read, is walked; one no longer readable has what was found in it
  // withdrawn and its watches dropped.
  bool PermissionsChanged(const std::string& strPath, std::size_t nRoot);
  void WalkEverything(WalkPurpose ePurpose, Report eReport);
  CScanner::RootWalk RootWalk(WalkPurpose ePurpose);
  bool WalkPath(const std::string& strPath, std::size_t nRoot, bool bEnter, WalkPurpose ePurpose,
                IMatchSink* pSink = nullptr);
  // A match the loop's thread found, its records naming `pWriter` as who wrote the path when it
  // is known.
  void LoopMatched(const std::string& strPath, const std::string& strRule, const Writer* pWriter);
  void Answer(const std::string& strPath, std::size_t nRoot, const Writer* pWriter = nullptr);
  void WalkMount(const std::string& strPath, std::size_t nRoot);
  void RootGone(std::size_t nRoot);
  void WithdrawTree(const std::string& strPath);
  void WithdrawBelow(const std::string& strPath);
  // Whether -t e is among the kinds selected: then what an entry holds decides whether it is
  // reported, and every change of a file's size and of a directory's entries is looked at.
  bool EmptinessSelects() const;
  // Whether the walk is to watch a directory it enters `nDepth` below its root.
  bool NeedsWatch(long long nDepth) const;
  IEventSource& Source() { return m_watches.Source(); }

  const Options& m_options;
  IWatchEnv& m_env;
  IVulFixInterface& m_worker;
  CScanner& m_scanner;
  CPrinter& m_printer;
  const WalkOptions& m_walk;  // what the scan's walks select, and so the watch's too
  CRoots& m_roots;
  CDirectoryWatches& m_watches;
  CSignals& m_signals;
  CServiceNotifier& m_notify;
  CSettler m_settler;    // the loop's thread's
  CAppeared m_appeared;  // what a walk of entries made or moved in found, for the settler
  std::vector<std::pair<std::string, std::size_t>> m_vecDue;  // AnswerDue()'s

  // The match set, and what the queries that feed it are to report. Taken by OnMatch(), which a
  // walk's matching thread calls, and by the loop's thread.
  CMutex m_matchMutex;
  CMatchSet m_matches VULFIX_GUARDED_BY(m_matchMutex);
  // Its size, read without the lock (LiveNow()).
  const std::atomic<std::size_t>* const m_pLiveNow = &m_matches.SizeNow();
  // In the last walk of everything.
  std::size_t m_nAdded VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::size_t m_nChanged VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::size_t m_nWithdrawn VULFIX_GUARDED_BY(m_matchMutex) = 0;
  // While a walk of everything runs: what it reported, to open a burst for each after it.
  bool m_bCollectReported VULFIX_GUARDED_BY(m_matchMutex) = false;
  std::vector<std::string> m_vecReported VULFIX_GUARDED_BY(m_matchMutex);
  // Writes the records, numbered in the order they reach the output.
  CWatchFeed m_feed VULFIX_GUARDED_BY(m_matchMutex);
  // The walk after a load, while it runs beside the loop (the loop's thread's), with the pass
  // its matches are counted in, what it added and changed, and what it reported, to open a burst
  // for each after it. Set while it runs: what the loop looked at since it began, whose answers
  // stand against the walk's (CNewerAnswers).
  std::unique_ptr<CReconcileWalk> m_pReconcile;
  // The loop's questions to the plug-in come before the walk's.
  CPluginTurns m_turns;
  bool m_bReconciling VULFIX_GUARDED_BY(m_matchMutex) = false;
  unsigned long m_nReconcilePass VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::size_t m_nReconcileAdded VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::size_t m_nReconcileChanged VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::vector<std::string> m_vecReconcileReported VULFIX_GUARDED_BY(m_matchMutex);
  CNewerAnswers m_newer VULFIX_GUARDED_BY(m_matchMutex);
  // A walk of everything on the loop (after lost events) came while the walk after a load ran,
  // which it cancelled: it did that walk's work too.
  bool m_bReconcileCovered = false;
  // The paths Warn() has named; the walk's threads take it.
  CMutex m_warnedMutex;
  std::set<std::string> m_warned VULFIX_GUARDED_BY(m_warnedMutex);
  // Of them, the directories a walk could not read for want of permission, to be walked once
  // their mode lets it (PermissionsChanged()).
  std::set<std::string> m_denied VULFIX_GUARDED_BY(m_warnedMutex);
  // Numbers the queries and walks, for the match set; written by the loop's thread before the
  // walk's threads start.
  unsigned long m_nPass = 0;
  WatchCounts m_counts;  // the loop's thread's
  bool m_bError = false;
  std::atomic<std::size_t> m_nStarved{0};  // the walk's threads count them
  std::atomic<int> m_nStarvedErrno{0};
  bool m_bStartAgain = false;  // a root leads elsewhere: the watch is to start again on it
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_RECONCILER_H_
