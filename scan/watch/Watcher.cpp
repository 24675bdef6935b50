#include "watch/Watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "ExitCode.h"
#include "ThreadSafety.h"
#include "report/Messages.h"
#include "report/Output.h"
#include "walk/Walker.h"
#include "watch/EventPlan.h"
#include "watch/MatchSet.h"
#include "watch/MountTable.h"
#include "watch/ServiceNotify.h"
#include "watch/Settler.h"
#include "watch/WatchEnv.h"
#include "watch/WatchFeed.h"
#include "watch/WatchSet.h"
#include "watch/WayWatch.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

using Clock = IWatchEnv::Clock;

// A file written is queried at once, and further writes this soon after belong to the same burst;
// a path's other events (removed, made, renamed away) are answered once quiet this long.
constexpr auto kSettle = std::chrono::milliseconds(20);
// The rule document is loaded this long after the first change seen, so that a write in several
// steps, or a write then a rename, is loaded once, and a document rewritten without pause is
// still loaded this often.
constexpr auto kRulesSettle = std::chrono::milliseconds(30);
// A file found by a walk may still be open for the write that made it; the first close after
// writing that comes this soon after the walk ends that same write and is not reported again.
constexpr auto kWalkedGrace = std::chrono::seconds(1);
// The most buffers of events read in one round of the loop, before the settled paths are
// answered and a load is looked at.
constexpr int kReadsPerRound = 64;
// The most bytes of records waiting for a reader that is slow to read them: past them the loop
// waits, and so reads no events (a queue of the kernel's that overflows is made good by a walk).
constexpr std::size_t kMaxQueuedOutput = 1u << 20;
// How long the records still queued at the end are given to reach a reader.
constexpr auto kDrainLimit = std::chrono::milliseconds(50);

// The loop over the parts: the event source and the watch set, the settler, the match set, the
// loader and the document's watch. Everything but the walks' visits runs on the loop's thread.
class CWatcher final : public IMatchSink {
 public:
  CWatcher(const Options& options, const std::string& strLabel, const FirstLoad& first,
           const RulesReader& read, IVulFixInterface& worker, CScanner& scanner, CPrinter& printer,
           COutput& output, IWatchEnv& env)
      : m_env(env),
        m_options(options),
        m_strLabel(strLabel),
        m_first(first),
        m_scanner(scanner),
        m_printer(printer),
        m_output(output),
        m_walk(scanner.WalkSettings()),
        m_settler(kSettle),
        m_feed(options, printer),
        m_loader(read, worker, scanner, printer) {}

  CWatcher(const CWatcher&) = delete;
  CWatcher& operator=(const CWatcher&) = delete;

  ~CWatcher() {
    if (m_nSignals >= 0) {
      close(m_nSignals);
    }
  }

  ExitCode Run() {
    SetLogStyle(m_options.eFormat == OutputFormat::kJson, StandardErrorIsJournal());
    // A root that is not there at the start is an error at once: a service must not run on
    // watching nothing. Nor is a file a root: the watch follows directories, and a file's match
    // could not be kept true once the file is replaced or removed.
    for (const std::string& strGiven : m_options.vecPaths) {
      const std::string strRoot = m_options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
      struct stat info {};
      if (stat(strRoot.c_str(), &info) != 0) {
        Complain(strRoot + ": " + ErrorText(errno));
        return kExitError;
      }
      if (!S_ISDIR(info.st_mode)) {
        Complain(strRoot + ": not a directory; --watch follows directories: give the one it is in");
        return kExitError;
      }
      std::error_code error;
      m_vecRootWays.push_back(
          {strRoot, fs::canonical(strRoot, error).string(), info.st_dev, info.st_ino});
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    // Blocked before any thread starts, so that every thread leaves them to the signalfd.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_nSignals = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_nSignals < 0 || m_loader.Fd() < 0) {
      Complain(std::string("cannot watch: ") + ErrorText(errno));
      return kExitError;
    }
    // Started with the signals blocked, as every thread. A record waiting for room gives up once
    // the watch is asked to end.
    m_output.WriteFromThread(kMaxQueuedOutput, [this] { return StopAsked(); });
    if (!ChooseSource()) {
      return kExitError;
    }
    m_strRulesLoadedAt = UtcTimestamp();
    m_strRulesDigest = m_first.strDigest;
    Status counted;
    {
      CMutexLock lock(m_matchMutex);
      counted =
          m_feed.Start(m_first.nRules, m_first.strDigest, RootPaths(), !m_options.bNoInitialScan);
    }
    if (!counted.Ok()) {
      Log(LogLevel::kWarning, "generation",
          "cannot count the generation: " + counted.Why() + "; the records carry generation 0");
    }
    WatchDocument();
    WatchRootWays();
    // Before the first walk, so that what is mounted while it runs is walked after it.
    if (const Status opened = m_mounts.Open(); !opened.Ok()) {
      Log(LogLevel::kWarning, "mount",
          "cannot follow the mount table: " + opened.Why() +
              "; what is mounted or unmounted below a root from now on goes unseen");
    }
    m_scanner.SetMatchSink(*this);
    // One walk of each directory sets its watches, each before its directory is read, and
    // queries what it finds unless --no-initial-scan.
    // SIGINT and SIGTERM end it early (see StopAsked()).
    const Clock::time_point walkStart = m_env.Now();
    if (!m_options.bNoInitialScan) {
      WalkEverything(Purpose::kScan, Report::kEvery);
    } else {
      // Only to watch: a source that sees trees needs a walk only to find where links lead.
      const bool bWalk = !m_pSource->WatchesTrees() || m_walk.bFollow;
      const CScanner::RootWalk walkRoot = RootWalk(Purpose::kWatchOnly);
      for (const std::string& strRoot : RootPaths()) {
        std::error_code error;
        if (!StopAsked() && fs::is_directory(strRoot, error)) {
          if (bWalk) {
            walkRoot(strRoot);
          } else {
            WatchRoot(strRoot);
          }
        }
      }
    }
    m_scanner.EndProgress();
    LogLimitReached();
    m_nRootsLeft = m_vecRoots.size();
    if (!m_bStopAsked) {
      LogLoad(m_first.nRules, m_first.strDigest, m_first.dMilliseconds,
              MillisecondsSince(walkStart));
      m_notify.Send("READY=1\nSTATUS=" + StatusText());
      Loop();
    }
    m_notify.Send("STOPPING=1");
    m_loader.GiveUp();  // a read that waits on a FIFO or a stalled stream ends now
    // What the reader has not taken yet it gets now, unless it has stopped reading.
    m_output.Drain(kDrainLimit);
    if (m_output.Dropped() > 0) {
      Log(LogLevel::kWarning, "output",
          std::to_string(m_output.Dropped()) +
              " bytes of records not written: standard output is not being read",
          {{"dropped_bytes", std::to_string(m_output.Dropped()), true}});
    }
    if (m_options.bStats) {
      LogState();
    }
    if (m_bError || m_scanner.HadError()) {
      return kExitError;
    }
    CMutexLock lock(m_matchMutex);
    return m_matches.Size() > 0 ? kExitMatch : kExitNoMatch;
  }

 private:
  // What the entries of a walk become.
  enum class Purpose {
    kScan,       // queried at once: the first walk, and the walk after an overflow
    kReconcile,  // queried at once, its directories watched already: the walk after a load
    kWatchOnly,  // only watched: the first walk with --no-initial-scan
    kAppeared,   // made or moved in under a watched directory: queried once settled
    kSettled,    // the one path whose events have settled: queried at once
  };

  // What a walk of everything does with what it no longer finds: the first walk finds the match
  // set empty; one after a load or an overflow reconciles it, and withdraws what it did not
  // match again. Whatever walks, a match is written only when its path is new to the set or its
  // rule changed.
  enum class Report { kEvery, kChanges };

  // Sets a watch on each directory a walk enters, and does with its entries what the walk is
  // for. In a walk on several threads each thread has one of its own (NewThread()), with its
  // own way to query.
  class CWalkVisitor final : public IThreadVisitor {
   public:
    CWalkVisitor(CWatcher& watcher, std::size_t nRoot, Purpose ePurpose)
        : m_watcher(watcher), m_nRoot(nRoot), m_ePurpose(ePurpose), m_querier(watcher.m_scanner) {}

    std::unique_ptr<IThreadVisitor> NewThread() override {
      return std::make_unique<CWalkVisitor>(m_watcher, m_nRoot, m_ePurpose);
    }

    bool OnEntry(const std::string& strPath, unsigned char nType) override {
      // The signals are read once in a while in a large directory too.
      if (++m_nUntilLook % 256 == 0 ? m_watcher.StopAsked()
                                    : m_watcher.m_bStopAsked.load(std::memory_order_relaxed)) {
        return false;
      }
      switch (m_ePurpose) {
        case Purpose::kScan:
        case Purpose::kReconcile:
          return m_querier.OnEntry(strPath, nType);
        case Purpose::kSettled:
          return m_querier.Query(strPath);
        case Purpose::kWatchOnly:
          return true;
        case Purpose::kAppeared:
          break;
      }
      if (nType == DT_DIR) {
        return m_querier.Query(
            strPath);  // selected by the walk as it entered it: nothing to settle
      }
      m_watcher.Appeared(strPath, nType, m_nRoot);
      return true;
    }
    void OnError(const std::string& strPath, const Status& why) override {
      // An entry gone, or made something else, between its listing and its opening is the
      // churn a watched tree lives with; its events follow.
      if (why.Errno() != ENOENT && why.Errno() != ENOTDIR) {
        m_watcher.Warn(strPath, why.Why());
      }
    }
    // Once a directory, the signals are read: a tree of directories alone has no entries to
    // look at the flag, and a walk asked to end watches nothing more.
    bool OnDirectory(const std::string& strPath, int nFd, long long nDepth) override {
      if (m_watcher.StopAsked()) {
        return false;
      }
      if (m_ePurpose != Purpose::kReconcile && m_watcher.NeedsWatch(nDepth)) {
        m_watcher.AddWatch(strPath, nFd, m_nRoot, nDepth == 0);
      }
      m_watcher.m_pSource->Entered(nFd);
      m_watcher.m_notify.PetIfDue();  // a walk of a large tree is no hang
      return !m_watcher.StopAsked();
    }

   private:
    CWatcher& m_watcher;
    std::size_t m_nRoot;
    Purpose m_ePurpose;
    CScanner::CQuerier m_querier;
    unsigned m_nUntilLook = 0;  // entries visited, for when to read the signals
  };

  // The match set's side of a query (IMatchSink): called from the thread that matched, the
  // walk's matching thread among them. What it writes, the printer writes.
  bool Flush() override { return m_printer.Flush(); }
  bool Failed() const override { return m_printer.Failed(); }
  void OnMatch(const std::string& strPath, const std::string& strRule) override {
    CMutexLock lock(m_matchMutex);
    const CMatchSet::Change eChange = m_matches.Matched(strPath, strRule, m_nPass);
    m_nAdded += eChange == CMatchSet::Change::kNew ? 1 : 0;
    m_nChanged += eChange == CMatchSet::Change::kChanged ? 1 : 0;
    if (eChange != CMatchSet::Change::kSame) {
      m_feed.Match(strPath, strRule, m_pWriter);
      if (m_bCollectReported) {
        m_vecReported.push_back(strPath);
      }
    }
  }

  // Withdraws `strPath` and everything below it from the match set, with their records.
  void WithdrawTree(const std::string& strPath) {
    CMutexLock lock(m_matchMutex);
    CWatchFeed* const pFeed = &m_feed;  // held: the analysis does not see into a lambda
    m_nWithdrawn += m_matches.WithdrawTree(
        strPath, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  }
  // The same for what is below `strPath` only.
  void WithdrawBelow(const std::string& strPath) {
    CMutexLock lock(m_matchMutex);
    CWatchFeed* const pFeed = &m_feed;
    m_nWithdrawn += m_matches.WithdrawBelow(
        strPath, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  }

  // Walks every PATH again for `ePurpose` (kScan, kReconcile), with the scanner's own handling
  // of the files among them. With Report::kChanges it reconciles: what it did not match any more
  // is withdrawn, unless a signal cut the walk short. The reports of its matches open a burst
  // each, so that the close ending a write it found under way is not reported again.
  void WalkEverything(Purpose ePurpose, Report eReport) {
    const unsigned long nPass = ++m_nPass;
    ++m_nWalksOfEverything;
    {
      CMutexLock lock(m_matchMutex);
      m_nAdded = m_nChanged = m_nWithdrawn = 0;
      m_bCollectReported = true;
    }
    m_scanner.Run(RootWalk(ePurpose));
    CMutexLock lock(m_matchMutex);
    m_bCollectReported = false;
    const Clock::time_point now = m_env.Now();
    for (const std::string& strPath : m_vecReported) {
      m_settler.OpenBurst(strPath, now, kWalkedGrace);
    }
    m_vecReported.clear();
    if (m_bStopAsked || m_scanner.Stopping()) {
      return;
    }
    if (eReport == Report::kChanges) {
      CWatchFeed* const pFeed = &m_feed;
      m_nWithdrawn += m_matches.WithdrawStale(
          nPass, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
    }
    m_feed.Sync(m_matches);
  }

  // The number of the root given on the command line as `strRoot`, which is recorded the first
  // time.
  std::size_t RootNumber(const std::string& strRoot) {
    std::size_t nRoot = 0;
    while (nRoot < m_vecRoots.size() && m_vecRoots[nRoot] != strRoot) {
      ++nRoot;
    }
    if (nRoot == m_vecRoots.size()) {
      m_vecRoots.push_back(strRoot);
    }
    return nRoot;
  }

  // Walks a root given on the command line, for `ePurpose`.
  CScanner::RootWalk RootWalk(Purpose ePurpose) {
    return [this, ePurpose](const std::string& strRoot) {
      CWalkVisitor visitor(*this, RootNumber(strRoot), ePurpose);
      return Walk(strRoot, m_walk, visitor);
    };
  }

  // Watches the directory `strRoot`, given on the command line, without a walk.
  void WatchRoot(const std::string& strRoot) {
    const std::size_t nRoot = RootNumber(strRoot);
    const int nFd = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
      WatchFailed(strRoot, Status::FromErrno(errno));
      return;
    }
    AddWatch(strRoot, nFd, nRoot, true);
    close(nFd);
  }

  // Takes the event source --watch-with asks for from the environment, and says which in the
  // line that starts the watch. Returns false when none can be had.
  bool ChooseSource() {
    SourceRequest request;
    request.vecRoots = RootPaths();
    request.eWith = m_options.eWatchWith;
    request.bOneFileSystem = m_walk.bOneFileSystem;
    request.bWriters = m_options.eFormat == OutputFormat::kJson;
    request.bContent = EmptinessSelects();
    SourceChoice choice = m_env.OpenSource(request);
    if (choice.pSource == nullptr) {
      Complain(choice.status.Why());
      return false;
    }
    m_pSource = std::move(choice.pSource);
    for (const SourceStart::Unwatched& unwatched : choice.vecUnwatched) {
      Complain(unwatched.strPath + ": cannot watch this file system with " + m_pSource->Name() +
               ": " + unwatched.why.Why() + "; changes there go unseen");
      m_bError = true;
    }
    Log(LogLevel::kInfo, "start",
        std::string("watching with ") + m_pSource->Name() +
            (choice.fellBack.Ok() ? "" : ", as fanotify is refused: " + choice.fellBack.Why()),
        {{"source", m_pSource->Name()}});
    return true;
  }

  // The milliseconds on the watch's clock since `start`.
  double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(m_env.Now() - start).count();
  }

  // Whether -t e is among the kinds selected: then what an entry holds decides whether it is
  // reported, and every change of a file's size and of a directory's entries is looked at.
  bool EmptinessSelects() const { return (m_walk.nTypes & kTypeEmpty) != 0; }

  // Whether the walk is to watch a directory it enters `nDepth` below its root.
  bool NeedsWatch(long long nDepth) const {
    return !m_pSource->WatchesTrees() || nDepth == 0 || m_walk.bFollow;
  }

  // Visits the entry at `strPath` below the root `nRoot` as the walk of the root would, for
  // `ePurpose`; with `bEnter`, a directory there is walked. Returns false when it was cut short
  // (a signal to end, a write that failed).
  bool WalkPath(const std::string& strPath, std::size_t nRoot, bool bEnter, Purpose ePurpose) {
    ++m_nPass;
    CWalkVisitor visitor(*this, nRoot, ePurpose);
    return WalkEntry(m_vecRoots[nRoot], strPath, bEnter, m_walk, visitor);
  }

  // Queries the one path `strPath` as the walk of its root would select it, and withdraws it if
  // it matched before and does not now (gone, or no longer selected). A query cut short by a
  // signal to end withdraws nothing: it was never asked.
  void Answer(const std::string& strPath, std::size_t nRoot) {
    ++m_nAnswered;
    const bool bAsked = WalkPath(strPath, nRoot, false, Purpose::kSettled);
    CMutexLock lock(m_matchMutex);
    if (bAsked && !m_bStopAsked && m_matches.StaleSince(strPath, m_nPass) &&
        m_matches.Withdraw(strPath)) {
      ++m_nWithdrawn;
      m_feed.Clear(strPath);
    }
  }

  // An entry a walk could not read (a directory the process may not list, say): said once for
  // its path, however often it is walked, and no fault of the watch, which goes on without it.
  void Warn(const std::string& strPath, const std::string& strReason) {
    {
      CMutexLock lock(m_warnedMutex);
      if (!m_warned.insert(strPath).second) {
        return;
      }
    }
    std::string strShown;
    AppendEscaped(strShown, strPath);
    Log(LogLevel::kWarning, "unreadable", strShown + ": " + strReason, {{"path", strShown}});
  }

  // Whether SIGINT or SIGTERM has come, read here by the walks, which may take seconds on a large
  // tree, as they enter each directory. What is read here is the loop's to act on too: a SIGHUP
  // is kept for it.
  bool StopAsked() {
    if (m_bStopAsked.load(std::memory_order_relaxed)) {
      return true;
    }
    signalfd_siginfo info{};
    while (read(m_nSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      (info.ssi_signo == SIGHUP    ? m_bHangUpInWalk
       : info.ssi_signo == SIGUSR1 ? m_bStateAsked
                                   : m_bStopAsked) = true;
    }
    return m_bStopAsked.load(std::memory_order_relaxed);
  }

  // A file found by a walk of a directory made or moved in: it appeared with its directory,
  // before the directory's watch took hold, and is answered once settled.
  void Appeared(const std::string& strPath, unsigned char nType, std::size_t nRoot) {
    const Clock::time_point now = m_env.Now();
    m_settler.Changed(strPath, nRoot, now);
    if (nType == DT_REG) {
      m_settler.OpenBurst(strPath, now, kWalkedGrace);
    }
  }

  // Watches the directory a walk entered, open on `nFd`. The source is asked outside the lock:
  // the kernel serialises its watches under a lock of its own, and holding ours across that
  // call as well made the walk's threads queue on it (a parallel first walk took 1.6 times as
  // long as a walk on one thread). No event is handled while a walk runs, so no kDropped can
  // come between the watch and its record.
  void AddWatch(const std::string& strPath, int nFd, std::size_t nRoot, bool bRoot) {
    int nWatch = -1;
    const Status watched = m_pSource->Watch(nFd, strPath, bRoot, nWatch);
    if (watched.Ok() && nWatch == IEventSource::kCovered) {
      return;
    }
    CMutexLock lock(m_watchMutex);
    if (!watched.Ok()) {
      WatchFailed(strPath, watched);
      return;
    }
    m_watches.Add(nWatch, {strPath, nRoot, bRoot}, StillReachedElsewhere(nWatch, strPath, nFd));
  }

  // Whether the directory of `nWatch`, open on `nFd` and reached now at `strPath`, is still
  // reached under another of its names (two roots that are one directory, a bind mount): those
  // names are kept beside the new one. Otherwise it moved, and they are stale. Rare: most
  // directories are walked under one name.
  bool StillReachedElsewhere(int nWatch, const std::string& strPath, int nFd)
      VULFIX_REQUIRES(m_watchMutex) {
    const std::vector<CWatchSet::Directory> vecNames = m_watches.Find(nWatch);
    if (vecNames.empty() || (vecNames.size() == 1 && vecNames[0].strPath == strPath)) {
      return false;
    }
    struct stat here {};
    if (fstat(nFd, &here) != 0) {
      return false;
    }
    for (const CWatchSet::Directory& name : vecNames) {
      struct stat there {};
      if (name.strPath != strPath && stat(name.strPath.c_str(), &there) == 0 &&
          there.st_dev == here.st_dev && there.st_ino == here.st_ino) {
        return true;
      }
    }
    return false;
  }

  // The loop: events, signals and finished loads, until SIGINT or SIGTERM, or no root is left.
  void Loop() {
    std::vector<std::pair<std::string, std::size_t>> vecDue;
    for (;;) {
      // A walk the last round made may have read a signal off the loop's descriptor.
      if (m_bHangUpInWalk.exchange(false)) {
        m_reloadAt = m_env.Now();
      }
      if (m_bStateAsked.exchange(false)) {
        LogState();
      }
      m_notify.PetIfDue();
      if (m_bStopAsked || m_bNoRootLeft) {
        return;
      }
      pollfd fds[6] = {{m_nSignals, POLLIN, 0},      {m_loader.Fd(), POLLIN, 0},
                       {m_pSource->Fd(), POLLIN, 0}, {m_document.Fd(), POLLIN, 0},
                       {m_rootWays.Fd(), POLLIN, 0}, {m_mounts.Fd(), POLLPRI, 0}};
      if (poll(fds, 6, Timeout()) < 0 && errno != EINTR) {
        Complain(std::string("cannot wait for events: ") + ErrorText(errno));
        m_bError = true;
        return;
      }
      if ((fds[0].revents & POLLIN) != 0 && !HandleSignal()) {
        return;
      }
      if ((fds[3].revents & POLLIN) != 0 && m_document.ReadChanged()) {
        m_bWatchDocumentAgain = true;
        m_reloadAt = std::min(m_reloadAt, m_env.Now() + kRulesSettle);
      }
      if ((fds[4].revents & POLLIN) != 0 && m_rootWays.ReadChanged() && !RootsLeadWhereTheyDid()) {
        return;
      }
      if ((fds[5].revents & (POLLPRI | POLLERR)) != 0 && !MountsChanged()) {
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        FinishLoad();
      }
      // What waits is read out before anything else is done, within bounds: a source that sees
      // a whole file system hears of everything done on it, and the kernel's queue is short.
      for (int nRead = 0; (fds[2].revents & POLLIN) != 0 && nRead < kReadsPerRound; ++nRead) {
        const bool bMore = m_pSource->Read([this](const FileEvent& event) {
          if (!m_bNoRootLeft) {
            HandleEvent(event);
          }
        });
        if (!bMore) {
          break;
        }
      }
      m_settler.TakeDue(m_env.Now(), vecDue);
      for (const auto& [strPath, nRoot] : vecDue) {
        Answer(strPath, nRoot);
      }
      vecDue.clear();
      if (m_reloadAt != Clock::time_point::max() && m_env.Now() >= m_reloadAt) {
        StartLoad();
      }
      if (m_scanner.Stopping()) {
        return;  // a write failed
      }
    }
  }

  int Timeout() const {
    const Clock::time_point next = std::min({m_reloadAt, m_settler.NextDue(), m_notify.NextPet()});
    if (next == Clock::time_point::max()) {
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - m_env.Now());
    return static_cast<int>(std::max<long long>(0, left.count()) + 1);
  }

  // Returns false when the watch is to end.
  bool HandleSignal() {
    signalfd_siginfo info{};
    while (read(m_nSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        m_reloadAt = m_env.Now();
      } else if (info.ssi_signo == SIGUSR1) {
        LogState();
      } else {
        return false;
      }
    }
    return true;
  }

  // After a change of the mount table: every mount made or unmade below a root is walked as the
  // root's walk would reach it, watched, and what it hid or shows now withdrawn or reported. A
  // mount over a root itself makes it lead elsewhere. Returns false when that ends the watch.
  bool MountsChanged() {
    for (const std::string& strPoint : m_mounts.ReadChanges()) {
      for (const RootWay& way : m_vecRootWays) {
        const std::size_t nRoot = RootNumber(way.strRoot);
        if (RootIsGone(nRoot)) {
          continue;
        }
        if (strPoint == way.strCanonical) {
          if (!RootsLeadWhereTheyDid()) {
            return false;
          }
          continue;
        }
        const std::string strPrefix =
            way.strCanonical == "/" ? way.strCanonical : way.strCanonical + "/";
        if (strPoint.compare(0, strPrefix.size(), strPrefix) == 0) {
          WalkMount(JoinPath(way.strRoot, strPoint.substr(strPrefix.size())), nRoot);
        }
      }
    }
    return !m_bNoRootLeft && !m_bStopAsked;
  }

  // Walks the directory at `strPath` below the root `nRoot`, where a file system was mounted or
  // unmounted: its old watches go, it is watched as it is now, and what its walk no longer
  // finds is withdrawn.
  void WalkMount(const std::string& strPath, std::size_t nRoot) {
    std::string strShown;
    AppendEscaped(strShown, strPath);
    Log(LogLevel::kInfo, "mount",
        strShown + ": a file system mounted or unmounted here; walking it again",
        {{"path", strShown}});
    ++m_nMountWalks;
    // A directory still (else its parent's events tell what became of it), watched as it is now.
    const int nFd = m_walk.bOneFileSystem
                        ? -1
                        : open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nFd >= 0) {
      if (const Status watched = m_pSource->Mounted(nFd); !watched.Ok()) {
        Complain(strShown + ": cannot watch this file system with " + m_pSource->Name() + ": " +
                 watched.Why() + "; changes there go unseen");
        m_bError = true;
      }
      close(nFd);
    }
    Unwatch(strPath);
    const unsigned long nPass = m_nPass + 1;  // the walk's
    WalkPath(strPath, nRoot, true, Purpose::kScan);
    if (m_bStopAsked) {
      return;
    }
    CMutexLock lock(m_matchMutex);
    CWatchFeed* const pFeed = &m_feed;
    m_nWithdrawn += m_matches.WithdrawStaleTree(
        strPath, nPass, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
    m_feed.Sync(m_matches);
  }

  // Every PATH as walked (made absolute by -a).
  std::vector<std::string> RootPaths() const {
    std::vector<std::string> vecRoots;
    for (const RootWay& way : m_vecRootWays) {
      vecRoots.push_back(way.strRoot);
    }
    return vecRoots;
  }

  // Whether RootGone() has been told of the root `nRoot`.
  bool RootIsGone(std::size_t nRoot) const {
    return nRoot < m_vecRootGone.size() && m_vecRootGone[nRoot];
  }

  // Watches the way to every root, for a link on it swapped or a folder on it renamed.
  void WatchRootWays() {
    m_rootWays.Watch(RootPaths(), [this](const std::string& strFolder, const Status& why) {
      WatchFailed(strFolder.empty() ? "the roots' ways" : strFolder, why, true);
    });
  }

  // After a change on the way to a root: a root that leads nowhere now is gone; one that leads to
  // another directory than the one watched ends the watch, with an error, so that it is started
  // again on what the root leads to (the watch could not tell otherwise what it has reported
  // under that root's name). Returns false then.
  bool RootsLeadWhereTheyDid() {
    WatchRootWays();
    for (const RootWay& way : m_vecRootWays) {
      const std::size_t nRoot = RootNumber(way.strRoot);
      if (RootIsGone(nRoot)) {
        continue;  // what is made in its place is not watched
      }
      struct stat info {};
      const bool bThere = stat(way.strRoot.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      if (!bThere) {
        RootGone(nRoot);
      } else if (info.st_dev != way.nDevice || info.st_ino != way.nInode) {
        std::string strShown;
        AppendEscaped(strShown, way.strRoot);
        Log(LogLevel::kError, "root",
            strShown +
                ": leads to another directory now (a link on the way swapped, or a folder "
                "renamed); ending the watch, to be started again on it",
            {{"path", strShown}});
        m_bError = true;
        return false;
      }
    }
    return !m_bNoRootLeft;
  }

  void WatchDocument() {
    m_document.Watch({m_options.strRules}, [this](const std::string& strFolder, const Status& why) {
      WatchFailed(strFolder.empty() ? m_strLabel : strFolder, why, true);
    });
  }

  // A watch of `strPath` refused with `nError`; `bDocument`: the rule document's, which inotify
  // keeps whatever the source of the tree's events.
  void WatchFailed(const std::string& strPath, const Status& why, bool bDocument = false) {
    m_bError = true;
    if (why.Errno() == ENOSPC) {
      ++m_nRefusedByLimit;
      if (!m_bLimitReported) {
        const bool bInotify = bDocument || !m_pSource->WatchesTrees();
        Complain(strPath + ": cannot watch: the limit of " +
                 (bInotify ? "inotify watches is reached; raise fs.inotify.max_user_watches"
                           : "fanotify marks is reached; raise fs.fanotify.max_user_marks") +
                 " (sysctl) and start again; watching the rest");
        m_bLimitReported = true;
      }
      return;
    }
    Complain(strPath + ": cannot watch: " + why.Why());
  }

  int WatchAt(const std::string& strPath) {
    CMutexLock lock(m_watchMutex);
    return m_watches.WatchAt(strPath);
  }

  // Stops watching the directory `strPath` and everything below it.
  void Unwatch(const std::string& strPath) {
    CMutexLock lock(m_watchMutex);
    for (const int nWatch : m_watches.RemoveTree(strPath)) {
      m_pSource->Unwatch(nWatch);
    }
  }

  // A root removed or moved away: what was found in it is withdrawn, and once no root is left
  // the watch ends with an error, so that a service manager can start it again.
  void RootGone(std::size_t nRoot) {
    if (RootIsGone(nRoot)) {
      return;  // told by its own watch and by the way to it
    }
    m_vecRootGone.resize(std::max(m_vecRootGone.size(), nRoot + 1));
    m_vecRootGone[nRoot] = true;
    const std::string strRoot = m_vecRoots[nRoot];
    std::string strShown;
    AppendEscaped(strShown, strRoot);
    Log(LogLevel::kError, "root", strShown + ": removed or moved away; no longer watched",
        {{"path", strShown}});
    m_bError = true;
    WithdrawTree(strRoot);
    Unwatch(strRoot);
    if (m_nRootsLeft > 0 && --m_nRootsLeft == 0) {
      Complain("no directory left to watch");
      m_bNoRootLeft = true;
    }
  }

  void HandleEvent(const FileEvent& event) {
    using Kind = FileEvent::Kind;
    ++m_nEvents;
    if (event.eKind == Kind::kOverflow || event.eKind == Kind::kUnresolved) {
      ++(event.eKind == Kind::kOverflow ? m_nOverflows : m_nUnresolved);
      Log(LogLevel::kWarning, event.eKind == Kind::kOverflow ? "overflow" : "rewalk",
          (event.eKind == Kind::kOverflow
               ? std::string("the kernel's queue of file events overflowed, some were lost")
               : "cannot find the directory of a file event: " + event.strName) +
              "; walking the directories again");
      m_settler.Clear();
      WalkEverything(Purpose::kScan, Report::kChanges);
      return;
    }
    std::vector<CWatchSet::Directory> vecNames;
    {
      CMutexLock lock(m_watchMutex);
      vecNames = m_watches.Find(event.nWatch);
      if (event.eKind == Kind::kDropped) {
        m_watches.Forget(event.nWatch);
        return;
      }
    }
    // Told under every name the directory is reached by, as a scan of the roots would find it.
    for (const CWatchSet::Directory& directory : vecNames) {
      HandleEventIn(event, directory);
    }
  }

  // HandleEvent() for the directory of the event under one of its names: its plan
  // (PlanEvent()), carried out.
  void HandleEventIn(const FileEvent& event, const CWatchSet::Directory& directory) {
    using Then = EventPlan::Then;
    const bool bOutside = event.eKind != FileEvent::Kind::kGone &&
                          OutsideWalk(m_vecRoots[directory.nRoot], directory.strPath, event.strName,
                                      event.bDirectory, m_walk);
    const EventPlan plan = PlanEvent({event.eKind, event.bDirectory, directory.bRoot, bOutside,
                                      m_walk.bFollow, EmptinessSelects()});
    if (plan.bRootGone) {
      RootGone(directory.nRoot);
    }
    const std::size_t nRoot = directory.nRoot;
    const std::string strPath = JoinPath(directory.strPath, event.strName);
    const Clock::time_point now = m_env.Now();
    if (plan.bSettleParent) {
      const std::size_t nSlash = event.strName.rfind('/');
      m_settler.Changed(nSlash == std::string::npos
                            ? directory.strPath
                            : JoinPath(directory.strPath, event.strName.substr(0, nSlash)),
                        nRoot, now);
    }
    switch (plan.eWithdraw) {
      case EventPlan::Withdraw::kNothing:
        break;
      case EventPlan::Withdraw::kTree:
        Unwatch(strPath);
        WithdrawTree(strPath);
        break;
      case EventPlan::Withdraw::kBelow:
        Unwatch(strPath);
        WithdrawBelow(strPath);
        break;
    }
    Then eThen = plan.eThen;
    if (eThen == Then::kWalkUnlessWatched) {
      const int nWatch = WatchAt(strPath);
      eThen = nWatch >= 0 && m_pSource->WatchOf(strPath) == nWatch ? Then::kNothing : Then::kWalk;
    } else if (eThen == Then::kWalkIfLinkElseAnswer || eThen == Then::kWalkIfLinkElseSettle) {
      struct stat info {};
      eThen = lstat(strPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? Then::kWalk
              : eThen == Then::kWalkIfLinkElseAnswer                      ? Then::kAnswer
                                                                          : Then::kSettle;
    }
    switch (eThen) {
      case Then::kWalk:
        if (event.bDirectory) {
          Unwatch(strPath);  // moved within the roots: its old watches are stale
        }
        // Walked as the walk of its root would walk it, with what was made in it before its
        // watch took hold.
        WalkPath(strPath, nRoot, true, Purpose::kAppeared);
        break;
      case Then::kAnswer:
        // Answered at once, once per burst.
        if (m_settler.Written(strPath, now)) {
          SetWriter(event.writer.nPid > 0 ? &event.writer : nullptr);
          Answer(strPath, nRoot);
          SetWriter(nullptr);
        } else if (EmptinessSelects()) {
          // Written again within its burst, it may have been empty when it was answered.
          m_settler.Changed(strPath, nRoot, now);
        }
        break;
      case Then::kSettle:
        m_settler.Changed(strPath, nRoot, now);
        break;
      default:
        break;
    }
  }

  // Loads the rule document again, off the loop (see CLoader).
  void StartLoad() {
    m_reloadAt = Clock::time_point::max();
    if (m_loader.Running()) {
      m_bLoadAgain = true;
      return;
    }
    if (m_bWatchDocumentAgain) {  // a link on the way, or a folder, changed: the way may be new
      m_bWatchDocumentAgain = false;
      WatchDocument();
    }
    m_notify.Reloading();
    m_loader.Start();
  }

  void FinishLoad() {
    const std::unique_ptr<CLoader::Result> pResult = m_loader.Finish();
    if (pResult != nullptr && pResult->status.Ok()) {
      m_strRulesLoadedAt = UtcTimestamp();
      m_strRulesDigest = pResult->strDigest;
      {
        CMutexLock lock(m_matchMutex);
        m_feed.SetRulesDigest(pResult->strDigest);  // what the records of its walk are for
      }
      // What the new rules match, against what was reported: a walk of everything, with the
      // events that come meanwhile answered after it. A directory made during the walk is
      // walked again, and watched, when its event is read.
      m_settler.Clear();
      ++m_nReloads;
      const Clock::time_point walkStart = m_env.Now();
      WalkEverything(Purpose::kReconcile, Report::kChanges);
      if (!m_bStopAsked) {
        LogLoad(pResult->nRules, pResult->strDigest, pResult->dMilliseconds,
                MillisecondsSince(walkStart));
      }
    } else if (pResult != nullptr) {
      const std::string strWhy = pResult->bSaid ? std::string() : pResult->status.Why() + "; ";
      Log(LogLevel::kWarning, "reject", m_strLabel + ": " + strWhy + KeptRules(),
          {{"document", m_strLabel}, {"sha256", m_strRulesDigest}});
    }
    m_notify.Send("READY=1\nSTATUS=" + StatusText());
    if (m_bLoadAgain) {
      m_bLoadAgain = false;
      m_reloadAt = m_env.Now();
    }
  }

  // The matches live and the directories watched now.
  std::pair<std::size_t, std::size_t> LiveAndWatches() {
    std::size_t nLive = 0;
    {
      CMutexLock lock(m_matchMutex);
      nLive = m_matches.Size();
    }
    CMutexLock lock(m_watchMutex);
    return {nLive, m_watches.Size()};
  }

  // The counts the service manager shows: "40 matches live, 102 watches (inotify)".
  std::string StatusText() {
    const auto [nLive, nWatches] = LiveAndWatches();
    return std::to_string(nLive) + (nLive == 1 ? " match" : " matches") + " live, " +
           std::to_string(nWatches) + (nWatches == 1 ? " watch (" : " watches (") +
           m_pSource->Name() + ")";
  }

  // One line of the watch's state, on SIGUSR1 and, with --stats, at its end.
  void LogState() {
    long nPages = 0;
    if (FILE* pStatm = std::fopen("/proc/self/statm", "r")) {
      long nSize = 0;
      if (std::fscanf(pStatm, "%ld %ld", &nSize, &nPages) != 2) {
        nPages = 0;
      }
      std::fclose(pStatm);
    }
    const double dRssMb = static_cast<double>(nPages) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
                          (1024.0 * 1024.0);
    char szCounts[384];
    std::snprintf(szCounts, sizeof szCounts,
                  "; %llu events, %llu paths answered, %llu overflows, %llu unresolved, %llu walks "
                  "of everything, %llu reloads, %llu mounts walked, %llu notifications dropped; "
                  "RSS %.1f MB",
                  m_nEvents, m_nAnswered, m_nOverflows, m_nUnresolved, m_nWalksOfEverything,
                  m_nReloads, m_nMountWalks, m_notify.Dropped(), dRssMb);
    const auto [nLive, nWatches] = LiveAndWatches();
    char szRss[32];
    std::snprintf(szRss, sizeof szRss, "%.0f", dRssMb * 1024.0 * 1024.0);
    const auto number = [](const char* pszName, unsigned long long n) {
      return LogField{pszName, std::to_string(n), true};
    };
    Log(LogLevel::kInfo, "state", "state: " + StatusText() + szCounts,
        {number("live", nLive),
         number("watches", nWatches),
         {"source", m_pSource->Name()},
         number("events", m_nEvents),
         number("answered", m_nAnswered),
         number("overflows", m_nOverflows),
         number("unresolved", m_nUnresolved),
         number("walks", m_nWalksOfEverything),
         number("reloads", m_nReloads),
         number("mount_walks", m_nMountWalks),
         number("notify_dropped", m_notify.Dropped()),
         {"rss_bytes", szRss, true}});
  }

  // What a refused load leaves in force: "keeping the rules loaded at T, sha256 DIGEST".
  std::string KeptRules() const {
    return "keeping the rules loaded at " + m_strRulesLoadedAt + ", sha256 " +
           m_strRulesDigest.substr(0, 12);
  }

  // One line for a load, the first one included: what is in force, and what its walk of
  // everything (`dWalkMilliseconds` long) changed in the matches reported.
  void LogLoad(std::size_t nRules, const std::string& strDigest, double dMilliseconds,
               double dWalkMilliseconds) {
    CMutexLock lock(m_matchMutex);
    char szLine[512];
    std::snprintf(szLine, sizeof szLine,
                  "loaded %zu %s in %.1f ms at %s, sha256 %.12s; walked in %.1f ms; matches: "
                  "%zu added, %zu changed, %zu withdrawn, %zu in force",
                  nRules, nRules == 1 ? "rule" : "rules", dMilliseconds, m_strRulesLoadedAt.c_str(),
                  strDigest.c_str(), dWalkMilliseconds, m_nAdded, m_nChanged, m_nWithdrawn,
                  m_matches.Size());
    char szLoad[32];
    char szWalk[32];
    std::snprintf(szLoad, sizeof szLoad, "%.1f", dMilliseconds);
    std::snprintf(szWalk, sizeof szWalk, "%.1f", dWalkMilliseconds);
    const auto number = [](const char* pszName, std::size_t n) {
      return LogField{pszName, std::to_string(n), true};
    };
    Log(LogLevel::kInfo, "load", m_strLabel + ": " + szLine,
        {{"document", m_strLabel},
         number("rules", nRules),
         {"sha256", strDigest},
         {"load_ms", szLoad, true},
         {"walk_ms", szWalk, true},
         number("added", m_nAdded),
         number("changed", m_nChanged),
         number("withdrawn", m_nWithdrawn),
         number("live", m_matches.Size())});
  }

  // After the first walk, when the limit of watches or marks refused some: how many, and what
  // the limit would have to be.
  void LogLimitReached() {
    const std::size_t nRefused = m_nRefusedByLimit.load();
    if (nRefused == 0) {
      return;
    }
    const bool bInotify = !m_pSource->WatchesTrees();
    // The limit is per user and per user namespace; the lowest on the way up is the one met.
    const char* pszSetting =
        bInotify ? "fs.inotify.max_user_watches" : "fs.fanotify.max_user_marks";
    unsigned long long nLimit = ReadNumber(bInotify ? "/proc/sys/fs/inotify/max_user_watches"
                                                    : "/proc/sys/fs/fanotify/max_user_marks");
    const unsigned long long nHere = ReadNumber(bInotify ? "/proc/sys/user/max_inotify_watches"
                                                         : "/proc/sys/user/max_fanotify_marks");
    if (nHere != 0 && (nLimit == 0 || nHere < nLimit)) {
      nLimit = nHere;
      pszSetting = bInotify ? "user.max_inotify_watches" : "user.max_fanotify_marks";
    }
    const std::size_t nWatched = LiveAndWatches().second;
    const std::string strLimit = nLimit != 0 ? std::to_string(nLimit) : "unknown";
    Log(LogLevel::kError, "limit",
        std::to_string(nRefused) + " of " + std::to_string(nWatched + nRefused) +
            " directories are not watched: the limit of " +
            (bInotify ? "inotify watches" : "fanotify marks") + " (" + pszSetting + " = " +
            strLimit +
            ", counted over every process of the user) is reached; raise it to at least " +
            (nLimit != 0 ? std::to_string(nLimit + nRefused) : "their number") +
            " and start again, or watch with fanotify (--watch-with=fanotify, as root)",
        {{"refused", std::to_string(nRefused), true},
         {"watched", std::to_string(nWatched), true},
         {"setting", pszSetting},
         {"limit", strLimit, nLimit != 0}});
  }

  // The number a file holds (a setting under /proc/sys), or 0.
  static unsigned long long ReadNumber(const char* pszPath) {
    unsigned long long n = 0;
    if (FILE* pFile = std::fopen(pszPath, "r")) {
      if (std::fscanf(pFile, "%llu", &n) != 1) {
        n = 0;
      }
      std::fclose(pFile);
    }
    return n;
  }

  IWatchEnv& m_env;
  const Options& m_options;
  const std::string m_strLabel;
  const FirstLoad m_first;
  CScanner& m_scanner;
  CPrinter& m_printer;
  COutput& m_output;
  const WalkOptions& m_walk;  // what the scan's walks select, and so the watch's too
  int m_nSignals = -1;
  std::atomic<bool> m_bStopAsked{false};     // SIGINT or SIGTERM read by a walk
  std::atomic<bool> m_bHangUpInWalk{false};  // SIGHUP read by a walk
  std::atomic<bool> m_bStateAsked{false};    // SIGUSR1 read by a walk
  std::vector<std::string> m_vecRoots;       // the directories given, as walked
  std::size_t m_nRootsLeft = 0;              // of them, not removed or moved away
  std::vector<bool> m_vecRootGone;           // by root: RootGone() has been told
  // Each PATH as walked, and the directory it led to at the start.
  struct RootWay {
    std::string strRoot;
    std::string strCanonical;  // as the mount table names it
    dev_t nDevice;
    ino_t nInode;
  };
  std::vector<RootWay> m_vecRootWays;
  CWayWatch m_rootWays;
  CMountTable m_mounts;
  bool m_bNoRootLeft = false;

  std::unique_ptr<IEventSource> m_pSource;
  // AddWatch() takes it on the walk's threads to record a watch made; the loop's thread takes it
  // too, uncontended.
  CMutex m_watchMutex;
  CWatchSet m_watches VULFIX_GUARDED_BY(m_watchMutex);
  CSettler m_settler;

  // The match set, and what the queries that feed it are to report. Taken by OnMatch(), which a
  // walk's matching thread calls, and by the loop's thread.
  CMutex m_matchMutex;
  CMatchSet m_matches VULFIX_GUARDED_BY(m_matchMutex);
  // In the last walk of everything.
  std::size_t m_nAdded VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::size_t m_nChanged VULFIX_GUARDED_BY(m_matchMutex) = 0;
  std::size_t m_nWithdrawn VULFIX_GUARDED_BY(m_matchMutex) = 0;
  // While a walk of everything runs: what it reported, to open a burst for each after it.
  bool m_bCollectReported VULFIX_GUARDED_BY(m_matchMutex) = false;
  std::vector<std::string> m_vecReported VULFIX_GUARDED_BY(m_matchMutex);
  // The paths Warn() has named; the walk's threads take it.
  CMutex m_warnedMutex;
  std::set<std::string> m_warned VULFIX_GUARDED_BY(m_warnedMutex);
  // Who wrote the path being answered, while it is (see FileEvent::writer); null otherwise.
  const Writer* m_pWriter VULFIX_GUARDED_BY(m_matchMutex) = nullptr;
  void SetWriter(const Writer* pWriter) {
    CMutexLock lock(m_matchMutex);
    m_pWriter = pWriter;
  }
  // Writes the records, numbered in the order they reach the output.
  CWatchFeed m_feed VULFIX_GUARDED_BY(m_matchMutex);
  // Numbers the queries and walks, for the match set; written by the loop's thread before the
  // walk's threads start.
  unsigned long m_nPass = 0;

  CLoader m_loader;
  CWayWatch m_document;
  bool m_bWatchDocumentAgain = false;  // the way to the document is to be watched afresh
  Clock::time_point m_reloadAt = Clock::time_point::max();
  bool m_bLoadAgain = false;
  std::string m_strRulesLoadedAt;
  std::string m_strRulesDigest;  // the SHA-256 of the document in force
  bool m_bError = false;
  // What the loop has done, for the state line (loop's thread only).
  unsigned long long m_nEvents = 0;
  unsigned long long m_nAnswered = 0;
  unsigned long long m_nOverflows = 0;
  unsigned long long m_nUnresolved = 0;
  unsigned long long m_nWalksOfEverything = 0;
  unsigned long long m_nReloads = 0;
  unsigned long long m_nMountWalks = 0;
  CServiceNotifier m_notify;
  bool m_bLimitReported = false;
  std::atomic<std::size_t> m_nRefusedByLimit{0};  // watches refused for the limit (ENOSPC)
};

}  // namespace

ExitCode RunWatch(const Options& options, const std::string& strRulesLabel, const FirstLoad& first,
                  const RulesReader& read, IVulFixInterface& worker, CScanner& scanner,
                  CPrinter& printer, COutput& output, IWatchEnv& env) {
  CWatcher watcher(options, strRulesLabel, first, read, worker, scanner, printer, output, env);
  return watcher.Run();
}

}  // namespace vulfix_scan
