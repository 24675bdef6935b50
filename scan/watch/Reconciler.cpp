#include "watch/Reconciler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "Fatal.h"
#include "report/Messages.h"
#include "watch/EventPlan.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

// A file written is queried at once, and further writes this soon after belong to the same burst;
// a path's other events (removed, made, renamed away) are answered once quiet this long.
constexpr auto kSettle = std::chrono::milliseconds(20);

}  // namespace

CReconciler::CReconciler(const Options& options, IWatchEnv& env, IVulFixInterface& worker,
                         CScanner& scanner, CPrinter& printer, CRoots& roots,
                         CDirectoryWatches& watches, CSignals& signals, CServiceNotifier& notify)
    : m_options(options),
      m_env(env),
      m_worker(worker),
      m_scanner(scanner),
      m_printer(printer),
      m_walk(scanner.WalkSettings()),
      m_roots(roots),
      m_watches(watches),
      m_signals(signals),
      m_notify(notify),
      m_settler(kSettle),
      m_feed(options, printer) {
  m_scanner.SetMatchSink(*this);
  m_scanner.SharePlugin(&m_turns, true);
}

Status CReconciler::StartFeed(std::size_t nRules, const std::string& strDigest) {
  Status uncounted;
  CMutexLock lock(m_matchMutex);
  const Status started =
      m_feed.Start(nRules, strDigest, m_roots.Paths(), !m_options.bNoInitialScan, uncounted);
  if (!uncounted.Ok()) {
    Log(LogLevel::kWarning, "generation", "cannot count the generation: " + uncounted.Why());
  }
  return started;
}

void CReconciler::FirstWalk() {
  // SIGINT and SIGTERM end it early (see StopAsked()).
  if (!m_options.bNoInitialScan) {
    WalkEverything(WalkPurpose::kScan, Report::kEvery);
  } else {
    // Only to watch: a source that sees trees needs a walk only to find where links lead.
    const bool bWalk = !Source().WatchesTrees() || m_walk.bFollow;
    const CScanner::RootWalk walkRoot = RootWalk(WalkPurpose::kWatchOnly);
    for (const std::string& strRoot : m_roots.Paths()) {
      std::error_code error;
      if (!StopAsked() && fs::is_directory(strRoot, error)) {
        if (bWalk) {
          walkRoot(strRoot);
        } else {
          m_watches.WatchRoot(strRoot, m_roots.Number(strRoot));
        }
      }
    }
  }
}

std::size_t CReconciler::SendSnapshot(const char* pszCause) {
  CMutexLock lock(m_matchMutex);
  m_feed.Snapshot(m_matches, pszCause);
  return m_matches.Size();
}

void CReconciler::SyncAgain() {
  CMutexLock lock(m_matchMutex);
  if (m_feed.HasSynced()) {
    m_feed.Sync(m_matches);
  }
}

void CReconciler::EndWatch() {
  EndReconcile();
  const char* const pszReason = m_signals.StopSeen() ? "signal"
                                : FatalError() != 0  ? "error"
                                : m_bStartAgain      ? "restart"
                                : m_roots.NoneLeft() ? "roots"
                                                     : "error";
  CMutexLock lock(m_matchMutex);
  m_feed.Stop(pszReason, m_matches.Size());
}

void CReconciler::OnMatch(const std::string& strPath, const std::string& strRule) {
  LoopMatched(strPath, strRule, nullptr);
}

void CReconciler::LoopMatched(const std::string& strPath, const std::string& strRule,
                              const Writer* pWriter) {
  CMutexLock lock(m_matchMutex);
  const CMatchSet::Change eChange = m_matches.Matched(strPath, strRule, m_nPass);
  m_nAdded += eChange == CMatchSet::Change::kNew ? 1 : 0;
  m_nChanged += eChange == CMatchSet::Change::kChanged ? 1 : 0;
  if (eChange != CMatchSet::Change::kSame) {
    m_feed.Match(strPath, strRule, pWriter, eChange == CMatchSet::Change::kNew);
    if (m_bCollectReported) {
      m_vecReported.push_back(strPath);
    }
  }
}

// Withdraws `strPath` and everything below it from the match set, with their records.
void CReconciler::WithdrawTree(const std::string& strPath) {
  LoopLooks(strPath, true);
  CMutexLock lock(m_matchMutex);
  CWatchFeed* const pFeed = &m_feed;  // held: the analysis does not see into a lambda
  m_nWithdrawn += m_matches.WithdrawTree(
      strPath, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
}

// The same for what is below `strPath` only.
void CReconciler::WithdrawBelow(const std::string& strPath) {
  LoopLooks(strPath, true);
  CMutexLock lock(m_matchMutex);
  CWatchFeed* const pFeed = &m_feed;
  m_nWithdrawn += m_matches.WithdrawBelow(
      strPath, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
}

// Walks every PATH again for `ePurpose` (kScan, kReconcile), with the scanner's own handling of
// the files among them. With Report::kChanges it reconciles: what it did not match any more is
// withdrawn, unless a signal cut the walk short. The reports of its matches open a burst each,
// so that the close ending a write it found under way is not reported again.
void CReconciler::WalkEverything(WalkPurpose ePurpose, Report eReport) {
  if (m_pReconcile != nullptr && !m_bReconcileCovered) {
    // A walk after a load runs beside: this one does its work as well, with the same rules, and
    // it must not answer for what this one finds afterwards.
    StopReconcileWalk();
    m_bReconcileCovered = true;
  }
  const unsigned long nPass = ++m_nPass;
  ++m_counts.nWalksOfEverything;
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
  if (StopSeen() || m_scanner.Stopping()) {
    return;
  }
  if (eReport == Report::kChanges) {
    CWatchFeed* const pFeed = &m_feed;
    m_nWithdrawn += m_matches.WithdrawStale(
        nPass, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  }
  m_feed.Sync(m_matches);
}

// Walks a root given on the command line, for `ePurpose`.
CScanner::RootWalk CReconciler::RootWalk(WalkPurpose ePurpose) {
  return [this, ePurpose](const std::string& strRoot) {
    CWalkVisitor visitor(*this, m_scanner, m_roots.Number(strRoot), ePurpose);
    return Walk(strRoot, m_walk, visitor);
  };
}

bool CReconciler::EmptinessSelects() const {
  return (m_walk.nTypes & kTypeEmpty) != 0;
}

bool CReconciler::NeedsWatch(long long nDepth) const {
  return !m_watches.Source().WatchesTrees() || nDepth == 0 || m_walk.bFollow;
}

// Visits the entry at `strPath` below the root `nRoot` as the walk of the root would, for
// `ePurpose`; with `bEnter`, a directory there is walked. Returns false when it was cut short (a
// signal to end, a write that failed).
bool CReconciler::WalkPath(const std::string& strPath, std::size_t nRoot, bool bEnter,
                           WalkPurpose ePurpose, IMatchSink* pSink) {
  LoopLooks(strPath, bEnter);
  ++m_nPass;
  CWalkVisitor visitor(*this, m_scanner, nRoot, ePurpose, pSink);
  const bool bWhole = WalkEntry(m_roots.Walked(nRoot), strPath, bEnter, m_walk, visitor);
  if (ePurpose == WalkPurpose::kAppeared) {
    m_appeared.SettleInto(m_settler, m_env.Now(), kWalkedGrace);  // what it found (Appeared())
  }
  return bWhole;
}

// Queries the one path `strPath` as the walk of its root would select it, and withdraws it if it
// matched before and does not now (gone, or no longer selected); its records name `pWriter` as
// who wrote it, when known. A query cut short by a signal to end withdraws nothing: it was never
// asked.
void CReconciler::Answer(const std::string& strPath, std::size_t nRoot, const Writer* pWriter) {
  ++m_counts.nAnswered;
  // Its match, with who wrote it.
  class CAnswerSink final : public IMatchSink {
   public:
    CAnswerSink(CReconciler& reconciler, const Writer* pWriter)
        : m_reconciler(reconciler), m_pWriter(pWriter) {}
    void OnMatch(const std::string& strPath, const std::string& strRule) override {
      m_reconciler.LoopMatched(strPath, strRule, m_pWriter);
    }
    bool Flush() override { return m_reconciler.Flush(); }
    bool Failed() const override { return m_reconciler.Failed(); }

   private:
    CReconciler& m_reconciler;
    const Writer* const m_pWriter;
  } sink(*this, pWriter);
  const bool bAsked = WalkPath(strPath, nRoot, false, WalkPurpose::kSettled, &sink);
  CMutexLock lock(m_matchMutex);
  if (bAsked && !StopSeen() && m_matches.StaleSince(strPath, m_nPass) &&
      m_matches.Withdraw(strPath)) {
    ++m_nWithdrawn;
    m_feed.Clear(strPath);
  }
}

void CReconciler::AnswerDue() {
  const CPluginTurns::CUrgent urgent(m_turns);  // the walk after a load waits for them all
  m_settler.TakeDue(m_env.Now(), m_vecDue);
  for (const auto& [strPath, nRoot] : m_vecDue) {
    Answer(strPath, nRoot);
  }
  m_vecDue.clear();
}

void CReconciler::Entered(const std::string& strPath, int nFd, std::size_t nRoot, long long nDepth,
                          bool bWatch) {
  if (bWatch && NeedsWatch(nDepth)) {
    m_watches.Add(strPath, nFd, nRoot, nDepth == 0);
  }
  Source().Entered(nFd);
  m_notify.PetIfDue();  // a walk of a large tree is no hang
}

// A file found by a walk of a directory made or moved in: it appeared with its directory, before
// the directory's watch took hold, and is answered once settled. From the walk's threads (a
// root's walk runs on several): the settler takes it once the walk is over (WalkPath()).
void CReconciler::Appeared(const std::string& strPath, unsigned char nType, std::size_t nRoot) {
  m_appeared.Add(strPath, nRoot, nType == DT_REG);
}

void CReconciler::HandleEvent(const FileEvent& event) {
  using Kind = FileEvent::Kind;
  ++m_counts.nEvents;
  if (event.eKind == Kind::kOverflow || event.eKind == Kind::kUnresolved) {
    ++(event.eKind == Kind::kOverflow ? m_counts.nOverflows : m_counts.nUnresolved);
    Log(LogLevel::kWarning, event.eKind == Kind::kOverflow ? "overflow" : "rewalk",
        (event.eKind == Kind::kOverflow
             ? std::string("the kernel's queue of file events overflowed, some were lost")
             : "cannot find the directory of a file event: " + event.strName) +
            "; walking the directories again");
    m_settler.Clear();
    WalkEverything(WalkPurpose::kScan, Report::kChanges);
    return;
  }
  const std::vector<CWatchSet::Directory> vecNames =
      m_watches.Find(event.nWatch, event.eKind == Kind::kDropped);
  if (event.eKind == Kind::kDropped) {
    return;
  }
  // Told under every name the directory is reached by, as a scan of the roots would find it.
  for (const CWatchSet::Directory& directory : vecNames) {
    HandleEventIn(event, directory);
  }
}

// HandleEvent() for the directory of the event under one of its names: its plan (PlanEvent()),
// carried out.
void CReconciler::HandleEventIn(const FileEvent& event, const CWatchSet::Directory& directory) {
  using Then = EventPlan::Then;
  const bool bOutside = event.eKind != FileEvent::Kind::kGone &&
                        OutsideWalk(m_roots.Walked(directory.nRoot), directory.strPath,
                                    event.strName, event.bDirectory, m_walk);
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
      m_watches.Unwatch(strPath);
      WithdrawTree(strPath);
      break;
    case EventPlan::Withdraw::kBelow:
      m_watches.Unwatch(strPath);
      WithdrawBelow(strPath);
      break;
  }
  Then eThen = plan.eThen;
  if (eThen == Then::kSettle && event.bDirectory && event.eKind == FileEvent::Kind::kChanged &&
      PermissionsChanged(strPath, nRoot)) {
    eThen = Then::kNothing;  // walked already
  }
  if (eThen == Then::kWalkUnlessWatched) {
    const int nWatch = m_watches.WatchAt(strPath);
    eThen = nWatch >= 0 && Source().WatchOf(strPath) == nWatch ? Then::kNothing : Then::kWalk;
  } else if (eThen == Then::kWalkIfLinkElseAnswer || eThen == Then::kWalkIfLinkElseSettle) {
    struct stat info {};
    eThen = lstat(strPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? Then::kWalk
            : eThen == Then::kWalkIfLinkElseAnswer                      ? Then::kAnswer
                                                                        : Then::kSettle;
  }
  switch (eThen) {
    case Then::kWalk:
      if (event.bDirectory) {
        m_watches.Unwatch(strPath);  // moved within the roots: its old watches are stale
      }
      // Walked as the walk of its root would walk it, with what was made in it before its watch
      // took hold.
      WalkPath(strPath, nRoot, true, WalkPurpose::kAppeared);
      break;
    case Then::kAnswer:
      // Answered at once, once per burst; renamed into place, always (see CSettler::Written()).
      if (m_settler.Written(strPath, now, event.eKind == FileEvent::Kind::kMovedTo)) {
        Answer(strPath, nRoot, event.writer.nPid > 0 ? &event.writer : nullptr);
      } else if (event.writer.nPid > 0 && m_settler.TakeWaiting(strPath)) {
        // Found by the walk of a directory made since (as tar, dpkg and git write), and not
        // answered yet: its own event answers it, naming its writer.
        Answer(strPath, nRoot, &event.writer);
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

bool CReconciler::MountsChanged(const std::vector<std::string>& vecPoints) {
  for (const std::string& strPoint : vecPoints) {
    for (const CRoots::Way& way : m_roots.Ways()) {
      const std::size_t nRoot = m_roots.Number(way.strRoot);
      if (m_roots.IsGone(nRoot)) {
        continue;
      }
      // A mount made, unmade or moved over the root itself or over a folder on the way to it
      // changes where the root leads: elsewhere (the watch ends, to be started on it) or
      // nowhere (the root is gone).
      const bool bAbove =
          strPoint == "/" || (way.strCanonical.size() > strPoint.size() &&
                              way.strCanonical.compare(0, strPoint.size(), strPoint) == 0 &&
                              way.strCanonical[strPoint.size()] == '/');
      if (strPoint == way.strCanonical || bAbove) {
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
  return !m_roots.NoneLeft() && !StopSeen();
}

// Walks the directory at `strPath` below the root `nRoot`, where a file system was mounted or
// unmounted: its old watches go, it is watched as it is now, and what its walk no longer finds
// is withdrawn.
void CReconciler::WalkMount(const std::string& strPath, std::size_t nRoot) {
  std::string strShown;
  AppendEscaped(strShown, strPath);
  Log(LogLevel::kInfo, "mount",
      strShown + ": a file system mounted or unmounted here; walking it again",
      {{"path", strShown}});
  ++m_counts.nMountWalks;
  // A directory still (else its parent's events tell what became of it), watched as it is now.
  const int nFd = m_walk.bOneFileSystem
                      ? -1
                      : open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (nFd >= 0) {
    if (const Status watched = Source().Mounted(nFd); !watched.Ok()) {
      Complain(strShown + ": cannot watch this file system with " + Source().Name() + ": " +
               watched.Why() + "; changes there go unseen");
      m_bError = true;
    }
    close(nFd);
  }
  m_watches.Unwatch(strPath);
  const unsigned long nPass = m_nPass + 1;  // the walk's
  WalkPath(strPath, nRoot, true, WalkPurpose::kScan);
  if (StopSeen()) {
    return;
  }
  CMutexLock lock(m_matchMutex);
  CWatchFeed* const pFeed = &m_feed;
  m_nWithdrawn += m_matches.WithdrawStaleTree(
      strPath, nPass, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  m_feed.Sync(m_matches);
}

void CReconciler::WatchRootWays() {
  m_roots.WatchWays([this](const std::string& strFolder, const Status& why) {
    m_watches.Failed(strFolder.empty() ? "the roots' ways" : strFolder, why, true);
  });
}

bool CReconciler::RootsLeadWhereTheyDid() {
  WatchRootWays();
  for (const CRoots::Way& way : m_roots.Ways()) {
    const std::size_t nRoot = m_roots.Number(way.strRoot);
    if (m_roots.IsGone(nRoot)) {
      continue;  // what is made in its place is not watched
    }
    struct stat info {};
    const bool bThere = stat(way.strRoot.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!bThere) {
      RootGone(nRoot);
    } else if (info.st_dev != way.nDevice || info.st_ino != way.nInode) {
      std::string strShown;
      AppendEscaped(strShown, way.strRoot);
      Log(LogLevel::kWarning, "root",
          strShown +
              ": leads to another directory now (a link on the way swapped, a folder "
              "renamed, a mount on the way); starting the watch again on it",
          {{"path", strShown}, {"again", "true", true}});
      m_bStartAgain = true;
      return false;
    }
  }
  return !m_roots.NoneLeft();
}

// A root removed or moved away: what was found in it is withdrawn, and once no root is left the
// watch ends with an error, so that a service manager can start it again.
void CReconciler::RootGone(std::size_t nRoot) {
  if (!m_roots.MarkGone(nRoot)) {
    return;  // told by its own watch and by the way to it
  }
  const std::string strRoot = m_roots.Walked(nRoot);
  std::string strShown;
  AppendEscaped(strShown, strRoot);
  Log(LogLevel::kError, "root", strShown + ": removed or moved away; no longer watched",
      {{"path", strShown}});
  m_bError = true;
  WithdrawTree(strRoot);
  m_watches.Unwatch(strRoot);
  if (m_roots.Leave()) {
    Complain("no directory left to watch");
  }
}

void CReconciler::LogLoad(const std::string& strLabel, std::size_t nRules,
                          const std::string& strDigest, double dMilliseconds,
                          const std::string& strLoadedAt, Clock::time_point walkStart) {
  const double dWalkMilliseconds =
      std::chrono::duration<double, std::milli>(m_env.Now() - walkStart).count();
  CMutexLock lock(m_matchMutex);
  vulfix_scan::LogLoad({strLabel, nRules, strDigest, dMilliseconds, strLoadedAt, dWalkMilliseconds,
                        m_nAdded, m_nChanged, m_nWithdrawn, m_matches.Size()});
}

std::size_t CReconciler::Live() {
  CMutexLock lock(m_matchMutex);
  return m_matches.Size();
}

WatchSizes CReconciler::Sizes() {
  return {Live(), m_watches.Size(), Source().Name()};
}

}  // namespace vulfix_scan
