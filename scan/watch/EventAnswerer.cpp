#include "watch/EventAnswerer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "report/Messages.h"
#include "watch/EventPlan.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

// A file written is queried at once, and further writes this soon after belong to the same burst;
// a path's other events (removed, made, renamed away) are answered once quiet this long.
constexpr auto kSettle = std::chrono::milliseconds(20);

}  // namespace

CEventAnswerer::CEventAnswerer(const Options& options, IWatchEnv& env, CScanner& scanner,
                               CRoots& roots, CDirectoryWatches& watches, CSignals& signals,
                               CServiceNotifier& notify, CLiveSet& live, CUnreadable& unreadable)
    : m_options(options),
      m_env(env),
      m_scanner(scanner),
      m_walk(scanner.WalkSettings()),
      m_roots(roots),
      m_watches(watches),
      m_signals(signals),
      m_live(live),
      m_unreadable(unreadable),
      m_walkHost(signals, watches, notify, m_appeared, unreadable, live.View(),
                 scanner.WalkSettings().bFollow),
      m_settler(kSettle) {
  m_scanner.SharePlugin(&m_turns, true);
}

CEventAnswerer::~CEventAnswerer() {
  m_scanner.SharePlugin(nullptr, false);
}

void CEventAnswerer::FirstWalk() {
  // SIGINT and SIGTERM end it early (see CLoopWalkHost::StopAsked()).
  if (!m_options.bNoInitialScan) {
    WalkEverything(WalkPurpose::kScan, Report::kEvery);
    return;
  }
  // Only to watch: a source that sees trees needs a walk only to find where links lead. A file
  // root is watched through its directory, as a walk of everything watches it.
  WatchFileRoots();
  const bool bWalk = !Source().WatchesTrees() || m_walk.bFollow;
  const CScanner::RootWalk walkRoot = RootWalk(WalkPurpose::kWatchOnly);
  for (const std::string& strRoot : m_roots.Paths()) {
    std::error_code error;
    if (!m_signals.StopAsked() && fs::is_directory(strRoot, error)) {
      if (bWalk) {
        walkRoot(strRoot);
      } else {
        m_watches.WatchRoot(strRoot, m_roots.Number(strRoot));
      }
    }
  }
}

CEventLoop::Handler CEventAnswerer::EventHandler() {
  return [this] {
    g_loopThread.AssertHeld();  // the loop calls it on its thread
    return ReadEvents();
  };
}

CEventLoop::Handled CEventAnswerer::ReadEvents() {
  const CPluginTurns::CUrgent urgent(m_turns);  // the buffer's answers
  const bool bMore = Source().Read([this](const FileEvent& event) {
    g_loopThread.AssertHeld();  // called back within Read(), on the loop's thread
    if (!m_roots.NoneLeft() && !m_bStartAgain) {
      HandleEvent(event);
    }
  });
  // The source goes on without what failed (its events read here as they come).
  LogSourceFailure(Source().Name(), Source().TakeFailure());
  return m_bStartAgain ? CEventLoop::Handled::kEnd
         : bMore       ? CEventLoop::Handled::kMore
                       : CEventLoop::Handled::kDone;
}

void CEventAnswerer::WalkEverything(WalkPurpose ePurpose, Report eReport) {
  ++m_counts.nWalksOfEverything;
  // A reload's walk under way ends: this does it. The first walk's matches are the live set;
  // a later walk's were found (lost events) or are the rules' (a reload).
  const unsigned long nPass = m_live.BeginWalk(eReport == Report::kEvery             ? nullptr
                                               : ePurpose == WalkPurpose::kReconcile ? "rules"
                                                                                     : "found");
  if (FileRootBecameDirectory()) {
    return;  // the watch starts again on it
  }
  WatchFileRoots();
  m_scanner.Run(RootWalk(ePurpose));
  const bool bStopped = m_signals.StopSeen() || m_scanner.Stopping();
  Walked(m_live.EndWalk(nPass, eReport == Report::kChanges, bStopped));
}

void CEventAnswerer::WatchFileRoots() {
  for (const CRoots::Way& way : m_roots.Ways()) {
    if (!way.bFile) {
      continue;
    }
    const std::size_t nRoot = m_roots.Number(way.strRoot);
    if (m_roots.IsGone(nRoot) || m_watches.WatchAt(way.strDirectory) >= 0) {
      continue;
    }
    const int nFd = open(way.strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) {
      RootGone(nRoot);  // its directory is what leads to it
      continue;
    }
    m_walkHost.Entered(way.strDirectory, nFd, nRoot, 0, true);
    close(nFd);
  }
}

bool CEventAnswerer::FileRootBecameDirectory() {
  for (const CRoots::Way& way : m_roots.Ways()) {
    std::size_t nOver = 0;
    struct stat info {};
    if (way.bFile && !m_roots.IsGone(m_roots.Number(way.strRoot)) &&
        !DirectoryRootOver(way.strDirectory, way.strName, true, nOver) &&
        stat(way.strRoot.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      StartAgainOn(way.strRoot, "a directory or a link to one where the file was");
      return true;
    }
  }
  return false;
}

bool CEventAnswerer::DirectoryRootOver(const std::string& strDirectory, const std::string& strName,
                                       bool bDirectory, std::size_t& nRoot) {
  for (const CRoots::Way& way : m_roots.Ways()) {
    if (way.bFile) {
      continue;
    }
    std::string strRoot = way.strRoot;
    while (strRoot.size() > 1 && strRoot.back() == '/') {
      strRoot.pop_back();
    }
    const bool bBelow = strDirectory == strRoot || strRoot == "/" ||
                        (strDirectory.size() > strRoot.size() &&
                         strDirectory.compare(0, strRoot.size(), strRoot) == 0 &&
                         strDirectory[strRoot.size()] == '/');
    const std::size_t nOver = m_roots.Number(way.strRoot);
    if (bBelow && !m_roots.IsGone(nOver) &&
        !OutsideWalk(m_roots.Walked(nOver), strDirectory, strName, bDirectory, m_walk)) {
      nRoot = nOver;
      return true;
    }
  }
  return false;
}

void CEventAnswerer::StartAgainOn(const std::string& strRoot, const char* pszNow) {
  std::string strShown;
  AppendEscaped(strShown, strRoot);
  Log(LogLevel::kWarning, "root",
      strShown + ": leads to another directory now (" + pszNow +
          "); starting the watch again on it",
      {{"path", strShown}, {"again", "true", true}});
  m_bStartAgain = true;
}

void CEventAnswerer::Walked(const std::vector<std::string>& vecPaths) {
  const Clock::time_point now = m_env.Now();
  for (const std::string& strPath : vecPaths) {
    m_settler.OpenBurst(strPath, now, kWalkedGrace);
  }
}

CScanner::RootWalk CEventAnswerer::RootWalk(WalkPurpose ePurpose) {
  return [this, ePurpose](const std::string& strRoot) {
    g_loopThread.AssertHeld();  // the scanner walks a root on the thread that runs it
    CWalkVisitor visitor(m_walkHost, m_scanner, m_roots.Number(strRoot), ePurpose);
    return Walk(strRoot, m_walk, visitor);
  };
}

bool CEventAnswerer::WalkPath(const std::string& strPath, std::size_t nRoot, bool bEnter,
                              WalkPurpose ePurpose, unsigned long& nPass, IMatchSink* pSink) {
  nPass = m_live.BeginPass(strPath, bEnter);
  CWalkVisitor visitor(m_walkHost, m_scanner, nRoot, ePurpose, pSink);
  if (const CRoots::Way* pWay = m_roots.WayOf(nRoot); pWay != nullptr && pWay->bFile) {
    // The file itself, through a link given there, as a scan queries it; nothing when it is
    // gone. A directory now (or a link to one) is a root that leads elsewhere, a directory to
    // walk: the watch starts again on it, unless a directory root's walk reaches it already.
    struct stat info {};
    if (strPath != pWay->strRoot || stat(strPath.c_str(), &info) != 0) {
      return true;
    }
    if (!S_ISDIR(info.st_mode)) {
      return CWalkVisitor(m_walkHost, m_scanner, nRoot, WalkPurpose::kSettled, pSink)
          .OnEntry(strPath, DT_UNKNOWN);
    }
    std::size_t nOver = 0;
    if (!DirectoryRootOver(pWay->strDirectory, pWay->strName, true, nOver)) {
      StartAgainOn(pWay->strRoot, "a directory or a link to one where the file was");
    }
    return true;
  }
  const bool bWhole = WalkEntry(m_roots.Walked(nRoot), strPath, bEnter, m_walk, visitor);
  if (ePurpose == WalkPurpose::kAppeared) {
    m_appeared.SettleInto(m_settler, m_env.Now(), kWalkedGrace);  // what it found
  }
  return bWhole;
}

// A query cut short by a signal to end withdraws nothing: it was never asked.
void CEventAnswerer::Answer(const std::string& strPath, std::size_t nRoot, const Writer* pWriter) {
  ++m_counts.nAnswered;
  CLiveSet::CAnswer sink(m_live, pWriter, m_env.Now());  // its match, with who wrote it
  unsigned long nPass = 0;
  if (WalkPath(strPath, nRoot, false, WalkPurpose::kSettled, nPass, &sink) &&
      !m_signals.StopSeen()) {
    m_live.WithdrawIfStale(strPath, nPass);
  }
}

void CEventAnswerer::AnswerDue() {
  const CPluginTurns::CUrgent urgent(m_turns);  // a reload's walk waits for them all
  m_settler.TakeDue(m_env.Now(), m_vecDue);
  for (const auto& [strPath, nRoot] : m_vecDue) {
    if (m_bStartAgain) {
      break;  // the watch that starts again walks it
    }
    const auto itWriter = m_settledWriters.find(strPath);
    if (itWriter == m_settledWriters.end()) {
      Answer(strPath, nRoot);
      continue;
    }
    const Writer writer = std::move(itWriter->second);
    m_settledWriters.erase(itWriter);
    Answer(strPath, nRoot, &writer);
  }
  m_vecDue.clear();
}

void CEventAnswerer::HandleEvent(const FileEvent& event) {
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
    m_settledWriters.clear();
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

void CEventAnswerer::HandleEventIn(const FileEvent& event, const CWatchSet::Directory& directory) {
  using Then = EventPlan::Then;
  if (const CRoots::Way* pWay = m_roots.WayOf(directory.nRoot);
      pWay != nullptr && pWay->bFile && event.eKind != FileEvent::Kind::kGone) {
    // The directory of a file root that a directory root's walk reaches too (a path is named
    // once, by whichever watched it first): its events are that root's, every entry in it
    // walked and watched as ever, the file root's among them.
    std::size_t nOver = 0;
    if (DirectoryRootOver(directory.strPath, event.strName, event.bDirectory, nOver)) {
      HandleEventIn(event, {directory.strPath, nOver, directory.strPath == m_roots.Walked(nOver)});
      return;
    }
  }
  const bool bOutside = event.eKind != FileEvent::Kind::kGone &&
                        OutsideWalk(m_roots.Walked(directory.nRoot), directory.strPath,
                                    event.strName, event.bDirectory, m_walk);
  const EventPlan plan = PlanEvent({event.eKind, event.bDirectory, directory.bRoot, bOutside,
                                    m_walk.bFollow, EmptinessSelects()});
  if (plan.bRootGone) {
    RootGone(directory.nRoot);
  }
  const std::size_t nRoot = directory.nRoot;
  std::string strPath = JoinPath(directory.strPath, event.strName);
  const Clock::time_point now = m_env.Now();
  if (const CRoots::Way* pWay = m_roots.WayOf(nRoot);
      pWay != nullptr && pWay->bFile && event.eKind != FileEvent::Kind::kGone) {
    // A file root's directory: its entry alone is watched, answered once quiet whatever it is
    // now (a directory made in its place is no root to walk).
    if (event.strName != pWay->strName) {
      return;
    }
    strPath = pWay->strRoot;
    if (!event.bDirectory &&
        (event.eKind == FileEvent::Kind::kRemoved || event.eKind == FileEvent::Kind::kMovedFrom)) {
      m_live.Unlinked(strPath);
    }
    if (!event.bDirectory &&
        (event.eKind == FileEvent::Kind::kWritten || event.eKind == FileEvent::Kind::kMovedTo) &&
        m_settler.Written(strPath, now, event.eKind == FileEvent::Kind::kMovedTo)) {
      Answer(strPath, nRoot, event.writer.nPid > 0 ? &event.writer : nullptr);
      return;
    }
    m_settler.Changed(strPath, nRoot, now);
    if (event.writer.nPid > 0 && m_live.Holds(strPath)) {
      m_settledWriters.insert_or_assign(strPath, event.writer);
    }
    return;
  }
  if (plan.bSettleParent) {
    const std::size_t nSlash = event.strName.rfind('/');
    m_settler.Changed(nSlash == std::string::npos
                          ? directory.strPath
                          : JoinPath(directory.strPath, event.strName.substr(0, nSlash)),
                      nRoot, now);
  }
  if (!event.bDirectory &&
      (event.eKind == FileEvent::Kind::kRemoved || event.eKind == FileEvent::Kind::kMovedFrom)) {
    // Whatever is there when it is answered is another file, whatever its inode's number.
    m_live.Unlinked(strPath);
  }
  switch (plan.eWithdraw) {
    case EventPlan::Withdraw::kNothing:
      break;
    case EventPlan::Withdraw::kTree:
      m_watches.Unwatch(strPath);
      m_live.WithdrawTree(strPath,
                          event.eKind == FileEvent::Kind::kMovedFrom ? "renamed" : "deleted");
      break;
    case EventPlan::Withdraw::kBelow:
      // A followed link renamed away, removed, or made something else: what it led to is not
      // there now.
      m_watches.Unwatch(strPath);
      m_live.WithdrawBelow(strPath, event.eKind == FileEvent::Kind::kMovedFrom ? "renamed"
                                    : event.eKind == FileEvent::Kind::kRemoved ? "deleted"
                                                                               : "replaced");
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
  unsigned long nPass = 0;
  switch (eThen) {
    case Then::kWalk:
      if (event.bDirectory) {
        m_watches.Unwatch(strPath);  // moved within the roots: its old watches are stale
      }
      // Walked as the walk of its root would walk it, with what was made in it before its watch
      // took hold.
      WalkPath(strPath, nRoot, true, WalkPurpose::kAppeared, nPass);
      break;
    case Then::kAnswer:
      // Answered at once, once per burst; renamed into place, always (see CSettler::Written()).
      if (m_settler.Written(strPath, now, event.eKind == FileEvent::Kind::kMovedTo)) {
        Answer(strPath, nRoot, event.writer.nPid > 0 ? &event.writer : nullptr);
      } else if (event.writer.nPid > 0 && m_settler.TakeWaiting(strPath)) {
        m_settledWriters.erase(strPath);
        // Found by the walk of a directory made since (as tar, dpkg and git write), and not
        // answered yet: its own event answers it, naming its writer.
        Answer(strPath, nRoot, &event.writer);
      } else if (const bool bLive = m_live.Holds(strPath); bLive || EmptinessSelects()) {
        // Written again within its burst: it may have been empty when it was answered, and a
        // live match's file is told as it is once the burst is over, naming who wrote last.
        m_settler.Changed(strPath, nRoot, now);
        if (bLive && event.writer.nPid > 0) {
          m_settledWriters.insert_or_assign(strPath, event.writer);
        }
      }
      break;
    case Then::kSettle:
      m_settler.Changed(strPath, nRoot, now);
      if (!event.bDirectory && event.writer.nPid > 0 && m_live.Holds(strPath)) {
        m_settledWriters.insert_or_assign(strPath, event.writer);  // who changed its attributes
      }
      break;
    default:
      break;
  }
}

bool CEventAnswerer::PermissionsChanged(const std::string& strPath, std::size_t nRoot) {
  unsigned long nPass = 0;
  switch (m_unreadable.ModeChanged(strPath)) {
    case CUnreadable::Seen::kAsItWas:
      return false;
    case CUnreadable::Seen::kReadableNow:
      // Walked as its root's walk would walk it now, watched, and what it holds reported.
      m_watches.Unwatch(strPath);
      WalkPath(strPath, nRoot, true, WalkPurpose::kAppeared, nPass);
      return true;
    case CUnreadable::Seen::kDeniedNow:
      break;
  }
  // What this process may no longer list is withdrawn, as a scan by it would no longer print
  // it; the directory itself stays, and is answered once quiet. Its parent's watch tells when
  // it can be read again; a root has none above it, and keeps its own watches for that.
  if (strPath != m_roots.Walked(nRoot)) {
    m_watches.Unwatch(strPath);
  }
  m_live.WithdrawBelow(strPath, "hidden");
  return false;
}

void CEventAnswerer::ReloadBegins(ReloadWalk eWalk) {
  ++m_counts.nReloads;
  if (eWalk == ReloadWalk::kNone) {
    return;
  }
  m_settler.Clear();
  m_settledWriters.clear();
  m_counts.nWalksOfEverything += eWalk == ReloadWalk::kBeside ? 1 : 0;  // else WalkEverything()'s
}

void CEventAnswerer::WalkForReload() {
  WalkEverything(WalkPurpose::kReconcile, Report::kChanges);
}

bool CEventAnswerer::MountsChanged(const std::vector<std::string>& vecPoints) {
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
  return !m_roots.NoneLeft() && !m_signals.StopSeen();
}

void CEventAnswerer::WalkMount(const std::string& strPath, std::size_t nRoot) {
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
  unsigned long nPass = 0;
  WalkPath(strPath, nRoot, true, WalkPurpose::kScan, nPass);
  if (!m_signals.StopSeen()) {
    m_live.WithdrawStaleTree(strPath, nPass);
  }
}

void CEventAnswerer::WatchRootWays() {
  m_roots.WatchWays([this](const std::string& strFolder, const Status& why) {
    m_watches.Failed(strFolder.empty() ? "the roots' ways" : strFolder, why, true);
  });
}

bool CEventAnswerer::RootsLeadWhereTheyDid() {
  WatchRootWays();
  for (const CRoots::Way& way : m_roots.Ways()) {
    const std::size_t nRoot = m_roots.Number(way.strRoot);
    if (m_roots.IsGone(nRoot)) {
      continue;  // what is made in its place is not watched
    }
    struct stat info {};
    // A file root's directory: the file may come and go within it.
    const bool bThere = stat(way.strDirectory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!bThere) {
      RootGone(nRoot);
    } else if (info.st_dev != way.nDevice || info.st_ino != way.nInode) {
      StartAgainOn(way.strRoot, "a link on the way swapped, a folder renamed, a mount on the way");
      return false;
    }
  }
  return !m_roots.NoneLeft();
}

void CEventAnswerer::RootGone(std::size_t nRoot) {
  if (!m_roots.MarkGone(nRoot)) {
    return;  // told by its own watch and by the way to it
  }
  const std::string strRoot = m_roots.Walked(nRoot);
  std::string strShown;
  AppendEscaped(strShown, strRoot);
  Log(LogLevel::kError, "root", strShown + ": removed or moved away; no longer watched",
      {{"path", strShown}});
  m_bError = true;
  m_live.WithdrawTree(strRoot, "deleted");
  m_watches.Unwatch(strRoot);
  if (m_roots.Leave()) {
    Complain("no directory left to watch");
  }
}

}  // namespace vulfix_scan
