#include "watch/LiveSet.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace vulfix_scan {

namespace {

// A change's reason from what changed (FactChanges()'s bits), or null when nothing did.
const char* ChangeReason(unsigned nChanges) {
  return (nChanges & kFactReplaced) != 0     ? "replaced"
         : (nChanges & kFactContent) != 0    ? "modified"
         : (nChanges & kFactAttributes) != 0 ? "attributes"
                                             : nullptr;
}

// What changed from `before` to `after`, both known; the digests too where both have one.
unsigned Changes(const FileState& before, const FileState& after) {
  if (!before.bKnown || !after.bKnown) {
    return kFactsSame;
  }
  unsigned nChanges = FactChanges(before.facts, after.facts);
  if (!before.strSha256.empty() && !after.strSha256.empty() &&
      before.strSha256 != after.strSha256) {
    nChanges |= kFactContent;
  }
  return nChanges;
}

// How many files may wait their turn for the pool, each with its entry open: `nMost`, or a
// quarter of the limit of descriptors where that is less.
std::size_t HashHeld(std::size_t nMost) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return nMost;
  }
  return static_cast<std::size_t>(std::min<rlim_t>(nMost, limit.rlim_cur / 4));
}

bool SameFile(const FileFacts& left, const FileFacts& right) {
  return left.nDevice == right.nDevice && left.nInode == right.nInode;
}

}  // namespace

CLiveSet::CLiveSet(const Options& options, CScanner& scanner, CPrinter& printer)
    : m_printer(printer),
      m_bFacts(options.eFormat == OutputFormat::kJson),
      m_feed(options, printer),
      m_baseline(m_feed.StateDirectoryPath(), options.eFormat == OutputFormat::kJson),
      m_nHashMaxBytes(options.nHashMaxBytes),
      m_nHashHeld(HashHeld(kHashHeld)) {
  scanner.SetMatchSink(*this);
  if (options.bHash && m_bFacts) {
    m_pHashes = std::make_unique<CHashPool>(kHashThreads, kHashQueue, m_nHashMaxBytes,
                                            [this] { TakeDigests(); });
  }
}

CLiveSet::~CLiveSet() {
  m_pHashes.reset();
  for (const HashJob& job : m_hashQueued) {
    close(job.nFd);
  }
}

FileState CLiveSet::LookAt(const std::string& strPath, int& nFd) const {
  FileState file;
  nFd = -1;
  file.bKnown =
      m_bFacts && m_look.Look(strPath, file.facts, m_pHashes != nullptr ? &nFd : nullptr).Ok();
  return file;
}

void CLiveSet::AskDigest(const std::string& strPath, const FileState& prior, FileState& file,
                         int nFd) {
  const auto close_ = [&nFd] {
    if (nFd >= 0) {
      close(nFd);
      nFd = -1;
    }
  };
  if (m_pHashes == nullptr || !file.bKnown) {
    close_();
    return;
  }
  if (prior.bKnown && FactChanges(prior.facts, file.facts) == kFactsSame &&
      (!prior.strSha256.empty() || prior.pszUnhashed != nullptr || prior.nHashTicket != 0)) {
    file.strSha256 = prior.strSha256;  // the same file as it was: its digest stands
    file.pszUnhashed = prior.pszUnhashed;
    file.nHashTicket = prior.nHashTicket;
    close_();
    return;
  }
  file.strSha256.clear();
  file.pszUnhashed = nullptr;
  file.nHashTicket = 0;
  if (!S_ISREG(file.facts.nMode)) {
    file.pszUnhashed = "type";
  } else if (static_cast<unsigned long long>(file.facts.nSize) > m_nHashMaxBytes) {
    file.pszUnhashed = "size";
  } else if (nFd < 0) {
    file.pszUnhashed = "unreadable";
  } else {
    HashJob job;
    job.nTicket = ++m_nHashTickets;
    job.nFd = std::exchange(nFd, -1);
    job.bExpect = true;
    job.nSize = file.facts.nSize;
    job.nMtimeSeconds = static_cast<long long>(file.facts.mtime.tv_sec);
    job.nMtimeNanoseconds = file.facts.mtime.tv_nsec;
    // Behind those already waiting their turn, where any are; a pool that could not start
    // takes none.
    if (m_hashQueued.empty() && m_pHashes->Offer(job)) {
      m_hashing.emplace(job.nTicket,
                        Hashing{strPath, std::chrono::steady_clock::time_point::max(), true});
      file.nHashTicket = job.nTicket;
    } else if (m_pHashes->Fd() >= 0 && m_hashQueued.size() < m_nHashHeld) {
      m_hashing.emplace(job.nTicket,
                        Hashing{strPath, std::chrono::steady_clock::time_point::max(), false});
      m_hashQueued.push_back(job);
      file.nHashTicket = job.nTicket;
    } else {
      close(job.nFd);
      file.pszUnhashed = "busy";
    }
  }
  close_();
}

void CLiveSet::TakeDigests() {
  std::vector<HashResult> vecDone;
  m_pHashes->Take(vecDone);
  if (vecDone.empty()) {
    return;
  }
  {
    CMutexLock lock(m_mutex);
    for (const HashResult& result : vecDone) {
      const auto it = m_hashing.find(result.nTicket);
      if (it == m_hashing.end()) {
        continue;  // given up on already ("timed out"), and told so then
      }
      const char* const pszWhy = !result.strSha256.empty()  ? nullptr
                                 : result.pszWhy != nullptr ? result.pszWhy
                                                            : "unreadable";
      if (const FileState* pFile = m_matches.File(it->second.strPath);
          pFile != nullptr && pFile->nHashTicket == result.nTicket) {
        FileState file = *pFile;
        file.nHashTicket = 0;
        file.strSha256 = result.strSha256;
        file.pszUnhashed = pszWhy;
        m_matches.SetFile(it->second.strPath, file);
      }
      m_hashing.erase(it);
      m_feed.Hashed(result.nTicket, result.strSha256, pszWhy);
    }
    HandQueued(nullptr);
  }
  AwaitRoom();
}

void CLiveSet::HandQueued(const std::chrono::steady_clock::time_point* pNow) {
  while (!m_hashQueued.empty()) {
    HashJob& job = m_hashQueued.front();
    const auto it = m_hashing.find(job.nTicket);
    if (it == m_hashing.end()) {
      close(job.nFd);  // no longer asked for
    } else if (m_pHashes->Offer(job)) {
      it->second.bHanded = true;
      if (pNow != nullptr) {
        it->second.giveUpAt = *pNow + kHashWait;
      }
    } else {
      return;
    }
    m_hashQueued.pop_front();
  }
}

void CLiveSet::GiveUpLateDigests(std::chrono::steady_clock::time_point now) {
  bool bFreed = false;
  for (auto it = m_hashing.begin(); it != m_hashing.end();) {
    Hashing& hashing = it->second;
    if (!hashing.bHanded) {
      ++it;  // its bound starts as the pool takes it
      continue;
    }
    if (hashing.giveUpAt == std::chrono::steady_clock::time_point::max()) {
      hashing.giveUpAt = now + kHashWait;
    }
    if (now < hashing.giveUpAt) {
      ++it;
      continue;
    }
    const unsigned long long nTicket = it->first;
    bFreed = m_pHashes->Withdraw(nTicket) || bFreed;  // its room for the next, where unread
    if (const FileState* pFile = m_matches.File(hashing.strPath);
        pFile != nullptr && pFile->nHashTicket == nTicket) {
      FileState file = *pFile;
      file.nHashTicket = 0;
      file.pszUnhashed = "timed out";
      m_matches.SetFile(hashing.strPath, file);
    }
    it = m_hashing.erase(it);  // what the pool makes of it later is not waited for
    m_feed.Hashed(nTicket, std::string(), "timed out");
  }
  if (bFreed) {
    HandQueued(&now);
  }
}

void CLiveSet::SetRoots(std::vector<CFileLook::Root> vecRoots, bool bFollow) {
  m_look.SetRoots(std::move(vecRoots), bFollow);
}

Status CLiveSet::Start(FeedStart& start, Status& uncounted, Status& baseline) {
  Status started;
  {
    CMutexLock lock(m_mutex);
    m_vecRoots = start.vecRoots;
    baseline = m_baseline.Prepare(m_feed.Identity().strMachine, start, start.bSnapshot);
    started = m_feed.Start(start, uncounted);
    if (started.Ok()) {
      if (!start.notContinued.Ok()) {
        baseline = start.notContinued;
      }
      if (Status kept = m_baseline.Started(start); !kept.Ok() && baseline.Ok()) {
        baseline = kept;
      }
    }
  }
  AwaitRoom();
  return started;
}

void CLiveSet::Stop(const char* pszReason) {
  {
    CMutexLock lock(m_mutex);
    // What waits its turn goes now: the watch ends.
    WriteDueChangesLocked(std::chrono::steady_clock::time_point::max());
    m_feed.Stop(pszReason, m_matches.Size());
    // Kept once more as it ends, with what the records since the last sync changed: a clean
    // restart continues exactly. A run that never had the whole set keeps none.
    if (m_feed.HasSynced()) {
      m_baseline.Due(m_matches, m_feed.Identity(), m_feed.RulesDigest(), m_vecRoots);
    }
  }
  AwaitRoom();
  KeepBaseline();
}

std::size_t CLiveSet::Snapshot(const char* pszCause) {
  std::size_t nLive = 0;
  {
    CMutexLock lock(m_mutex);
    m_feed.Snapshot(m_matches, pszCause);
    m_baseline.Due(m_matches, m_feed.Identity(), m_feed.RulesDigest(), m_vecRoots);
    nLive = m_matches.Size();
  }
  AwaitRoom();
  KeepBaseline();
  return nLive;
}

void CLiveSet::SyncIfSynced() {
  {
    CMutexLock lock(m_mutex);
    if (m_feed.HasSynced()) {
      WriteSync();
    }
  }
  AwaitRoom();
  KeepBaseline();
}

void CLiveSet::WriteSync() {
  m_feed.Sync(m_matches);
  m_baseline.Due(m_matches, m_feed.Identity(), m_feed.RulesDigest(), m_vecRoots);
}

void CLiveSet::KeepBaseline() {
  std::unique_ptr<Baseline> pDue;
  std::string strStateDirectory;
  {
    CMutexLock lock(m_mutex);
    pDue = m_baseline.TakeDue();
    strStateDirectory = m_feed.StateDirectoryPath();
  }
  if (pDue == nullptr) {
    return;
  }
  // Written on the loop's thread, which alone writes syncs; the lock let go meanwhile.
  const Status kept = CBaselineKeeper(strStateDirectory, true).Write(*pDue);
  CMutexLock lock(m_mutex);
  if (!kept.Ok() && !m_bBaselineFailing) {
    m_baselineFailure = kept;
  }
  m_bBaselineFailing = !kept.Ok();
}

Status CLiveSet::TakeBaselineFailure() {
  CMutexLock lock(m_mutex);
  return std::exchange(m_baselineFailure, Status());
}

void CLiveSet::OnMatch(const std::string& strPath, const std::string& strRule) {
  Matched(strPath, strRule, nullptr);
}

void CLiveSet::Matched(const std::string& strPath, const std::string& strRule,
                       const CAnswer* pAnswer) {
  // Looked at on the thread that tells the match, before the lock.
  int nFd = -1;
  FileState file = LookAt(strPath, nFd);
  {
    CMutexLock lock(m_mutex);
    const CMatchSet::Change eChange =
        Take(strPath, strRule, m_nPass, std::move(file),
             pAnswer != nullptr ? Origin::kAnswer : Origin::kWalk, pAnswer, nFd);
    m_last.nAdded += eChange == CMatchSet::Change::kNew ? 1 : 0;
    m_last.nChanged += eChange == CMatchSet::Change::kChanged ? 1 : 0;
    if (eChange != CMatchSet::Change::kSame && m_bCollect) {
      m_vecReported.push_back(strPath);
    }
  }
  AwaitRoom();
}

CMatchSet::Change CLiveSet::Take(const std::string& strPath, const std::string& strRule,
                                 unsigned long nPass, FileState file, Origin eOrigin,
                                 const CAnswer* pAnswer, int nFd) {
  const FileState* const pPrior = m_matches.File(strPath);
  const FileState prior = pPrior != nullptr ? *pPrior : FileState();
  const CMatchSet::Change eChange = m_matches.Matched(strPath, strRule, nPass);
  const bool bUnlinked = m_unlinked.erase(strPath) > 0;
  m_renamedTo.erase(strPath);  // matched there again: whatever went from it, it is not gone
  if (!file.bKnown && prior.bKnown) {
    file = prior;  // gone as it was looked at: its withdrawal follows
    file.bKnown = eChange == CMatchSet::Change::kSame;
  }
  AskDigest(strPath, prior, file, nFd);
  m_matches.SetFile(strPath, file);
  if (eOrigin == Origin::kWalk && m_baseline.Continuing()) {
    TakeContinued(strPath, strRule, file);
    return eChange;
  }
  const Writer* const pWriter = pAnswer != nullptr ? pAnswer->WrittenBy() : nullptr;
  if (eChange == CMatchSet::Change::kSame) {
    unsigned nChanges = Changes(prior, file);
    if (bUnlinked && file.bKnown) {
      nChanges |= kFactReplaced;
    }
    const std::string* pOldPath = nullptr;
    if ((nChanges & kFactReplaced) != 0) {
      pOldPath = RenamedFrom(strPath, file);
    }
    if (nChanges == kFactsSame || !m_feed.IsJson()) {
      return eChange;
    }
    const char* const pszReason = pOldPath != nullptr ? "renamed" : ChangeReason(nChanges);
    if (eOrigin != Origin::kAnswer) {
      WriteChange(strPath, pszReason, prior, pWriter, pOldPath);
    } else if (m_gate.Pass(strPath, pAnswer->Now(), prior, pWriter, pOldPath,
                           (nChanges & kFactReplaced) != 0)) {
      WriteChange(strPath, pszReason, prior, pWriter, pOldPath);
      m_gate.Wrote(strPath, pAnswer->Now());
    }
    return eChange;
  }
  // A match record tells what the file is now: what waited to be told of it is in it.
  m_gate.Drop(strPath);
  m_renamedTo.erase(strPath);
  FileNote note;
  note.pFile = &file;
  note.pWriter = pWriter;
  switch (eOrigin) {
    case Origin::kWalk:
      note.pszReason = m_pszWalkReason;
      break;
    case Origin::kReload:
      note.pszReason = "rules";
      break;
    case Origin::kAnswer:
      if (eChange == CMatchSet::Change::kChanged) {
        note.pszReason = "rules";  // its path is the same: the rules in force changed
      } else {
        note.pOtherPath = RenamedFrom(strPath, file);
        note.pszReason = note.pOtherPath != nullptr ? "renamed" : "created";
      }
      break;
  }
  m_feed.Match(strPath, strRule, note, eChange == CMatchSet::Change::kNew);
  return eChange;
}

void CLiveSet::TakeContinued(const std::string& strPath, const std::string& strRule,
                             const FileState& file) {
  const BaselineEntry* const pEntry = m_baseline.Find(strPath);
  FileNote note;
  note.pszReason = "while stopped";
  note.pFile = &file;
  if (pEntry == nullptr || pEntry->strRule != strRule) {
    // Not in the set the consumer holds, or with another rule: a difference.
    m_feed.Match(strPath, strRule, note, pEntry == nullptr);
    return;
  }
  if (const char* pszFound = DifferenceFrom(*pEntry, file)) {
    FileState before;
    before.facts = pEntry->facts;
    before.bKnown = true;
    before.strSha256 = pEntry->strSha256;
    note.pszFound = pszFound;
    note.pBefore = &before;
    m_feed.Change(strPath, note);
  }
}

const std::string* CLiveSet::RenamedFrom(const std::string& strPath, const FileState& file) {
  if (!file.bKnown) {
    return nullptr;
  }
  for (const std::string& strOther : m_matches.PathsOf(file.facts)) {
    if (strOther == strPath) {
      continue;
    }
    // Another live match's file: renamed here, unless it is still there too (a hard link).
    FileFacts there;
    if (!m_look.Look(strOther, there).Ok() || !SameFile(there, file.facts)) {
      m_renamedTo.insert_or_assign(strOther, strPath);  // for its clear
      m_strRenamedFrom = strOther;
      return &m_strRenamedFrom;
    }
  }
  for (auto it = m_movedAway.rbegin(); it != m_movedAway.rend(); ++it) {
    if (it->nDevice == file.facts.nDevice && it->nInode == file.facts.nInode) {
      m_strRenamedFrom = it->strPath;
      m_movedAway.erase(std::next(it).base());
      return &m_strRenamedFrom;
    }
  }
  return nullptr;
}

const char* CLiveSet::WhyGone(const std::string& strPath, const char* pszThere,
                              const std::string*& pNewPath) {
  pNewPath = nullptr;
  if (const auto it = m_renamedTo.find(strPath); it != m_renamedTo.end()) {
    pNewPath = &it->second;
    return "renamed";
  }
  FileFacts now;
  if (!m_look.Look(strPath, now).Ok()) {
    return "deleted";
  }
  const FileState* const pFile = m_matches.File(strPath);
  if (pFile != nullptr && pFile->bKnown && !SameFile(pFile->facts, now)) {
    return "replaced";
  }
  return pszThere;
}

void CLiveSet::Cleared(const std::string& strPath, const char* pszReason,
                       const std::string* pNewPath) {
  if (!m_matches.Withdraw(strPath)) {
    return;
  }
  ++m_last.nWithdrawn;
  WriteClear(strPath, pszReason, pNewPath);
}

void CLiveSet::WriteClear(const std::string& strPath, const char* pszReason,
                          const std::string* pNewPath) {
  FileNote note;
  note.pszReason = pszReason;
  note.pOtherPath = pNewPath;
  m_feed.Clear(strPath, note);
  m_gate.Drop(strPath);
  m_unlinked.erase(strPath);
  m_renamedTo.erase(strPath);  // `pNewPath` may be its value: the record is written
}

void CLiveSet::WriteChange(const std::string& strPath, const char* pszReason,
                           const FileState& before, const Writer* pWriter,
                           const std::string* pOldPath) {
  const FileState* const pFile = m_matches.File(strPath);
  if (pFile == nullptr) {
    return;
  }
  FileNote note;
  note.pszReason = pszReason;
  note.pOtherPath = pOldPath;
  note.pFile = pFile;
  note.pBefore = &before;
  note.pWriter = pWriter != nullptr && pWriter->nPid > 0 ? pWriter : nullptr;
  m_feed.Change(strPath, note);
}

void CLiveSet::WriteDueChanges(std::chrono::steady_clock::time_point now) {
  {
    CMutexLock lock(m_mutex);
    WriteDueChangesLocked(now);
  }
  AwaitRoom();
}

void CLiveSet::WriteDueChangesLocked(std::chrono::steady_clock::time_point now) {
  if (!m_hashing.empty() && now != std::chrono::steady_clock::time_point::max()) {
    m_hashTurn = now;
    GiveUpLateDigests(now);
  }
  std::vector<std::pair<std::string, CChangeGate::Held>> vecDue;
  m_gate.TakeDue(now, vecDue);
  for (auto& [strPath, held] : vecDue) {
    const FileState* const pFile = m_matches.File(strPath);
    if (pFile == nullptr) {
      continue;
    }
    const bool bRenamed = !held.strOldPath.empty();
    const char* const pszReason =
        bRenamed ? "renamed"
                 : ChangeReason(Changes(held.before, *pFile) |
                                (held.bReplaced ? unsigned{kFactReplaced} : 0u));
    if (pszReason == nullptr) {
      continue;  // as it was: changed back meanwhile
    }
    WriteChange(strPath, pszReason, held.before, &held.writer,
                bRenamed ? &held.strOldPath : nullptr);
    if (now != std::chrono::steady_clock::time_point::max()) {
      m_gate.Wrote(strPath, now);
    }
  }
}

bool CLiveSet::Holds(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  return m_matches.File(strPath) != nullptr;
}

void CLiveSet::Unlinked(const std::string& strPath) {
  CMutexLock lock(m_mutex);
  if (m_matches.File(strPath) != nullptr) {
    m_unlinked.insert(strPath);
  }
}

std::chrono::steady_clock::time_point CLiveSet::NextChangeDue() {
  CMutexLock lock(m_mutex);
  std::chrono::steady_clock::time_point next = m_gate.NextDue();
  for (const auto& [nTicket, hashing] : m_hashing) {
    next = std::min(next, hashing.giveUpAt);
  }
  if (!m_hashQueued.empty()) {
    next = std::min(next, m_hashTurn + kHashTurn);
  }
  return next;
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
  if (bTree) {
    m_view.ForgetTree(strPath);
  } else {
    m_view.Forget(strPath);
  }
  return ++m_nPass;
}

void CLiveSet::WithdrawIfStale(const std::string& strPath, unsigned long nPass) {
  {
    CMutexLock lock(m_mutex);
    if (!m_matches.StaleSince(strPath, nPass)) {
      return;
    }
    const std::string* pNewPath = nullptr;
    // Still there, and not selected: its mode or its type is not what the walk selects now.
    const char* const pszReason = WhyGone(strPath, "attributes", pNewPath);
    Cleared(strPath, pszReason, pNewPath);
  }
  AwaitRoom();
}

unsigned long CLiveSet::BeginWalk(const char* pszReason) {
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
  m_pszWalkReason = pszReason;
  m_view.BeginWhole();
  return ++m_nPass;
}

std::vector<std::string> CLiveSet::EndWalk(unsigned long nPass, bool bWithdraw, bool bStopped) {
  std::vector<std::string> vecReported;
  {
    CMutexLock lock(m_mutex);
    m_bCollect = false;
    vecReported.swap(m_vecReported);
    const bool bRules = m_pszWalkReason != nullptr && std::strcmp(m_pszWalkReason, "rules") == 0;
    m_pszWalkReason = "found";
    m_view.EndWhole(!bStopped);
    if (!bStopped) {
      if (m_baseline.Continuing()) {
        // What the consumer holds and no longer matches: the last of the differences.
        m_baseline.EndContinuing(m_matches, [this](const std::string& strGone) {
          m_mutex.AssertHeld();
          WriteClear(strGone, "while stopped", nullptr);
        });
      }
      if (bWithdraw) {
        CLiveSet* const pThis = this;  // held: the analysis does not see into a lambda
        const char* const pszThere = bRules ? "rules" : "attributes";
        m_last.nWithdrawn +=
            m_matches.WithdrawStale(nPass, [pThis, pszThere](const std::string& strGone) {
              pThis->m_mutex.AssertHeld();
              pThis->ClearGone(strGone, pszThere);
            });
      }
      m_movedAway.clear();  // whatever moved is found where it is now
      WriteSync();
    }
  }
  AwaitRoom();
  KeepBaseline();
  return vecReported;
}

void CLiveSet::WithdrawTree(const std::string& strPath, const char* pszReason) {
  {
    CMutexLock lock(m_mutex);
    Looks(strPath, true);
    m_view.ForgetTree(strPath);
    CLiveSet* const pThis = this;  // held: the analysis does not see into a lambda
    m_last.nWithdrawn +=
        m_matches.WithdrawTree(strPath, [pThis, pszReason](const std::string& strGone) {
          pThis->m_mutex.AssertHeld();
          pThis->ClearMoved(strGone, pszReason);
        });
  }
  AwaitRoom();
}

void CLiveSet::WithdrawBelow(const std::string& strPath, const char* pszReason) {
  {
    CMutexLock lock(m_mutex);
    Looks(strPath, true);
    m_view.ForgetBelow(strPath);
    CLiveSet* const pThis = this;
    m_last.nWithdrawn +=
        m_matches.WithdrawBelow(strPath, [pThis, pszReason](const std::string& strGone) {
          pThis->m_mutex.AssertHeld();
          pThis->ClearMoved(strGone, pszReason);
        });
  }
  AwaitRoom();
}

void CLiveSet::ClearMoved(const std::string& strPath, const char* pszReason) {
  // Called as it is taken out of the set: its file is there still to be read.
  const FileState* const pFile = m_matches.File(strPath);
  if (std::strcmp(pszReason, "renamed") == 0 && pFile != nullptr && pFile->bKnown) {
    m_movedAway.push_back({pFile->facts.nDevice, pFile->facts.nInode, strPath});
    if (m_movedAway.size() > kMovedAway) {
      m_movedAway.pop_front();
    }
  }
  WriteClear(strPath, pszReason, nullptr);
}

void CLiveSet::ClearGone(const std::string& strPath, const char* pszThere) {
  const std::string* pNewPath = nullptr;
  const char* const pszReason = WhyGone(strPath, pszThere, pNewPath);
  WriteClear(strPath, pszReason, pNewPath);
}

void CLiveSet::WithdrawStaleTree(const std::string& strPath, unsigned long nPass) {
  {
    CMutexLock lock(m_mutex);
    CLiveSet* const pThis = this;
    m_last.nWithdrawn +=
        m_matches.WithdrawStaleTree(strPath, nPass, [pThis](const std::string& strGone) {
          pThis->m_mutex.AssertHeld();
          pThis->WriteClear(strGone, "hidden", nullptr);
        });
    WriteSync();
  }
  AwaitRoom();
  KeepBaseline();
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
  int nFd = -1;
  FileState file = LookAt(strPath, nFd);
  {
    CMutexLock lock(m_mutex);
    if (m_pReload == nullptr || m_bReloadCovered || m_newer.Covers(strPath)) {
      if (nFd >= 0) {
        close(nFd);
      }
      return;  // the walk is over or covered, or the loop's answer is newer
    }
    const CMatchSet::Change eChange =
        Take(strPath, strRule, m_nReloadPass, std::move(file), Origin::kReload, nullptr, nFd);
    if (eChange == CMatchSet::Change::kSame) {
      return;
    }
    ++(eChange == CMatchSet::Change::kNew ? m_reload.nAdded : m_reload.nChanged);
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
    const CReconcileWalk* const pWalk = std::exchange(m_pReload, nullptr);
    closed.bCovered = std::exchange(m_bReloadCovered, false);
    closed.vecReported.swap(m_vecReloadReported);
    // A walk of everything since did it all, and said what it changed; a walk cut short by the
    // watch's end withdraws nothing.
    if (!closed.bCovered && bWithdraw) {
      // Not what the loop looked at since the walk began: it answered those, or walked a
      // directory above them and answers what it found there once settled, and withdraws what
      // is gone as its events come. Nor what the new rules answer as the old ones did, which the
      // walk did not ask about.
      CLiveSet* const pThis = this;
      const CNewerAnswers* const pNewer = &m_newer;
      m_last = m_reload;
      m_last.nWithdrawn = m_matches.WithdrawStale(
          m_nReloadPass,
          [pNewer, pWalk](const std::string& strPath) {
            return pNewer->Covers(strPath) || (pWalk != nullptr && !pWalk->MayChange(strPath));
          },
          [pThis](const std::string& strGone) {
            pThis->m_mutex.AssertHeld();
            pThis->ClearGone(strGone, "rules");
          });
      WriteSync();
      closed.bWithdrew = true;
    }
    m_newer.Clear();
  }
  AwaitRoom();
  KeepBaseline();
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
