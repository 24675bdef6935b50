#include "watch/LiveSet.h"

#include <utility>

namespace vulfix_scan {

CLiveSet::CLiveSet(const Options& options, CScanner& scanner, CPrinter& printer)
    : m_printer(printer), m_feed(options, printer) {
  scanner.SetMatchSink(*this);
}

Status CLiveSet::Start(std::size_t nRules, const std::string& strDigest,
                       const std::vector<std::string>& vecRoots, bool bSnapshot,
                       Status& uncounted) {
  Status started;
  {
    CMutexLock lock(m_mutex);
    started = m_feed.Start(nRules, strDigest, vecRoots, bSnapshot, uncounted);
  }
  AwaitRoom();
  return started;
}

void CLiveSet::Stop(const char* pszReason) {
  {
    CMutexLock lock(m_mutex);
    m_feed.Stop(pszReason, m_matches.Size());
  }
  AwaitRoom();
}

std::size_t CLiveSet::Snapshot(const char* pszCause) {
  std::size_t nLive = 0;
  {
    CMutexLock lock(m_mutex);
    m_feed.Snapshot(m_matches, pszCause);
    nLive = m_matches.Size();
  }
  AwaitRoom();
  return nLive;
}

void CLiveSet::SyncIfSynced() {
  {
    CMutexLock lock(m_mutex);
    if (m_feed.HasSynced()) {
      m_feed.Sync(m_matches);
    }
  }
  AwaitRoom();
}

void CLiveSet::OnMatch(const std::string& strPath, const std::string& strRule) {
  Matched(strPath, strRule, nullptr);
}

void CLiveSet::Matched(const std::string& strPath, const std::string& strRule,
                       const Writer* pWriter) {
  {
    CMutexLock lock(m_mutex);
    const CMatchSet::Change eChange = m_matches.Matched(strPath, strRule, m_nPass);
    m_last.nAdded += eChange == CMatchSet::Change::kNew ? 1 : 0;
    m_last.nChanged += eChange == CMatchSet::Change::kChanged ? 1 : 0;
    if (eChange == CMatchSet::Change::kSame) {
      return;
    }
    m_feed.Match(strPath, strRule, pWriter, eChange == CMatchSet::Change::kNew);
    if (m_bCollect) {
      m_vecReported.push_back(strPath);
    }
  }
  AwaitRoom();
}

void CLiveSet::Looks(const std::string& strPath, bool bTree) {
  if (m_pReload == nullptr || m_bReloadCovered) {
    return;
  }
  if (bTree) {
    m_newer.Tree(strPath);
  } else {
    m_newer.Path(strPath);
  }
}

unsigned long CLiveSet::BeginPass(const std::string& strPath, bool bTree) {
  CMutexLock lock(m_mutex);
  Looks(strPath, bTree);
  return ++m_nPass;
}

void CLiveSet::WithdrawIfStale(const std::string& strPath, unsigned long nPass) {
  {
    CMutexLock lock(m_mutex);
    if (!m_matches.StaleSince(strPath, nPass) || !m_matches.Withdraw(strPath)) {
      return;
    }
    ++m_last.nWithdrawn;
    m_feed.Clear(strPath);
  }
  AwaitRoom();
}

unsigned long CLiveSet::BeginWalk() {
  CMutexLock lock(m_mutex);
  if (m_pReload != nullptr && !m_bReloadCovered) {
    // This walk does the reload's walk's work as well, with the same rules: that one ends, and
    // what it finds from now on must not stand against what this one finds.
    m_pReload->Cancel();
    m_newer.Clear();
    m_bReloadCovered = true;
  }
  m_last = Counts();
  m_bCollect = true;
  return ++m_nPass;
}

std::vector<std::string> CLiveSet::EndWalk(unsigned long nPass, bool bWithdraw, bool bStopped) {
  std::vector<std::string> vecReported;
  {
    CMutexLock lock(m_mutex);
    m_bCollect = false;
    vecReported.swap(m_vecReported);
    if (!bStopped) {
      if (bWithdraw) {
        CWatchFeed* const pFeed = &m_feed;  // held: the analysis does not see into a lambda
        m_last.nWithdrawn += m_matches.WithdrawStale(
            nPass, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
      }
      m_feed.Sync(m_matches);
    }
  }
  AwaitRoom();
  return vecReported;
}

void CLiveSet::WithdrawTree(const std::string& strPath) {
  {
    CMutexLock lock(m_mutex);
    Looks(strPath, true);
    CWatchFeed* const pFeed = &m_feed;  // held: the analysis does not see into a lambda
    m_last.nWithdrawn += m_matches.WithdrawTree(
        strPath, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  }
  AwaitRoom();
}

void CLiveSet::WithdrawBelow(const std::string& strPath) {
  {
    CMutexLock lock(m_mutex);
    Looks(strPath, true);
    CWatchFeed* const pFeed = &m_feed;
    m_last.nWithdrawn += m_matches.WithdrawBelow(
        strPath, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
  }
  AwaitRoom();
}

void CLiveSet::WithdrawStaleTree(const std::string& strPath, unsigned long nPass) {
  {
    CMutexLock lock(m_mutex);
    CWatchFeed* const pFeed = &m_feed;
    m_last.nWithdrawn += m_matches.WithdrawStaleTree(
        strPath, nPass, [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
    m_feed.Sync(m_matches);
  }
  AwaitRoom();
}

void CLiveSet::OpenReload(const std::string& strDigest, CReconcileWalk* pWalk) {
  CMutexLock lock(m_mutex);
  m_feed.SetRulesDigest(strDigest);  // what the records from now on are for
  m_pReload = pWalk;
  m_nReloadPass = ++m_nPass;
  m_reload = Counts();
  m_vecReloadReported.clear();
  m_newer.Clear();
  m_bReloadCovered = false;
}

// Every match the loop's thread makes from now on is in a later pass than the walk's, and so
// stands at the walk's end whatever the walk found.
void CLiveSet::ReloadMatched(const std::string& strPath, const std::string& strRule) {
  {
    CMutexLock lock(m_mutex);
    if (m_pReload == nullptr || m_bReloadCovered || m_newer.Covers(strPath)) {
      return;  // the walk is over or covered, or the loop's answer is newer
    }
    const CMatchSet::Change eChange = m_matches.Matched(strPath, strRule, m_nReloadPass);
    if (eChange == CMatchSet::Change::kSame) {
      return;
    }
    ++(eChange == CMatchSet::Change::kNew ? m_reload.nAdded : m_reload.nChanged);
    m_feed.Match(strPath, strRule, nullptr, eChange == CMatchSet::Change::kNew);
    m_vecReloadReported.push_back(strPath);
  }
  AwaitRoom();
}

bool CLiveSet::AnsweredByLoop(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  return m_pReload != nullptr && !m_bReloadCovered && m_newer.Covers(strPath);
}

CLiveSet::Closed CLiveSet::CloseReload(bool bWithdraw) {
  Closed closed;
  {
    CMutexLock lock(m_mutex);
    m_pReload = nullptr;
    closed.bCovered = std::exchange(m_bReloadCovered, false);
    closed.vecReported.swap(m_vecReloadReported);
    // A walk of everything since did it all, and said what it changed; a walk cut short by the
    // watch's end withdraws nothing.
    if (!closed.bCovered && bWithdraw) {
      // Not what the loop looked at since the walk began: it answered those, or walked a
      // directory above them and answers what it found there once settled, and withdraws what
      // is gone as its events come.
      CWatchFeed* const pFeed = &m_feed;
      const CNewerAnswers* const pNewer = &m_newer;
      m_last = m_reload;
      m_last.nWithdrawn = m_matches.WithdrawStale(
          m_nReloadPass, [pNewer](const std::string& strPath) { return pNewer->Covers(strPath); },
          [pFeed](const std::string& strGone) { pFeed->Clear(strGone); });
      m_feed.Sync(m_matches);
      closed.bWithdrew = true;
    }
    m_newer.Clear();
  }
  AwaitRoom();
  return closed;
}

CLiveSet::Counts CLiveSet::LastWalk() {
  CMutexLock lock(m_mutex);
  Counts counts = m_last;
  counts.nLive = m_matches.Size();
  return counts;
}

std::size_t CLiveSet::Size() {
  CMutexLock lock(m_mutex);
  return m_matches.Size();
}

}  // namespace vulfix_scan
