// The matches the watch has reported and not withdrawn, with the feed that writes their records:
// the one object of the watch that other threads write to (a walk's matching thread, a reload's
// walk), behind one mutex, so that the records reach the output in the order of their numbers.
// Every match is counted in a pass (a query, a walk of everything, a reload's walk), which tells
// what a walk no longer found.
#ifndef MORVILVULFIX_SCAN_WATCH_LIVESET_H_
#define MORVILVULFIX_SCAN_WATCH_LIVESET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Scanner.h"
#include "Status.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "report/MatchSink.h"
#include "report/Printer.h"
#include "watch/BaselineKeeper.h"
#include "watch/ChangeGate.h"
#include "watch/FileLook.h"
#include "watch/HashPool.h"
#include "watch/MatchSet.h"
#include "watch/ReconcileWalk.h"
#include "watch/TreeView.h"
#include "watch/WatchFeed.h"
#include "watch/sources/EventSource.h"

namespace vulfix_scan {

// Any thread. Each call writes its records under the set's lock, and then, with no lock held,
// waits for room in the output's queue (COutput::AwaitRoom()): a reader that is slow holds up
// whoever wrote, never a lock.
//
// It is the scanner's sink from its construction: a match a query finds is a match of the
// latest pass begun (BeginPass(), BeginWalk()), with no writer named; CAnswer names one. Each
// match's file is looked at as it comes (CFileLook, on the thread that tells it), and what it
// is kept: a live match whose file changed is told by a change record (through CChangeGate, for
// the loop's answers), and each withdrawal says why.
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
  // The pool's threads ended first, then the files still waiting their turn closed.
  ~CLiveSet();
  CLiveSet(const CLiveSet&) = delete;
  CLiveSet& operator=(const CLiveSet&) = delete;

  // The roots as walked, for looking at the files the matches are of. Before the first walk.
  void SetRoots(std::vector<CFileLook::Root> vecRoots, bool bFollow);
  // The feed's first record (CWatchFeed::Start()), after reading the baseline the state
  // directory keeps: where it is this machine's and roots' and a first walk follows, the start
  // continues its run. `baseline` says why one was refused, if it was.
  Status Start(FeedStart& start, Status& uncounted, Status& baseline);
  // The feed's last record, which says why the watch ends.
  void Stop(const char* pszReason);
  // The whole live set again, between a snapshot record and a sync; returns how many.
  std::size_t Snapshot(const char* pszCause);
  // A sync, once a walk of everything has written the first.
  void SyncIfSynced();
  // What keeping the baseline last failed of (said once by the loop), taken; ok when nothing.
  Status TakeBaselineFailure();

  // A pass of the loop's: the one path `strPath` answered, or with `bTree` a walk of all below
  // it; what a reload's walk finds there from now on is older than the loop's answer. Returns the
  // pass's number, which the matches found meanwhile are counted in.
  unsigned long BeginPass(const std::string& strPath, bool bTree);
  // After the pass `nPass` answered `strPath`: withdrawn when it matched before and not in the
  // pass (gone, or no longer selected).
  void WithdrawIfStale(const std::string& strPath, unsigned long nPass);
  // A walk of everything on the loop, a pass of its own: it counts what it adds, changes and
  // withdraws for its line, and covers a reload's walk under way, whose work it does (the reload's
  // walk is cancelled and its matches no longer taken). `pszReason` is its matches' ("found",
  // "rules" for a reload's; null for the first walk's, which are the live set).
  unsigned long BeginWalk(const char* pszReason);
  // Its end: with `bWithdraw`, what the pass did not match is withdrawn; unless `bStopped`
  // (the watch ends, or the output failed), a sync. Returns what it reported.
  std::vector<std::string> EndWalk(unsigned long nPass, bool bWithdraw, bool bStopped);
  // Withdraws `strPath` and everything below it; only what is below it. `pszReason` is the
  // clears' ("deleted", "renamed": moved away, "hidden"): files moved away may be met again
  // at their new paths, and are then told as renamed.
  void WithdrawTree(const std::string& strPath, const char* pszReason);
  void WithdrawBelow(const std::string& strPath, const char* pszReason);
  // Withdraws what below `strPath` (itself included) the pass `nPass` did not match, then a sync:
  // a walk of where a file system was mounted or unmounted, which hid or took what it withdraws.
  void WithdrawStaleTree(const std::string& strPath, unsigned long nPass);

  // Whether `strPath` is live: its later writes are looked at again once quiet.
  bool Holds(const std::string& strPath);
  // The entry at the live match `strPath` was removed or renamed away: if the path still matches
  // when it is answered, its file is another (a change, "replaced"), even where the file system
  // gave the new one the old one's inode number.
  void Unlinked(const std::string& strPath);
  // The change records whose turn has come by `now`, written (CChangeGate); when the next is.
  void WriteDueChanges(std::chrono::steady_clock::time_point now) VULFIX_EXCLUDES(m_mutex);
  std::chrono::steady_clock::time_point NextChangeDue();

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
  // What the watch knows of the tree: every pass of the loop's forgets what it looks at again,
  // a walk of everything all of it, and each entry its walks find is told it.
  CTreeView& View() { return m_view; }

  // With --hash: the digests the pool has made, taken, and the records that waited for them
  // written. From a pool's thread, as each is done.
  void TakeDigests() VULFIX_EXCLUDES(m_mutex);

  // IMatchSink: the scanner's matches, from the thread that matched.
  void OnMatch(const std::string& strPath, const std::string& strRule) override;
  bool Flush() override { return m_printer.Flush(); }
  bool Failed() const override { return m_printer.Failed(); }

  // The sink of one answer of the loop's at `now`, its records naming `pWriter` (null: none) as
  // who wrote the path. Lives as long as the answer's walk.
  class CAnswer final : public IMatchSink {
   public:
    CAnswer(CLiveSet& live, const Writer* pWriter, std::chrono::steady_clock::time_point now)
        : m_live(live), m_pWriter(pWriter), m_now(now) {}
    void OnMatch(const std::string& strPath, const std::string& strRule) override {
      m_live.Matched(strPath, strRule, this);
    }
    bool Flush() override { return m_live.Flush(); }
    bool Failed() const override { return m_live.Failed(); }

    const Writer* WrittenBy() const { return m_pWriter; }
    std::chrono::steady_clock::time_point Now() const { return m_now; }

   private:
    CLiveSet& m_live;
    const Writer* const m_pWriter;
    const std::chrono::steady_clock::time_point m_now;
  };

 private:
  // Where a match comes from.
  enum class Origin {
    kWalk,    // a walk on the loop, through the scanner's sink
    kAnswer,  // an answer of the loop's to an event (CAnswer)
    kReload,  // a reload's walk beside the loop
  };
  // A match of the latest pass; `pAnswer` the loop's answer it came of, or null.
  void Matched(const std::string& strPath, const std::string& strRule, const CAnswer* pAnswer);
  // The match of `strPath` to `strRule` in the pass `nPass`, its file `file` as looked at now:
  // the set changed, and the records it asks for written. Returns what it changed.
  // With --hash, `nFd` is its entry, open (O_PATH), which Take() closes or hands to the pool.
  CMatchSet::Change Take(const std::string& strPath, const std::string& strRule,
                         unsigned long nPass, FileState file, Origin eOrigin,
                         const CAnswer* pAnswer, int nFd = -1) VULFIX_REQUIRES(m_mutex);
  // The file `file` of `strPath` looked at anew, `prior` as it was: its digest kept where its
  // facts are the same, else asked of the pool (`nFd` handed over or closed), or why not said.
  void AskDigest(const std::string& strPath, const FileState& prior, FileState& file, int nFd)
      VULFIX_REQUIRES(m_mutex);
  // Looks at `strPath` for a match: its facts, and with --hash its entry kept open in `nFd`.
  FileState LookAt(const std::string& strPath, int& nFd) const;
  // Take() in the first walk of a run that continues: only what differs from the baseline.
  void TakeContinued(const std::string& strPath, const std::string& strRule, const FileState& file)
      VULFIX_REQUIRES(m_mutex);
  // The file of a live match now at `strPath` (`file`, new there) was the live match elsewhere
  // whose path it returns, renamed since; null when not.
  const std::string* RenamedFrom(const std::string& strPath, const FileState& file)
      VULFIX_REQUIRES(m_mutex);
  // Why the live match `strPath` is withdrawn, looked at now: "renamed" (with `pNewPath` set),
  // "deleted", "replaced", else `pszThere` (its file is still there: "attributes", "rules").
  const char* WhyGone(const std::string& strPath, const char* pszThere,
                      const std::string*& pNewPath) VULFIX_REQUIRES(m_mutex);
  // Withdraws the live match `strPath` with the reason `pszReason` (and `pNewPath`): its clear.
  void Cleared(const std::string& strPath, const char* pszReason, const std::string* pNewPath)
      VULFIX_REQUIRES(m_mutex);
  // The clear of a path being taken out of the set (its file still readable there) by a
  // withdrawal of a tree, for `pszReason`: files moved away are remembered, to be told as
  // renamed where they are met again.
  void ClearMoved(const std::string& strPath, const char* pszReason) VULFIX_REQUIRES(m_mutex);
  // The clear of a path being taken out of the set, its reason looked at now (WhyGone()).
  void ClearGone(const std::string& strPath, const char* pszThere) VULFIX_REQUIRES(m_mutex);
  // A clear for a path taken out of the set already, for `pszReason`.
  void WriteClear(const std::string& strPath, const char* pszReason, const std::string* pNewPath)
      VULFIX_REQUIRES(m_mutex);
  // A change record of the live match `strPath`, from `before` to what it is now.
  void WriteChange(const std::string& strPath, const char* pszReason, const FileState& before,
                   const Writer* pWriter, const std::string* pOldPath) VULFIX_REQUIRES(m_mutex);
  // A sync, and the baseline to keep after it.
  void WriteSync() VULFIX_REQUIRES(m_mutex);
  void WriteDueChangesLocked(std::chrono::steady_clock::time_point now) VULFIX_REQUIRES(m_mutex);
  // No lock held: the baseline due, written.
  void KeepBaseline() VULFIX_EXCLUDES(m_mutex);
  // What the loop looked at, for a reload's walk under way.
  void Looks(const std::string& strPath, bool bTree) VULFIX_REQUIRES(m_mutex);
  // No lock held: room in the output's queue for what was written.
  void AwaitRoom() VULFIX_EXCLUDES(m_mutex) { m_printer.AwaitRoom(); }

  // How many files moved away with their directory are remembered, to be told as renamed where
  // they are met again.
  static constexpr std::size_t kMovedAway = 4096;
  // --hash: the pool's threads, and how many files its queue holds. The files it has no room for
  // wait their turn here (m_hashQueued), in the order asked, each with its entry open: at most
  // kHashHeld of them, or a quarter of the limit of descriptors where that is less. Only beyond
  // that does a file's record go at once, "busy".
  static constexpr unsigned kHashThreads = 2;
  static constexpr std::size_t kHashQueue = 256;
  static constexpr std::size_t kHashHeld = 4096;
  // How long a record waits for its file's digest at most, from when its file is handed to the
  // pool ("timed out": a read that hangs, on a file system that does not answer, holds up
  // neither its path's records nor the syncs); and, while files wait to be handed over, how often
  // the loop turns at least, to start the bound of those the pool's threads handed over.
  static constexpr std::chrono::seconds kHashWait{10};
  static constexpr std::chrono::seconds kHashTurn{1};
  // The digests not made in time by `now`, given up on (those still in the pool's queue taken
  // out of it, to make room).
  void GiveUpLateDigests(std::chrono::steady_clock::time_point now) VULFIX_REQUIRES(m_mutex);
  // Hands the files waiting their turn to the pool while it has room, their bound starting at
  // `*pNow`, or at the loop's next turn where null (a pool's thread).
  void HandQueued(const std::chrono::steady_clock::time_point* pNow) VULFIX_REQUIRES(m_mutex);

  CPrinter& m_printer;
  // Whether the records tell what each file is (JSON): the text feed is the live set alone, and
  // its files are not looked at.
  const bool m_bFacts;
  CFileLook m_look;  // set before the first walk, then only read
  CTreeView m_view;  // its own lock, taken under m_mutex
  CMutex m_mutex;
  CMatchSet m_matches VULFIX_GUARDED_BY(m_mutex);
  const std::atomic<std::size_t>* const m_pSizeNow = &m_matches.SizeNow();
  CWatchFeed m_feed VULFIX_GUARDED_BY(m_mutex);   // writes the records, numbered in their order
  CChangeGate m_gate VULFIX_GUARDED_BY(m_mutex);  // when the loop's change records go
  CBaselineKeeper m_baseline VULFIX_GUARDED_BY(m_mutex);
  std::vector<std::string> m_vecRoots VULFIX_GUARDED_BY(m_mutex);  // as given, for the baseline
  Status m_baselineFailure VULFIX_GUARDED_BY(m_mutex);
  bool m_bBaselineFailing VULFIX_GUARDED_BY(m_mutex) = false;  // said once until it works again
  // The reason of the matches of the walk under way on the loop (BeginWalk()).
  const char* m_pszWalkReason VULFIX_GUARDED_BY(m_mutex) = "found";
  // A live match's file found renamed to another path: its path, and where it went, until its
  // clear says so.
  std::map<std::string, std::string> m_renamedTo VULFIX_GUARDED_BY(m_mutex);
  // Files withdrawn as their directory moved away, by identity, the latest last.
  struct MovedAway {
    unsigned long long nDevice;
    unsigned long long nInode;
    std::string strPath;
  };
  std::deque<MovedAway> m_movedAway VULFIX_GUARDED_BY(m_mutex);
  std::string m_strRenamedFrom VULFIX_GUARDED_BY(m_mutex);  // RenamedFrom()'s answer
  // Live matches whose entry was unlinked since they were last looked at (Unlinked()): as many
  // as the live set at most, each forgotten as the path is matched or cleared again.
  std::set<std::string> m_unlinked VULFIX_GUARDED_BY(m_mutex);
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
  // --hash: the digests asked, by ticket, with the path each is for, whether its file is in the
  // pool's hands yet, and when, by the loop's clock, its records stop waiting for it (set as it
  // is handed over on the loop, or at the loop's first turn after; max() until then).
  struct Hashing {
    std::string strPath;
    std::chrono::steady_clock::time_point giveUpAt;
    bool bHanded = false;
  };
  const unsigned long long m_nHashMaxBytes;
  const std::size_t m_nHashHeld;  // kHashHeld, or less where descriptors are fewer
  std::map<unsigned long long, Hashing> m_hashing VULFIX_GUARDED_BY(m_mutex);
  unsigned long long m_nHashTickets VULFIX_GUARDED_BY(m_mutex) = 0;
  // The files the pool had no room for, oldest first, each entry open (closed by ~CLiveSet()
  // where never handed over); and the loop's last turn, by its clock.
  std::deque<HashJob> m_hashQueued VULFIX_GUARDED_BY(m_mutex);
  std::chrono::steady_clock::time_point m_hashTurn VULFIX_GUARDED_BY(m_mutex);
  // Last, so that its threads end before what they call into goes; null without --hash.
  std::unique_ptr<CHashPool> m_pHashes;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_LIVESET_H_
