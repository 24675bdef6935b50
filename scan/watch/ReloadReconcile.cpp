// The reconciler's side of the walk after a load (CReconcileWalk): started, its matches taken
// where the loop has not answered since, and what it did not match again withdrawn at its end.
#include <chrono>
#include <utility>

#include "report/Messages.h"
#include "watch/Reconciler.h"

namespace vulfix_scan {

CReconciler::~CReconciler() {
  EndReconcile();
  m_scanner.SharePlugin(nullptr, false);
}

bool CReconciler::Reconcile(const std::string& strDigest) {
  m_settler.Clear();  // what waited to be answered the walk answers, with the new rules
  ++m_counts.nReloads;
  ++m_counts.nWalksOfEverything;
  const unsigned long nPass = ++m_nPass;
  {
    CMutexLock lock(m_matchMutex);
    m_feed.SetRulesDigest(strDigest);  // what the records from now on are for
    m_nReconcilePass = nPass;
    m_nReconcileAdded = m_nReconcileChanged = 0;
    m_vecReconcileReported.clear();
    m_newer.Clear();
    m_bReconciling = true;
  }
  m_bReconcileCovered = false;
  IReconcileHost& host = *this;
  auto pWalk = std::make_unique<CReconcileWalk>(
      m_options, m_worker, m_turns, m_scanner.Filter(),
      [this](const std::string& strRoot) { return m_roots.Number(strRoot); }, host);
  if (const Status started = pWalk->Start(); !started.Ok()) {
    // No thread to spare: walked here, the events waiting meanwhile.
    Log(LogLevel::kWarning, "reload",
        "cannot walk beside the loop: " + started.Why() + "; events wait for the walk");
    {
      CMutexLock lock(m_matchMutex);
      m_bReconciling = false;
    }
    --m_counts.nWalksOfEverything;  // counted again by the walk
    WalkEverything(WalkPurpose::kReconcile, Report::kChanges);
    return false;
  }
  m_pReconcile = std::move(pWalk);
  return true;
}

bool CReconciler::FinishReconcile() {
  m_pReconcile->Join();
  const bool bWhole = m_pReconcile->Whole();
  if (m_pReconcile->HadError()) {
    m_bError = true;  // a root it could not read, which the scanner said
  }
  m_pReconcile.reset();
  CMutexLock lock(m_matchMutex);
  m_bReconciling = false;
  const Clock::time_point now = m_env.Now();
  for (const std::string& strPath : m_vecReconcileReported) {
    m_settler.OpenBurst(strPath, now, kWalkedGrace);
  }
  m_vecReconcileReported.clear();
  // A walk of everything since did it all, and said what it changed; a walk cut short by the
  // watch's end withdraws nothing.
  const bool bCovered = std::exchange(m_bReconcileCovered, false);
  const bool bWithdraw = !bCovered && bWhole && !StopSeen();
  if (bWithdraw) {
    WithdrawNotMatchedAgain();
  }
  m_newer.Clear();
  return bCovered || bWithdraw;
}

void CReconciler::WithdrawNotMatchedAgain() {
  m_nAdded = m_nReconcileAdded;
  m_nChanged = m_nReconcileChanged;
  // Not what the loop looked at since the walk began: it answered those, or walked a directory
  // above them and answers what it found there once settled, and withdraws what is gone as its
  // events come.
  CWatchFeed* const pFeed = &m_feed;
  const CNewerAnswers* const pNewer = &m_newer;
  m_nWithdrawn = m_matches.WithdrawStale(
      m_nReconcilePass, [pNewer](const std::string& strPath) { return pNewer->Covers(strPath); },
      [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  m_feed.Sync(m_matches);
}

void CReconciler::EndReconcile() {
  if (m_pReconcile != nullptr) {
    StopReconcileWalk();
    m_pReconcile.reset();
  }
}

void CReconciler::StopReconcileWalk() {
  m_pReconcile->Cancel();
  m_pReconcile->Join();
  CMutexLock lock(m_matchMutex);
  m_bReconciling = false;
  m_newer.Clear();
}

// From the walk's threads. Every match the loop's thread makes from now on is in a later pass
// than the walk's, and so stands at the walk's end whatever the walk found.
void CReconciler::WalkMatched(const std::string& strPath, const std::string& strRule) {
  CMutexLock lock(m_matchMutex);
  if (!m_bReconciling || m_newer.Covers(strPath)) {
    return;  // the walk is over, or the loop's answer is newer
  }
  const CMatchSet::Change eChange = m_matches.Matched(strPath, strRule, m_nReconcilePass);
  if (eChange == CMatchSet::Change::kSame) {
    return;
  }
  ++(eChange == CMatchSet::Change::kNew ? m_nReconcileAdded : m_nReconcileChanged);
  m_feed.Match(strPath, strRule, nullptr, eChange == CMatchSet::Change::kNew);
  m_vecReconcileReported.push_back(strPath);
}

void CReconciler::LoopLooks(const std::string& strPath, bool bTree) {
  CMutexLock lock(m_matchMutex);
  if (!m_bReconciling) {
    return;
  }
  if (bTree) {
    m_newer.Tree(strPath);
  } else {
    m_newer.Path(strPath);
  }
}

}  // namespace vulfix_scan
