// What the tree's events ask of the watch, answered on its loop: each event's plan (EventPlan)
// carried out, the paths settled (CSettler) and answered, the walks the loop makes (the first,
// of everything after lost events, of a directory made or moved in, of a mount made or unmade),
// a root gone or leading elsewhere, a directory whose mode changed. What it finds goes to the
// live set, the one object it shares with other threads.
#ifndef MORVILVULFIX_SCAN_WATCH_EVENTANSWERER_H_
#define MORVILVULFIX_SCAN_WATCH_EVENTANSWERER_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Scanner.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "watch/DirectoryWatches.h"
#include "watch/EventLoop.h"
#include "watch/LiveSet.h"
#include "watch/LoopWalkHost.h"
#include "watch/Roots.h"
#include "watch/ServiceNotify.h"
#include "watch/Settler.h"
#include "watch/Signals.h"
#include "watch/Unreadable.h"
#include "watch/WalkVisitor.h"
#include "watch/WatchEnv.h"
#include "watch/WatchLog.h"

namespace vulfix_scan {

// The loop's thread only (g_loopThread), and no lock of its own: every member is the loop's. The
// walks it makes run on threads of their own too; those reach only CLoopWalkHost, the live set
// and the scanner.
class CEventAnswerer final {
 public:
  using Clock = IWatchEnv::Clock;

  CEventAnswerer(const Options& options, IWatchEnv& env, CScanner& scanner, CRoots& roots,
                 CDirectoryWatches& watches, CSignals& signals, CServiceNotifier& notify,
                 CLiveSet& live, CUnreadable& unreadable);
  ~CEventAnswerer();
  CEventAnswerer(const CEventAnswerer&) = delete;
  CEventAnswerer& operator=(const CEventAnswerer&) = delete;

  // The first walk: each directory is watched before it is read, and what it holds queried
  // unless --no-initial-scan.
  void FirstWalk() VULFIX_REQUIRES(g_loopThread);
  // The loop's handler of the source, which the loop calls on its thread: each call reads one
  // buffer of the source's events and answers them (ReadEvents()).
  CEventLoop::Handler EventHandler();
  // Answers the paths whose events have settled by now; when the next are due.
  void AnswerDue() VULFIX_REQUIRES(g_loopThread);
  Clock::time_point NextDue() const VULFIX_REQUIRES(g_loopThread) { return m_settler.NextDue(); }

  // After a change of the mount table, at the mount points `vecPoints`: every mount made or
  // unmade below a root is walked as the root's walk would reach it, watched, and what it hid or
  // shows now withdrawn or reported. A mount over a root itself makes it lead elsewhere. Returns
  // false when that ends the watch.
  bool MountsChanged(const std::vector<std::string>& vecPoints) VULFIX_REQUIRES(g_loopThread);
  // Watches the way to every root, for a link on it swapped or a folder on it renamed.
  void WatchRootWays() VULFIX_REQUIRES(g_loopThread);
  // After a change on the way to a root: a root that leads nowhere now is gone; one that leads
  // to another directory than the one watched ends this watch, for it to start again on what
  // the root leads to (StartsAgain(): the watch could not tell otherwise what it has reported
  // under that root's name). Returns false then.
  bool RootsLeadWhereTheyDid() VULFIX_REQUIRES(g_loopThread);
  bool StartsAgain() const VULFIX_REQUIRES(g_loopThread) { return m_bStartAgain; }

  // How a reload's rules reach what the watch has reported.
  enum class ReloadWalk {
    kBeside,  // a walk of everything beside the loop
    kOnLoop,  // the same walk made on the loop, no thread being to spare: WalkForReload() follows
    kNone,    // no walk: the paths the new rules may answer otherwise are asked (none, the same
              // document), from what the watch knows of the tree
  };
  // A reload's rules are in force. With a walk, what waits to be answered it answers, with the
  // new rules, and no burst holds; without, what waits is answered as ever, with the rules in
  // force by then.
  void ReloadBegins(ReloadWalk eWalk) VULFIX_REQUIRES(g_loopThread);
  // A reload's walk made on the loop, no thread being to spare: a walk of everything that
  // withdraws what it no longer matches.
  void WalkForReload() VULFIX_REQUIRES(g_loopThread);
  // What a walk beside the loop reported (`vecPaths`): each path in a burst, as a walk's are.
  void Walked(const std::vector<std::string>& vecPaths) VULFIX_REQUIRES(g_loopThread);

  // The loop's turn at the plug-in, before a reload's walk's (see CPluginTurns): any thread.
  CPluginTurns& Turns() { return m_turns; }
  const WatchCounts& Counts() const VULFIX_REQUIRES(g_loopThread) { return m_counts; }
  // Whether a root went, or a mount could not be watched.
  bool HadError() const VULFIX_REQUIRES(g_loopThread) { return m_bError; }

 private:
  // What a walk of everything does with what it no longer finds: the first walk finds the match
  // set empty; one after a load or an overflow reconciles it, and withdraws what it did not
  // match again.
  enum class Report { kEvery, kChanges };
  // A file found by a walk may still be open for the write that made it; the first close after
  // writing that comes this soon after the walk ends that same write and is not asked about
  // again. Only such closes: a close changes what the file holds, which no query reads unless
  // -t e (and then the path is settled and answered anyway), whereas an entry renamed into its
  // place, made, or removed is answered whatever the grace (CSettler::Written()).
  static constexpr auto kWalkedGrace = std::chrono::seconds(1);

  CEventLoop::Handled ReadEvents() VULFIX_REQUIRES(g_loopThread);
  void HandleEvent(const FileEvent& event) VULFIX_REQUIRES(g_loopThread);
  // HandleEvent() for the directory of the event under one of its names: its plan, carried out.
  void HandleEventIn(const FileEvent& event, const CWatchSet::Directory& directory)
      VULFIX_REQUIRES(g_loopThread);
  // After the mode of the directory at `strPath` (below the root `nRoot`) changed: whether what
  // a walk by this process sees of it changed, and if so it is done: a directory readable now,
  // that a walk could not read, is walked (true); one no longer readable has what was found in
  // it withdrawn and its watches dropped.
  bool PermissionsChanged(const std::string& strPath, std::size_t nRoot)
      VULFIX_REQUIRES(g_loopThread);
  // Walks every PATH again for `ePurpose` (kScan, kReconcile), with the scanner's own handling
  // of the files among them; with Report::kChanges it withdraws what it did not match any more,
  // unless a signal cut it short. What it reports opens a burst each.
  void WalkEverything(WalkPurpose ePurpose, Report eReport) VULFIX_REQUIRES(g_loopThread);
  // Watches the directory of each file given as a root, where it is not watched yet: the walk
  // of a file root queries the file alone, and enters no directory to watch.
  void WatchFileRoots() VULFIX_REQUIRES(g_loopThread);
  // Whether a file given as a root is a directory now (or a link to one) that no directory
  // root's walk reaches: then the watch starts again on it, as a directory root.
  bool FileRootBecameDirectory() VULFIX_REQUIRES(g_loopThread);
  // Whether the walk of a directory root (not gone) reaches the entry `strName` of the directory
  // at `strDirectory`; which, in `nRoot`.
  bool DirectoryRootOver(const std::string& strDirectory, const std::string& strName,
                         bool bDirectory, std::size_t& nRoot) VULFIX_REQUIRES(g_loopThread);
  // The root `strRoot` leads elsewhere (`pszNow` says how): said, and the watch is to start
  // again on what it leads to now.
  void StartAgainOn(const std::string& strRoot, const char* pszNow) VULFIX_REQUIRES(g_loopThread);
  // Walks a root given on the command line, for `ePurpose`.
  CScanner::RootWalk RootWalk(WalkPurpose ePurpose) VULFIX_REQUIRES(g_loopThread);
  // Visits the entry at `strPath` below the root `nRoot` as the walk of the root would, for
  // `ePurpose`, in a pass of its own (returned in `nPass`); with `bEnter`, a directory there is
  // walked. `pSink`, when set, takes the matches of its queries. Returns false when it was cut
  // short (a signal to end, a write that failed).
  bool WalkPath(const std::string& strPath, std::size_t nRoot, bool bEnter, WalkPurpose ePurpose,
                unsigned long& nPass, IMatchSink* pSink = nullptr) VULFIX_REQUIRES(g_loopThread);
  // Queries the one path `strPath` as the walk of its root would select it, and withdraws it if
  // it matched before and does not now; its records name `pWriter` as who wrote it, when known.
  void Answer(const std::string& strPath, std::size_t nRoot, const Writer* pWriter = nullptr)
      VULFIX_REQUIRES(g_loopThread);
  // Walks the directory at `strPath` below the root `nRoot`, where a file system was mounted or
  // unmounted: its old watches go, it is watched as it is now, and what its walk no longer finds
  // is withdrawn.
  void WalkMount(const std::string& strPath, std::size_t nRoot) VULFIX_REQUIRES(g_loopThread);
  // A root removed or moved away: what was found in it is withdrawn, and once no root is left
  // the watch ends with an error, so that a service manager can start it again.
  void RootGone(std::size_t nRoot) VULFIX_REQUIRES(g_loopThread);
  // Whether -t e is among the kinds selected: then what an entry holds decides whether it is
  // reported, and every change of a file's size and of a directory's entries is looked at.
  bool EmptinessSelects() const { return (m_walk.nTypes & kTypeEmpty) != 0; }
  IEventSource& Source() { return m_watches.Source(); }

  const Options& m_options;
  IWatchEnv& m_env;
  CScanner& m_scanner;
  const WalkOptions& m_walk;  // what the scan's walks select, and so the watch's too
  CRoots& m_roots;
  CDirectoryWatches& m_watches;
  CSignals& m_signals;
  CLiveSet& m_live;
  CUnreadable& m_unreadable;
  // What the walks of entries made or moved in find, from their threads: settled once the walk
  // is over.
  CAppeared m_appeared;
  CLoopWalkHost m_walkHost;  // what the loop's walks ask, from their threads
  // The loop's questions to the plug-in come before a reload's walk's.
  CPluginTurns m_turns;
  CSettler m_settler VULFIX_GUARDED_BY(g_loopThread);
  std::vector<std::pair<std::string, std::size_t>> m_vecDue
      VULFIX_GUARDED_BY(g_loopThread);  // AnswerDue()'s
  // Who last wrote a live match's file whose write waits to be answered once settled (a close
  // within a burst), for its change record; as many as the settler's waiting paths at most.
  std::unordered_map<std::string, Writer> m_settledWriters VULFIX_GUARDED_BY(g_loopThread);
  WatchCounts m_counts VULFIX_GUARDED_BY(g_loopThread);
  bool m_bError VULFIX_GUARDED_BY(g_loopThread) = false;
  // A root leads elsewhere: the watch is to start again on it.
  bool m_bStartAgain VULFIX_GUARDED_BY(g_loopThread) = false;
};

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_WATCH_EVENTANSWERER_H_
