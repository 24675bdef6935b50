#include "watch/Reload.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "report/Messages.h"
#include "watch/WatchLog.h"
#include "watch/WatchMemory.h"

namespace vulfix_scan {

namespace {

// The rule document is loaded this long after the first change seen, so that a write in several
// steps, or a write then a rename, is loaded once, and a document rewritten without pause is
// still loaded this often.
constexpr auto kRulesSettle = std::chrono::milliseconds(30);
// A file's times come from a clock of coarse ticks (a jiffy, a second, two on some file systems):
// a time this close to a stamp's may be that of a write after it.
constexpr auto kSameTick = std::chrono::seconds(2);

std::chrono::nanoseconds Since(const timespec& earlier, const timespec& later) {
  return std::chrono::seconds(later.tv_sec - earlier.tv_sec) +
         std::chrono::nanoseconds(later.tv_nsec - earlier.tv_nsec);
}

bool SameTime(const timespec& one, const timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

}  // namespace

DocumentStamp StampDocument(const std::string& strPath) {
  DocumentStamp stamp;
  clock_gettime(CLOCK_REALTIME, &stamp.taken);
  struct stat info {};
  if (stat(strPath.c_str(), &info) != 0) {
    return stamp;  // not known: the read says why, or the watch reads it again
  }
  stamp.bKnown = true;
  stamp.bRegular = S_ISREG(info.st_mode);
  stamp.nDevice = info.st_dev;
  stamp.nInode = info.st_ino;
  stamp.nSize = info.st_size;
  stamp.modified = info.st_mtim;
  stamp.changed = info.st_ctim;
  return stamp;
}

bool DocumentMayHaveChanged(const DocumentStamp& before, const std::string& strPath) {
  if (!before.bKnown) {
    return true;
  }
  const DocumentStamp now = StampDocument(strPath);
  if (!now.bKnown || now.nDevice != before.nDevice || now.nInode != before.nInode ||
      now.bRegular != before.bRegular) {
    return true;
  }
  if (!before.bRegular) {
    return false;
  }
  return now.nSize != before.nSize || !SameTime(now.modified, before.modified) ||
         !SameTime(now.changed, before.changed) ||
         Since(before.modified, before.taken) < kSameTick ||
         Since(before.changed, before.taken) < kSameTick;
}

void CReload::CWalkHost::WalkSays(const std::string& strMessage) {
  Complain(strMessage);
}

CReload::CReload(const Options& options, const std::string& strLabel, const RulesReader& read,
                 IVulFixInterface& worker, CScanner& scanner, CPrinter& printer, IWatchEnv& env,
                 CRoots& roots, CDirectoryWatches& watches, CSignals& signals,
                 CServiceNotifier& notify, CLiveSet& live, CEventAnswerer& answerer,
                 CUnreadable& unreadable)
    : m_options(options),
      m_strLabel(strLabel),
      m_worker(worker),
      m_scanner(scanner),
      m_env(env),
      m_roots(roots),
      m_watches(watches),
      m_signals(signals),
      m_notify(notify),
      m_live(live),
      m_answerer(answerer),
      m_loader(read, worker, scanner, printer),
      m_walkHost(live, printer, watches, unreadable),
      m_answers(options.strStateDirectory) {}

CReload::~CReload() {
  g_loopThread.AssertHeld();  // the watch's, which holds the role for as long as it lives
  End();
}

void CReload::Begin(const FirstLoad& first) {
  m_inForce = {first.nRules, first.strDigest, UtcTimestamp(), first.dMilliseconds};
  // The document as it is now, its watch set: every change after is seen.
  if (first.bAgain || DocumentMayHaveChanged(first.stamp, m_options.strRules)) {
    const std::unique_ptr<CLoader::Result> pResult =
        m_loader.LoadNow(first.bUnsure ? std::string() : first.strDigest, m_signals);
    if (pResult == nullptr) {
      return;
    }
    // A command that asked the last watch of the process for a reload (SIGHUP before this read)
    // is answered by this one, whose rules are the document's as this read found it: loaded once
    // the first walk is over, or refused (Take() made that answer).
    if (pResult->bUnchanged && first.bAgain) {
      CLoader::Result same = *pResult;
      same.nRules = m_inForce.nRules;
      m_answers.Taken(same);
      m_bAnswerFirstWalk = true;
    } else if (!pResult->bUnchanged && Take(*pResult)) {
      m_bAnswerFirstWalk = first.bAgain;
    }
  }
}

void CReload::SayFirstLoad(Clock::time_point walkStart) {
  Say(walkStart);
  if (std::exchange(m_bAnswerFirstWalk, false)) {
    m_answers.Loaded(m_strLabel, m_inForce.strLoadedAt);  // sent once the watch is ready
  }
}

void CReload::WatchDocument() {
  m_document.Watch({m_options.strRules}, [this](const std::string& strFolder, const Status& why) {
    m_watches.Failed(strFolder.empty() ? m_strLabel : strFolder, why, true);
  });
}

void CReload::DocumentChanged() {
  if (m_document.ReadChanged()) {
    m_bWatchAgain = true;  // a link on the way, or a folder, may have changed: the way too
    m_due = std::min(m_due, m_env.Now() + kRulesSettle);
  }
}

void CReload::Ask() {
  m_due = m_env.Now();
}

void CReload::StartIfDue() {
  if (m_due == Clock::time_point::max() || m_env.Now() < m_due) {
    return;
  }
  m_due = Clock::time_point::max();
  // One at a time, each with its walk: a load while the last one's walk runs would change the
  // rules under it.
  if (m_eState != State::kIdle) {
    m_bAgain = true;
    return;
  }
  if (m_bWatchAgain) {
    m_bWatchAgain = false;
    WatchDocument();
  }
  m_notify.Reloading();
  m_pFilterInForce = m_scanner.Filter();  // what the new rules change is told against it
  // A document read with the digest of the rules in force is not loaded again.
  m_loader.Start(m_inForce.strDigest);
  m_eState = State::kLoading;
}

bool CReload::LoadDone() {
  const std::unique_ptr<CLoader::Result> pResult = m_loader.Finish();
  m_eReached = LoadLine::Reached::kWalk;
  m_nAsked = 0;
  if (pResult != nullptr && pResult->bUnchanged) {
    Unchanged(*pResult);
    return true;
  }
  if (pResult != nullptr && Take(*pResult)) {
    // A directory made during the walk is walked, and watched, when its event is read. The reload
    // is done once the walk is (WalkDone()).
    m_walkStart = m_env.Now();
    if (StartWalk()) {
      m_eState = State::kWalking;
      return false;
    }
    Over(true);
    return true;
  }
  Over(false);
  return true;
}

void CReload::Unchanged(CLoader::Result& result) {
  // The rules in force stay, and so does every answer they gave: nothing is asked, and the feed
  // says with a sync that the live set is what it was.
  result.nRules = m_inForce.nRules;
  m_answers.Taken(result);
  m_strRefused.clear();  // the document refused since is not the document now
  m_inForce.strLoadedAt = UtcTimestamp();
  m_inForce.dMilliseconds = result.dMilliseconds;
  m_answerer.ReloadBegins(CEventAnswerer::ReloadWalk::kNone);
  m_live.SyncIfSynced();
  m_eReached = LoadLine::Reached::kSame;
  m_walkStart = m_env.Now();
  Over(true);
}

bool CReload::Take(const CLoader::Result& result) {
  if (!result.status.Ok()) {
    m_strRefused = UtcTimestamp() + ": " + result.status.Why().substr(0, 200);
    m_answers.Refused(m_strLabel, result, m_inForce.strLoadedAt, m_inForce.strDigest);
    return false;
  }
  if (result.bUnfiltered) {
    Log(LogLevel::kWarning, "reload",
        m_strLabel + ": loaded, but memory ran out making the filter of its rules: every path is " +
            "asked of the plug-in until the next load",
        {{"document", m_strLabel}, {"sha256", result.strDigest}});
  }
  m_answers.Taken(result);
  m_strRefused.clear();
  m_inForce = {result.nRules, result.strDigest, UtcTimestamp(), result.dMilliseconds};
  return true;
}

bool CReload::StartWalk() {
  // What the watch knows of the tree stands for a walk, unless asked for one, while every event
  // of it was seen: no
  // watch refused (a directory whose changes go unseen), no entry a walk could not read for want
  // of descriptors or memory.
  const bool bKnown = !m_options.bReloadWalks && m_live.View().Known() && !m_watches.HadError() &&
                      m_walkHost.Unreadable().Starved() == 0;
  auto pWalk = std::make_unique<CReconcileWalk>(
      m_options, m_worker, m_answerer.Turns(), m_scanner.Filter(),
      [this](const std::string& strRoot) { return m_roots.Number(strRoot); }, m_walkHost,
      bKnown ? &m_live.View() : nullptr,
      bKnown ? std::move(m_pFilterInForce) : std::shared_ptr<const CNameFilter>());
  m_pFilterInForce.reset();                             // a walk asks whatever the filter passes
  m_live.OpenReload(m_inForce.strDigest, pWalk.get());  // before its first match
  const Status started = pWalk->Start();
  if (started.Ok() && bKnown) {
    m_eReached = LoadLine::Reached::kKnown;
    m_answerer.ReloadBegins(CEventAnswerer::ReloadWalk::kNone);
    m_pWalk = std::move(pWalk);
    return true;
  }
  m_answerer.ReloadBegins(started.Ok() ? CEventAnswerer::ReloadWalk::kBeside
                                       : CEventAnswerer::ReloadWalk::kOnLoop);
  if (!started.Ok()) {
    // No thread to spare: walked here, the events waiting meanwhile.
    Log(LogLevel::kWarning, "reload",
        "cannot walk beside the loop: " + started.Why() + "; events wait for the walk");
    m_live.CloseReload(false);
    m_answerer.WalkForReload();
    return false;
  }
  m_pWalk = std::move(pWalk);
  return true;
}

bool CReload::WalkDone() {
  m_pWalk->Join();
  const bool bWhole = m_pWalk->Whole();
  m_bError = m_bError || m_pWalk->HadError();  // a root it could not read, which it said
  m_nAsked = m_pWalk->Asked();
  const CLiveSet::Closed closed = m_live.CloseReload(bWhole && !m_signals.StopSeen());
  m_pWalk.reset();
  m_answerer.Walked(closed.vecReported);
  // A walk cut short by the watch's end (or a write that failed) says nothing more: the watch
  // ends.
  if (!closed.bCovered && !closed.bWithdrew) {
    m_eState = State::kIdle;
    return false;
  }
  Over(true);
  return true;
}

void CReload::Over(bool bSay) {
  m_pFilterInForce.reset();
  if (bSay) {
    GiveBackFreeMemory();  // the old rules and filter, and what the walk held
    if (!m_signals.StopSeen()) {
      Say(m_walkStart);
      m_answers.Loaded(m_strLabel, m_inForce.strLoadedAt);  // the walk over, the rules in force
    }
  }
  m_eState = State::kIdle;
  if (std::exchange(m_bAgain, false)) {
    m_due = m_env.Now();
  }
}

void CReload::Say(Clock::time_point walkStart) {
  CLiveSet::Counts counts = m_live.LastWalk();
  if (m_eReached == LoadLine::Reached::kSame) {
    counts = {0, 0, 0, counts.nLive};
  }
  LoadLine line;
  line.strLabel = m_strLabel;
  line.nRules = m_inForce.nRules;
  line.strDigest = m_inForce.strDigest;
  line.dMilliseconds = m_inForce.dMilliseconds;
  line.strLoadedAt = m_inForce.strLoadedAt;
  line.dWalkMilliseconds =
      std::chrono::duration<double, std::milli>(m_env.Now() - walkStart).count();
  line.eReached = m_eReached;
  line.nAsked = m_nAsked;
  line.nAdded = counts.nAdded;
  line.nChanged = counts.nChanged;
  line.nWithdrawn = counts.nWithdrawn;
  line.nLive = counts.nLive;
  LogLoad(line);
}

void CReload::End() {
  if (m_pWalk != nullptr) {
    m_pWalk->Cancel();
    m_pWalk->Join();
    m_live.CloseReload(false);
    m_pWalk.reset();
  }
}

}  // namespace vulfix_scan
