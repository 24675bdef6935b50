// The scan itself: paths walked, given or read, queried through the plug-in, matches told.
#ifndef MORVILVULFIX_SCAN_SCANNER_H_
#define MORVILVULFIX_SCAN_SCANNER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "PluginTurns.h"
#include "StandardInput.h"
#include "ThreadSafety.h"
#include "cli/Options.h"
#include "report/MatchSink.h"
#include "report/Messages.h"
#include "rules/NameFilter.h"
#include "walk/Glob.h"
#include "walk/Walker.h"

namespace vulfix_scan {

class CMatcherPool;

// Finds the matches and hands each to a sink (the printer, or the watch's match set); writes
// nothing itself: what it has to tell goes to the caller's Say. A path whose file name the filter
// refuses is not asked about: the plug-in would answer "no rule". Each thread queries through a
// CQuerier of its own, so that the walk's threads query at once: the plug-in serialises its
// matches, and the sink is safe for that too. In a walk on several threads, the paths that pass are
// handed to one matching thread, which asks the plug-in and tells the sink, so that no walking
// thread waits for the plug-in's lock.
class CScanner final {
 public:
  // What the scan has to tell its user, in words ready to be said as they stand: an entry it
  // could not read ("PATH: WHY"), a line of standard input too long or not read, the hint that it
  // waits for paths typed on a terminal. Called from any of the scan's threads, at once: it must
  // be safe for that. What it is told makes the scan end as an error, but for the hint.
  using Say = std::function<void(const std::string& strMessage)>;

  // `sink` is told of every match (see SetMatchSink()); `pProgress`, if not null, shows the
  // counts as they grow; `say` is told what the scan has to say. All must outlive the scanner.
  CScanner(const Options& options, IVulFixInterface& worker, IMatchSink& sink, CProgress* pProgress,
           Say say);
  ~CScanner();

  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // One thread's way to query, and its visitor of a walk: what it keeps between its queries
  // (the filter as it last read it, the counter it adds to, its batch of paths for the matching
  // thread, the text the plug-in writes a rule into) is its own. Used by one thread at a time;
  // it must not outlive its scanner.
  class CQuerier final : public IThreadVisitor {
   public:
    // `pSink`, when set, is told of the matches this querier's own queries find instead of the
    // scanner's sink (a caller's context goes with them: who wrote the path, say); those it hands
    // to the matching thread, or puts aside for the key search, go to the scanner's.
    explicit CQuerier(CScanner& scanner, IMatchSink* pSink = nullptr);
    // Hands what its batch still holds to the matching thread.
    ~CQuerier() override;

    CQuerier(const CQuerier&) = delete;
    CQuerier& operator=(const CQuerier&) = delete;

    // Queries one path text. Returns false once scanning should stop.
    bool Query(const std::string& strPath);

    // A walked entry: queried, or handed to the matching thread while one runs.
    bool OnEntry(const std::string& strPath, unsigned char nType) override;
    void OnError(const std::string& strPath, const Status& why) override;
    // Each thread of a walk queries through a querier of its own.
    std::unique_ptr<IThreadVisitor> NewThread() override;

   private:
    // Whether the filter in force lets `strPath` through; counts it as queried.
    bool Passes(const std::string& strPath);
    // Queues the batch (emptied) once the queue has room for it, or is empty.
    void QueueBatch();

    CScanner& m_scanner;
    std::atomic<unsigned long long>& m_nQueried;  // the counter this thread adds to
    // The filter as this thread last read it, read again only after SetFilter() changed it; the
    // pointer kept here holds it alive meanwhile.
    unsigned long m_nFilterGeneration = 0;
    std::shared_ptr<const CNameFilter> m_pFilter;
    // The paths that passed while the matching thread runs, queued kBatch at a time, so that the
    // walk's threads seldom meet at the queue's mutex.
    std::vector<std::string> m_vecBatch;
    std::string m_strRule;
    IMatchSink* const m_pSink;
  };

  // Replaces the file-name filter: the names the plug-in passes with the rules it has, or, while
  // a load runs, with either the old rules or the new (CNameFilter::Union). Null: every path is
  // asked about. Any thread; a query that starts after this returns uses the new filter.
  void SetFilter(std::shared_ptr<const CNameFilter> pFilter);
  std::shared_ptr<const CNameFilter> Filter() const { return std::atomic_load(&m_pFilter); }
  // Says that a filter that searches the keys is on its way. Until KeySearchSettled(), a path
  // that passes the file names alone is put aside rather than asked about; KeySearchSettled()
  // (once the search is in force, or given up) answers those the filter in force then passes,
  // on the calling thread. Run() waits for that before its last records. Any thread.
  void ExpectKeySearch();
  void KeySearchSettled();
  // SetFilter(pDesired) if the filter in force is still `pExpected`; returns whether it was.
  bool ReplaceFilter(std::shared_ptr<const CNameFilter> pExpected,
                     std::shared_ptr<const CNameFilter> pDesired);

  // Walks a directory given as a PATH (as the option says: absolute with -a), instead of
  // Walk(strRoot, WalkSettings(), querier); returns false to stop.
  using RootWalk = std::function<bool(const std::string& strRoot)>;

  // Queries every PATH of the options ("-": paths from standard input), or standard input when
  // there is none; the directories among them are walked by `walkRoot` when it is set. Stops
  // early after a match with -q, or once the sink has failed. Returns once every match found
  // has been told, and flushed.
  void Run(const RootWalk& walkRoot = {});

  // Tells every match to `sink` from now on instead (the watch's match set). Set before any
  // query.
  void SetMatchSink(IMatchSink& sink) { m_pSink = &sink; }
  // Shares the plug-in with another scanner through `pTurns` (null: no longer): with `bUrgent`,
  // this one's questions come before the other's (see CPluginTurns). Set while no query runs;
  // `pTurns` must outlive its use here.
  void SharePlugin(CPluginTurns* pTurns, bool bUrgent) {
    m_pTurns = pTurns;
    m_bUrgent = bUrgent;
  }
  // A path `skip` is true of is not asked about: another has answered it, and more lately (a
  // reload's walk skips what the watch's loop answered since it began). Any thread may call it.
  // Set before any query.
  using Skip = std::function<bool(const std::string& strPath)>;
  void SetSkip(Skip skip) { m_skip = std::move(skip); }
  // Shows no progress line from now on (a long-running watch shows it for its first walk only).
  void EndProgress();
  // Has `pPool` (null: none) answer the paths the matching thread takes and those put aside for
  // the key search, many at a time, in the order they were queued; a path it cannot answer is
  // asked here. Set before any query; it must outlive its use here.
  void SetMatcherPool(CMatcherPool* pPool) { m_pPool = pPool; }

  // What the walks of the options' directories select, and how.
  const WalkOptions& WalkSettings() const { return m_walk; }

  unsigned long long Queried() const;
  unsigned long long Matched() const { return m_nMatched.load(); }
  bool HadError() const { return m_bError.load(); }

  // Whether querying should stop: the sink failed (a write did), or -q found its match.
  bool Stopping() const;

 private:
  bool QueryStandardInput();
  bool QueryOperand(const std::string& strPath, const RootWalk& walkRoot);
  // Walks the directory `strPath` with a matching thread beside the walk's threads.
  bool WalkWithMatcher(const std::string& strPath, const RootWalk& walkRoot);
  void MatchQueued();
  // Puts `strPath` aside while a key search is on its way; false when none is.
  bool Defer(const std::string& strPath);
  // Waits until no path put aside is left unanswered.
  void WaitForDeferred();
  bool HasDeferred();
  // Answers one path put aside (with a pool, a few hundred), with the filter it passed; for a
  // matching thread with nothing queued while the search is being made. `strRule`: the calling
  // thread's buffer for the rule.
  void AnswerOneDeferred(std::string& strRule);
  // `nPaths` taken from the paths put aside have been answered.
  void Answered(std::size_t nPaths);
  // Asks the plug-in about a path that passed the filter, and tells the sink of a match (`pSink`,
  // or the scanner's); `strRule` is the calling thread's buffer for the rule's text.
  void Match(const std::string& strPath, std::string& strRule, IMatchSink* pSink = nullptr);
  // Match() for each of `vecPaths`, in their order: through the pool when there is one and they
  // are worth its while (CMatcherPool::Worth()), else one at a time here.
  void MatchAll(const std::vector<std::string>& vecPaths, std::string& strRule);
  // Tells of a path's answer: counted, and the sink (`pSink`, or the scanner's) told of a match.
  void Tell(const std::string& strPath, bool bMatched, const std::string& strRule,
            IMatchSink* pSink);
  // An entry that could not be read: said, and the scan ends as an error.
  void Unreadable(const std::string& strPath, const std::string& strReason);
  void UpdateProgress();

  const Options& m_options;
  IVulFixInterface& m_worker;
  CMatcherPool* m_pPool = nullptr;   // SetMatcherPool()'s
  CPluginTurns* m_pTurns = nullptr;  // SharePlugin()'s
  Skip m_skip;
  bool m_bUrgent = false;
  IMatchSink* m_pSink;
  const Say m_say;
  std::shared_ptr<const CNameFilter> m_pFilter;  // read and written with std::atomic_*
  // Counts the changes of m_pFilter, so that each querier reads it again only after one.
  std::atomic<unsigned long> m_nFilterGeneration{1};
  CExcludes m_excludes;
  WalkOptions m_walk;
  CProgress* const m_pProgress;
  // The paths queried, counted apart by each querier (a few share a counter), so that the walk's
  // threads do not take a cache line from each other for every entry.
  struct alignas(64) Counter {
    std::atomic<unsigned long long> n{0};
  };
  static constexpr unsigned kCounters = 8;
  Counter m_queried[kCounters];
  std::atomic<unsigned> m_nNextCounter{0};
  std::atomic<unsigned long long> m_nMatched{0};
  std::atomic<bool> m_bError{false};
  bool m_bStdinDone = false;
  CMutex m_keySearchMutex;
  std::condition_variable
      m_keySearchSettled;  // with m_keySearchMutex: the paths put aside, answered
  bool m_bKeySearchOnItsWay VULFIX_GUARDED_BY(m_keySearchMutex) = false;
  std::vector<std::string> m_vecDeferred VULFIX_GUARDED_BY(m_keySearchMutex);
  // Taken from m_vecDeferred and not answered yet: a scan's last records wait for them too.
  std::size_t m_nAnswering VULFIX_GUARDED_BY(m_keySearchMutex) = 0;

  // The paths the walk's threads hand to the matching thread while one runs.
  static constexpr std::size_t kQueueLimit = 4096;  // a walking thread waits while this many wait
  static constexpr std::size_t kBatch = 64;         // a querier queues this many at a time
  std::atomic<bool> m_bMatcherRunning{false};
  CMutex m_queueMutex;
  std::condition_variable m_queueReady;  // with m_queueMutex: paths queued, or the walk done
  std::condition_variable m_queueRoom;   // with m_queueMutex: the queue was taken
  std::vector<std::string> m_vecQueued VULFIX_GUARDED_BY(m_queueMutex);
  bool m_bWalkDone VULFIX_GUARDED_BY(m_queueMutex) = false;

  // The querier of the thread that runs Run(): standard input's paths, the files given, and the
  // walks on one thread.
  std::unique_ptr<CQuerier> m_pOwnQuerier;
};

// The path made absolute against the working folder and lexically normalised, without a
// trailing '/' (but "/" itself).
std::string AbsolutePath(const std::string& strPath);

}  // namespace vulfix_scan

#endif  // MORVILVULFIX_SCAN_SCANNER_H_
