#include "Scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "Fatal.h"
#include "pool/MatcherPool.h"
#include "report/Output.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

std::string AbsolutePath(const std::string& strPath) {
  std::error_code error;
  fs::path path = fs::absolute(strPath, error);
  if (error) {
    path = strPath;
  }
  std::string strOut = path.lexically_normal().string();
  while (strOut.size() > 1 && strOut.back() == '/') {
    strOut.pop_back();
  }
  return strOut;
}

CScanner::CScanner(const Options& options, IVulFixInterface& worker, IMatchSink& sink,
                   CProgress* pProgress, Say say)
    : m_options(options),
      m_worker(worker),
      m_pSink(&sink),
      m_say(std::move(say)),
      m_pProgress(pProgress) {
  for (const std::string& strGlob : options.vecExcludes) {
    m_excludes.Add(strGlob);
  }
  m_walk.bFollow = options.bFollow;
  m_walk.bOneFileSystem = options.bOneFileSystem;
  m_walk.nMaxDepth = options.nMaxDepth;
  m_walk.nTypes = options.nTypes;
  m_walk.pExcludes = &m_excludes;
  m_walk.nThreads = options.nThreads != 0 ? options.nThreads : DefaultThreads();
  m_pOwnQuerier = std::make_unique<CQuerier>(*this);
}

CScanner::~CScanner() = default;

void CScanner::SetFilter(std::shared_ptr<const CNameFilter> pFilter) {
  std::atomic_store(&m_pFilter, std::move(pFilter));
  m_nFilterGeneration.fetch_add(1, std::memory_order_release);
}

bool CScanner::ReplaceFilter(std::shared_ptr<const CNameFilter> pExpected,
                             std::shared_ptr<const CNameFilter> pDesired) {
  if (!std::atomic_compare_exchange_strong(&m_pFilter, &pExpected, std::move(pDesired))) {
    return false;
  }
  m_nFilterGeneration.fetch_add(1, std::memory_order_release);
  return true;
}

void CScanner::Run(const RootWalk& walkRoot) {
  if (m_options.vecPaths.empty()) {
    QueryStandardInput();
  } else {
    for (const std::string& strPath : m_options.vecPaths) {
      if (!QueryOperand(strPath, walkRoot)) {
        break;
      }
    }
  }
  WaitForDeferred();  // paths that passed their names while the key search was on its way
  if (m_pProgress != nullptr) {
    m_pProgress->Clear();
  }
  m_pSink->Flush();
}

void CScanner::EndProgress() {
  if (m_pProgress != nullptr) {
    m_pProgress->Disable();
  }
}

bool CScanner::Stopping() const {
  return m_pSink->Failed() || FatalError() != 0 ||
         (m_nMatched.load(std::memory_order_relaxed) > 0 &&
          m_options.eFormat == OutputFormat::kQuiet);
}

bool CScanner::QueryOperand(const std::string& strGiven, const RootWalk& walkRoot) {
  if (strGiven == "-") {
    return QueryStandardInput();
  }
  const std::string strPath = m_options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
  std::error_code error;
  const fs::file_status status = fs::status(strPath, error);  // follows a link given here
  if (error) {
    Unreadable(strGiven, error.message());
    return true;
  }
  if (!fs::is_directory(status)) {
    return m_pOwnQuerier->Query(strPath);
  }
  if (m_walk.nThreads > 1) {
    return WalkWithMatcher(strPath, walkRoot);
  }
  return walkRoot ? walkRoot(strPath) : Walk(strPath, m_walk, *m_pOwnQuerier);
}

bool CScanner::WalkWithMatcher(const std::string& strPath, const RootWalk& walkRoot) {
  {
    CMutexLock lock(m_queueMutex);
    m_bWalkDone = false;
  }
  std::thread matcher;
  if (!RunNotingFatal([&] { matcher = std::thread([this] { MatchQueued(); }); })) {
    return false;
  }
  m_bMatcherRunning.store(true);
  bool bGoOn = false;
  // A failure here must not leave the matching thread unjoined: it is kept, and the run winds down.
  // Each walking thread's querier queued what its batch held as the thread ended.
  RunNotingFatal(
      [&] { bGoOn = walkRoot ? walkRoot(strPath) : Walk(strPath, m_walk, *m_pOwnQuerier); });
  {
    CMutexLock lock(m_queueMutex);
    m_bWalkDone = true;
  }
  m_queueReady.notify_one();
  matcher.join();
  m_bMatcherRunning.store(false);
  return bGoOn && !Stopping();
}

// The matching thread: takes the whole queue at a time, so that a walking thread seldom waits
// for the queue's mutex, and never for the plug-in's.
void CScanner::MatchQueued() {
  std::vector<std::string> vecTaken;
  std::string strRule;
  for (;;) {
    bool bIdle = false;
    {
      CMutexLock lock(m_queueMutex);
      while (m_vecQueued.empty() && !m_bWalkDone && !(bIdle = HasDeferred())) {
        lock.Wait(m_queueReady);
      }
      if (!bIdle && m_vecQueued.empty()) {
        return;
      }
      if (!bIdle) {
        vecTaken.swap(m_vecQueued);
      }
    }
    if (bIdle) {
      // Nothing queued: rather than leave the plug-in idle while the key search is made, it
      // answers a path put aside (its answer is the answer, with or without the search).
      RunNotingFatal([&] { AnswerOneDeferred(strRule); });
      continue;
    }
    m_queueRoom.notify_all();
    // After a failure the queue is still taken, unanswered, so that no walking thread waits on it.
    RunNotingFatal([&] { MatchAll(vecTaken, strRule); });
    vecTaken.clear();
  }
}

CScanner::CQuerier::CQuerier(CScanner& scanner, IMatchSink* pSink)
    : m_scanner(scanner),
      m_nQueried(
          scanner
              .m_queried[scanner.m_nNextCounter.fetch_add(1, std::memory_order_relaxed) % kCounters]
              .n),
      m_pSink(pSink) {}

CScanner::CQuerier::~CQuerier() {
  RunNotingFatal([this] { QueueBatch(); });
}

std::unique_ptr<IThreadVisitor> CScanner::CQuerier::NewThread() {
  return std::make_unique<CQuerier>(m_scanner, m_pSink);
}

bool CScanner::CQuerier::OnEntry(const std::string& strPath, unsigned char) {
  if (!m_scanner.m_bMatcherRunning.load(std::memory_order_relaxed)) {
    return Query(strPath);
  }
  if (m_scanner.Stopping()) {
    return false;
  }
  if (!Passes(strPath)) {
    return true;
  }
  if (m_vecBatch.capacity() == 0) {
    m_vecBatch.reserve(kBatch);
  }
  m_vecBatch.push_back(strPath);
  if (m_vecBatch.size() >= kBatch) {
    QueueBatch();
  }
  return true;
}

void CScanner::CQuerier::OnError(const std::string& strPath, const Status& why) {
  m_scanner.Unreadable(strPath, why.Why());
}

bool CScanner::CQuerier::Query(const std::string& strPath) {
  if (m_scanner.Stopping()) {
    return false;  // another thread found the match -q waits for, or a write failed
  }
  if (Passes(strPath)) {
    m_scanner.Match(strPath, m_strRule, m_pSink);
  }
  return !m_scanner.Stopping();
}

void CScanner::CQuerier::QueueBatch() {
  if (m_vecBatch.empty()) {
    return;
  }
  CMutexLock lock(m_scanner.m_queueMutex);
  std::vector<std::string>& vecQueued = m_scanner.m_vecQueued;
  while (!vecQueued.empty() && vecQueued.size() + m_vecBatch.size() > kQueueLimit) {
    lock.Wait(m_scanner.m_queueRoom);
  }
  const bool bWasEmpty = vecQueued.empty();
  std::move(m_vecBatch.begin(), m_vecBatch.end(), std::back_inserter(vecQueued));
  m_vecBatch.clear();
  if (bWasEmpty) {
    m_scanner.m_queueReady.notify_one();
  }
}

bool CScanner::CQuerier::Passes(const std::string& strPath) {
  m_nQueried.fetch_add(1, std::memory_order_relaxed);
  const unsigned long nGeneration = m_scanner.m_nFilterGeneration.load(std::memory_order_acquire);
  if (nGeneration != m_nFilterGeneration) {
    m_pFilter = m_scanner.Filter();
    m_nFilterGeneration = nGeneration;
  }
  if (m_pFilter == nullptr) {
    return true;
  }
  if (m_pFilter->Passes(strPath)) {
    if (m_pFilter->SearchesKeys() || !m_scanner.Defer(strPath)) {
      return true;
    }
  }
  m_scanner.UpdateProgress();
  return false;
}

unsigned long long CScanner::Queried() const {
  unsigned long long nQueried = 0;
  for (const Counter& counter : m_queried) {
    nQueried += counter.n.load();
  }
  return nQueried;
}

void CScanner::UpdateProgress() {
  if (m_pProgress != nullptr && m_pProgress->Enabled()) {
    m_pProgress->Update(Queried(), m_nMatched.load(std::memory_order_relaxed));
  }
}

bool CScanner::Defer(const std::string& strPath) {
  CMutexLock lock(m_keySearchMutex);
  if (!m_bKeySearchOnItsWay) {
    return false;
  }
  m_vecDeferred.push_back(strPath);
  m_queueReady.notify_one();  // an idle matching thread may answer it meanwhile
  return true;
}

bool CScanner::HasDeferred() {
  CMutexLock lock(m_keySearchMutex);
  return m_bKeySearchOnItsWay && !m_vecDeferred.empty();
}

void CScanner::AnswerOneDeferred(std::string& strRule) {
  // One at a time here; with a pool as many as keep its matchers busy for a while.
  constexpr std::size_t kForThePool = 256;
  std::vector<std::string> vecPaths;
  {
    CMutexLock lock(m_keySearchMutex);
    if (!m_bKeySearchOnItsWay || m_vecDeferred.empty()) {
      return;
    }
    const std::size_t nTake =
        m_pPool != nullptr && m_pPool->Worth(std::min(kForThePool, m_vecDeferred.size()))
            ? std::min(kForThePool, m_vecDeferred.size())
            : 1;
    vecPaths.assign(
        std::make_move_iterator(m_vecDeferred.end() - static_cast<std::ptrdiff_t>(nTake)),
        std::make_move_iterator(m_vecDeferred.end()));
    m_vecDeferred.resize(m_vecDeferred.size() - nTake);
    m_nAnswering += nTake;
  }
  // Counted as answered however the queries end (one may run out of memory).
  struct Answered {
    CScanner& scanner;
    std::size_t nPaths;
    ~Answered() { scanner.Answered(nPaths); }
  } answered{*this, vecPaths.size()};
  MatchAll(vecPaths, strRule);
}

void CScanner::Answered(std::size_t nPaths) {
  {
    CMutexLock lock(m_keySearchMutex);
    m_nAnswering -= nPaths;
  }
  m_keySearchSettled.notify_all();  // Run() may be waiting for the last of them
}

void CScanner::ExpectKeySearch() {
  CMutexLock lock(m_keySearchMutex);
  m_bKeySearchOnItsWay = true;
}

void CScanner::KeySearchSettled() {
  // The filter in force is what decides now: with the search, or the file names alone if it
  // never came. Paths put aside while this answers the earlier ones are taken in the next round;
  // the search stops being on its way only when none is left, in the same step. However it
  // ends (memory may run out in a query), nothing is left waiting.
  bool bGoOn = true;
  for (;;) {
    std::vector<std::string> vecDeferred;
    {
      CMutexLock lock(m_keySearchMutex);
      if (!bGoOn || m_vecDeferred.empty()) {
        m_bKeySearchOnItsWay = false;
        m_vecDeferred.clear();  // after a failure: the run is ending
        break;
      }
      vecDeferred.swap(m_vecDeferred);
      m_nAnswering += vecDeferred.size();
    }
    bGoOn = RunNotingFatal([&] {
      const std::shared_ptr<const CNameFilter> pFilter = Filter();
      std::vector<std::string> vecPassing;
      for (std::string& strPath : vecDeferred) {
        if (pFilter == nullptr || pFilter->Passes(strPath)) {
          vecPassing.push_back(std::move(strPath));
        }
      }
      std::string strRule;
      MatchAll(vecPassing, strRule);
      // Paths read from standard input are answered as they arrive: these came a while ago.
      m_pSink->Flush();
    });
    Answered(vecDeferred.size());
  }
  m_keySearchSettled.notify_all();
}

void CScanner::WaitForDeferred() {
  CMutexLock lock(m_keySearchMutex);
  while (m_bKeySearchOnItsWay && (!m_vecDeferred.empty() || m_nAnswering != 0)) {
    lock.Wait(m_keySearchSettled);
  }
}

void CScanner::Match(const std::string& strPath, std::string& strRule, IMatchSink* pSink) {
  if (m_skip && m_skip(strPath)) {
    UpdateProgress();
    return;  // answered elsewhere
  }
  bool bMatched = false;
  {
    std::optional<CPluginTurns::CUrgent> urgent;  // for the question only
    if (m_pTurns != nullptr && m_bUrgent) {
      urgent.emplace(*m_pTurns);
    } else if (m_pTurns != nullptr) {
      m_pTurns->BeforeBackground();
    }
    bMatched = m_worker.IsRuleMatch(strPath, strRule) == 1;
  }
  Tell(strPath, bMatched, strRule, pSink);
}

void CScanner::Tell(const std::string& strPath, bool bMatched, const std::string& strRule,
                    IMatchSink* pSink) {
  if (bMatched) {
    m_nMatched.fetch_add(1, std::memory_order_relaxed);
    (pSink != nullptr ? pSink : m_pSink)->OnMatch(strPath, strRule);
  }
  UpdateProgress();
}

void CScanner::MatchAll(const std::vector<std::string>& vecPaths, std::string& strRule) {
  if (m_pPool == nullptr || !m_pPool->Worth(vecPaths.size())) {
    for (const std::string& strPath : vecPaths) {
      if (!Stopping()) {
        Match(strPath, strRule);
      }
    }
    return;
  }
  std::vector<std::string> vecAsked;  // those no other answered (see SetSkip())
  vecAsked.reserve(vecPaths.size());
  for (const std::string& strPath : vecPaths) {
    if (m_skip && m_skip(strPath)) {
      UpdateProgress();
    } else {
      vecAsked.push_back(strPath);
    }
  }
  m_pPool->Ask(vecAsked,
               [&](std::size_t n, CMatcherPool::Answer eAnswer, const std::string& strPoolRule) {
                 if (Stopping()) {
                   return;
                 }
                 if (eAnswer == CMatcherPool::Answer::kUnanswered) {
                   Match(vecAsked[n], strRule);
                 } else {
                   Tell(vecAsked[n], eAnswer == CMatcherPool::Answer::kMatch, strPoolRule, nullptr);
                 }
               });
}

void CScanner::Unreadable(const std::string& strPath, const std::string& strReason) {
  std::string strShown;
  AppendEscaped(strShown, strPath);
  m_say(strShown + ": " + strReason);
  m_bError.store(true);
}

// Path texts from standard input, answered as they arrive. Read once: a second "-" finds it at
// its end.
bool CScanner::QueryStandardInput() {
  if (m_bStdinDone) {
    return true;
  }
  m_bStdinDone = true;
  if (isatty(STDIN_FILENO) == 1) {
    // Else a user who gave no PATH would see it wait without a word.
    m_say(std::string("reading paths from standard input, ") +
          (m_options.bNull ? "NUL-separated" : "one per line") + "; end with Ctrl-D");
  }
  unsigned long long nSkipped = 0;
  const Status read = ForEachStandardInputPath(
      m_options.bNull ? '\0' : '\n',
      [this](const std::string& strPath) { return m_pOwnQuerier->Query(strPath); },
      [this] { return m_pSink->Flush(); },  // answer what has arrived before waiting for more
      m_say, nSkipped);
  if (nSkipped != 0) {
    m_bError.store(true);
  }
  if (!read.Ok()) {
    m_say(read.Why());
    m_bError.store(true);
  }
  return !Stopping();  // the querier and the sink stop the reading only when it should stop
}

}  // namespace vulfix_scan
