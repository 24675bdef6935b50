#include "Watcher.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Messages.h"
#include "RuleCheck.h"
#include "Walker.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

using Clock = std::chrono::steady_clock;

// A path is queried once its events have been quiet this long: one burst, one query.
constexpr auto kSettle = std::chrono::milliseconds(20);
// The rule document is loaded this long after the first change seen, so that a write in several
// steps, or a write then a rename, is loaded once, and a document rewritten without pause is
// still loaded this often.
constexpr auto kRulesSettle = std::chrono::milliseconds(30);
// A file found by the walk of a new directory may still be open for the write that made it; the
// first close after writing that comes this soon after the walk ends that same write and is
// not reported again.
constexpr auto kWalkedGrace = std::chrono::seconds(1);

constexpr std::uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                           IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR;

std::string Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char szTime[32];
  std::strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &local);
  return szTime;
}

std::string ErrorText(int nError) {
  return std::generic_category().message(nError);
}

// A closer for a descriptor.
struct CFd {
  int n = -1;
  ~CFd() {
    if (n >= 0) {
      close(n);
    }
  }
};

class CWatcher {
 public:
  CWatcher(const Options& options, const std::string& strLabel, const RulesReader& read,
           IVulFixInterface& worker, CScanner& scanner)
      : m_options(options),
        m_strLabel(strLabel),
        m_read(read),
        m_worker(worker),
        m_scanner(scanner),
        m_walk(scanner.WalkSettings()) {}

  ~CWatcher() {
    m_bGiveUpLoad = true;
    if (m_loader.joinable()) {
      m_loader.join();
    }
  }

  CWatcher(const CWatcher&) = delete;
  CWatcher& operator=(const CWatcher&) = delete;

  int Run() {
    // A root that is not there at the start is an error at once: a service must not run on
    // watching nothing.
    for (const std::string& strGiven : m_options.vecPaths) {
      const std::string strRoot = m_options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
      struct stat info {};
      if (stat(strRoot.c_str(), &info) != 0) {
        Complain(strRoot + ": " + ErrorText(errno));
        return 2;
      }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any thread starts, so that every thread leaves them to the signalfd.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_signals.n = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    m_inotify.n = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    m_loaded.n = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_signals.n < 0 || m_inotify.n < 0 || m_loaded.n < 0) {
      Complain(std::string("cannot watch: ") + ErrorText(errno));
      return 2;
    }
    m_strRulesLoadedAt = Now();
    WatchRulesDocument();
    // One walk of each directory sets its watches, each before its directory is read, and
    // queries what it finds unless --no-initial-scan; a file given is queried, not watched.
    // SIGINT and SIGTERM end it early (see StopAsked()).
    if (!m_options.bNoInitialScan) {
      m_scanner.Run(RootWalk(Purpose::kScan));
    } else {
      const CScanner::RootWalk walkRoot = RootWalk(Purpose::kWatchOnly);
      for (const std::string& strGiven : m_options.vecPaths) {
        const std::string strRoot = m_options.bAbsolute ? AbsolutePath(strGiven) : strGiven;
        std::error_code error;
        if (!StopAsked() && fs::is_directory(strRoot, error)) {
          walkRoot(strRoot);
        }
      }
    }
    if (!m_bStopAsked) {
      Loop();
    }
    m_bGiveUpLoad = true;  // a read that waits on a FIFO or a stalled stream ends now
    if (m_loader.joinable()) {
      m_loader.join();
    }
    if (m_bError || m_scanner.HadError()) {
      return 2;
    }
    return m_scanner.Matched() > 0 ? 0 : 1;
  }

 private:
  struct Directory {
    std::string strPath;
    std::size_t nRoot;  // in m_vecRoots
  };

  // What the entries of a walk become.
  enum class Purpose {
    kScan,       // queried at once: the first walk, and the one after an overflow
    kWatchOnly,  // only watched: the first walk with --no-initial-scan
    kAppeared,   // made or moved in under a watched directory: queried once settled
    kSettled,    // the one path whose events have settled: queried at once
  };

  // Sets a watch on each directory a walk enters, and does with its entries what the walk is
  // for. The walk's threads call it at once in the first walk and the one after an overflow.
  class CWalkVisitor final : public IWalkVisitor {
   public:
    CWalkVisitor(CWatcher& watcher, std::size_t nRoot, Purpose ePurpose)
        : m_watcher(watcher), m_nRoot(nRoot), m_ePurpose(ePurpose) {}

    bool OnEntry(const std::string& strPath, unsigned char nType) override {
      return m_watcher.OnWalked(strPath, nType, m_nRoot, m_ePurpose);
    }
    void OnError(const std::string& strPath, const std::string& strReason, int nError) override {
      // An entry gone, or made something else, between its listing and its opening is the
      // churn a watched tree lives with; its events follow.
      if (nError != ENOENT && nError != ENOTDIR) {
        m_watcher.m_scanner.OnError(strPath, strReason, nError);
      }
    }
    void OnDirectory(const std::string& strPath, int nFd, long long /*nDepth*/) override {
      m_watcher.AddWatch(strPath, nFd, m_nRoot);
      m_watcher.StopAsked();  // once a directory: its entries look at the flag only
      m_watcher.HoldWalkForTests();
    }

   private:
    CWatcher& m_watcher;
    std::size_t m_nRoot;
    Purpose m_ePurpose;
  };

  // Walks a root given on the command line, for `ePurpose`.
  CScanner::RootWalk RootWalk(Purpose ePurpose) {
    return [this, ePurpose](const std::string& strRoot) {
      std::size_t nRoot = 0;
      while (nRoot < m_vecRoots.size() && m_vecRoots[nRoot] != strRoot) {
        ++nRoot;
      }
      if (nRoot == m_vecRoots.size()) {
        m_vecRoots.push_back(strRoot);
      }
      CWalkVisitor visitor(*this, nRoot, ePurpose);
      return Walk(strRoot, m_walk, visitor);
    };
  }

  // Visits the entry at `strPath` below the root `nRoot` as the walk of the root would; with
  // `bEnter`, a directory there is walked.
  void WalkPath(const std::string& strPath, std::size_t nRoot, bool bEnter, Purpose ePurpose) {
    CWalkVisitor visitor(*this, nRoot, ePurpose);
    WalkEntry(m_vecRoots[nRoot], strPath, bEnter, m_walk, visitor);
  }

  // Whether SIGINT or SIGTERM has come, read here by the walks, which may take seconds on a large
  // tree, as they enter each directory. What is read here is the loop's to act on too: a SIGHUP
  // is kept for it.
  bool StopAsked() {
    if (m_bStopAsked.load(std::memory_order_relaxed)) {
      return true;
    }
    signalfd_siginfo info{};
    while (read(m_signals.n, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      (info.ssi_signo == SIGHUP ? m_bHangUpInWalk : m_bStopAsked) = true;
    }
    return m_bStopAsked.load(std::memory_order_relaxed);
  }

  // For tests: while the file VULFIX_SCAN_TEST_HOLD_WALK names exists, a walk waits after it
  // watched each directory (a signal ends the wait at once).
  void HoldWalkForTests() {
    static const char* const pszHold = std::getenv("VULFIX_SCAN_TEST_HOLD_WALK");
    while (pszHold != nullptr && *pszHold != '\0' && access(pszHold, F_OK) == 0 && !StopAsked()) {
      pollfd signal{m_signals.n, POLLIN, 0};
      poll(&signal, 1, 10);
    }
  }

  bool OnWalked(const std::string& strPath, unsigned char nType, std::size_t nRoot,
                Purpose ePurpose) {
    thread_local unsigned t_nUntilLook = 0;  // and once in a while in a large directory
    if (++t_nUntilLook % 256 == 0 ? StopAsked() : m_bStopAsked.load(std::memory_order_relaxed)) {
      return false;
    }
    switch (ePurpose) {
      case Purpose::kScan:
        return m_scanner.OnEntry(strPath, nType);
      case Purpose::kSettled:
        return m_scanner.Query(strPath);
      case Purpose::kWatchOnly:
        return true;
      case Purpose::kAppeared:
        break;
    }
    if (nType == DT_DIR) {
      return m_scanner.Query(strPath);  // selected by the walk as it entered it: nothing to settle
    }
    // It appeared with its directory, before the directory's watch took hold.
    Pending(strPath, nRoot);
    if (nType == DT_REG) {
      m_walked[strPath] = Clock::now() + kWalkedGrace;
    }
    return true;
  }

  // Watches the directory a walk entered, open on `nFd`, by that descriptor: what is watched is
  // the directory the walk reads, whatever its path leads to by now.
  void AddWatch(const std::string& strPath, int nFd, std::size_t nRoot) {
    char szFd[32];
    std::snprintf(szFd, sizeof szFd, "/proc/self/fd/%d", nFd);
    std::lock_guard<std::mutex> lock(m_watchMutex);
    int nWatch = inotify_add_watch(m_inotify.n, szFd, kDirectoryEvents);
    if (nWatch < 0 && errno == ENOENT) {  // no /proc: by its path, then
      nWatch = inotify_add_watch(m_inotify.n, strPath.c_str(), kDirectoryEvents);
    }
    if (nWatch < 0) {
      WatchFailed(strPath, errno);
      return;
    }
    const auto [it, bAdded] = m_watches.try_emplace(nWatch, Directory{strPath, nRoot});
    if (!bAdded) {  // the same directory under another name: the name it has now counts
      const auto itOld = m_byPath.find(it->second.strPath);
      if (itOld != m_byPath.end() && itOld->second == nWatch) {
        m_byPath.erase(itOld);
      }
      it->second = {strPath, nRoot};
    }
    m_byPath[strPath] = nWatch;
  }

  // The loop: events, signals and finished loads, until SIGINT or SIGTERM.
  void Loop() {
    const char* pszHold = std::getenv("VULFIX_SCAN_TEST_HOLD_EVENTS");
    for (;;) {
      // A walk the last round made may have read a signal off the loop's descriptor.
      if (m_bHangUpInWalk.exchange(false)) {
        m_reloadAt = Clock::now();
      }
      if (m_bStopAsked) {
        return;
      }
      const bool bHeld = pszHold != nullptr && *pszHold != '\0' && access(pszHold, F_OK) == 0;
      pollfd fds[3] = {
          {m_signals.n, POLLIN, 0}, {m_loaded.n, POLLIN, 0}, {bHeld ? -1 : m_inotify.n, POLLIN, 0}};
      if (poll(fds, 3, bHeld ? 10 : Timeout()) < 0 && errno != EINTR) {
        Complain(std::string("cannot wait for events: ") + ErrorText(errno));
        m_bError = true;
        return;
      }
      if ((fds[0].revents & POLLIN) != 0 && !HandleSignal()) {
        return;
      }

      if ((fds[1].revents & POLLIN) != 0) {
        FinishLoad();
      }
      if ((fds[2].revents & POLLIN) != 0) {
        ReadEvents();
      }
      QueryDue(Clock::now());
      if (m_reloadAt != Clock::time_point::max() && Clock::now() >= m_reloadAt) {
        StartLoad();
      }
      if (m_scanner.Stopping()) {
        return;  // a write failed
      }
    }
  }

  int Timeout() const {
    Clock::time_point next = m_reloadAt;
    if (!m_pending.empty()) {
      next = std::min(next, m_nextDue);
    }
    if (next == Clock::time_point::max()) {
      return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()) + 1);
  }

  // Returns false when the watch is to end.
  bool HandleSignal() {
    signalfd_siginfo info{};
    while (read(m_signals.n, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGHUP) {
        m_reloadAt = Clock::now();
      } else {
        return false;
      }
    }
    return true;
  }

  void WatchRulesDocument() {
    const fs::path rules = fs::absolute(m_options.strRules);
    m_strRulesName = rules.filename().string();
    const std::string strDir = rules.parent_path().string();
    m_nRulesWatch =
        inotify_add_watch(m_inotify.n, strDir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (m_nRulesWatch < 0) {
      WatchFailed(strDir, errno);
    }
  }

  void WatchFailed(const std::string& strPath, int nError) {
    m_bError = true;
    if (nError == ENOSPC) {
      if (!m_bLimitReported) {
        Complain(strPath +
                 ": cannot watch: the limit of inotify watches is reached; raise "
                 "fs.inotify.max_user_watches (sysctl) and start again; watching the "
                 "rest");
        m_bLimitReported = true;
      }
      return;
    }
    Complain(strPath + ": cannot watch: " + ErrorText(nError));
  }

  bool Excluded(const std::string& strPath, std::size_t nRoot, bool bDirectory) const {
    return m_walk.pExcludes != nullptr &&
           m_walk.pExcludes->ExcludesPath(strPath, m_vecRoots[nRoot].size(), bDirectory);
  }

  // Whether the directory now at `strPath` is the one watched under that name: made while the
  // walk of its parent was under way, that walk has watched and reported it already.
  bool WatchedAlready(const std::string& strPath) const {
    const auto it = m_byPath.find(strPath);
    return it != m_byPath.end() &&
           inotify_add_watch(m_inotify.n, strPath.c_str(), kDirectoryEvents) == it->second;
  }

  // Stops watching the directory `strPath` and everything below it.
  void RemoveTree(const std::string& strPath) {
    auto it = m_byPath.lower_bound(strPath);
    while (it != m_byPath.end() && it->first.compare(0, strPath.size(), strPath) == 0 &&
           (it->first.size() == strPath.size() || it->first[strPath.size()] == '/')) {
      inotify_rm_watch(m_inotify.n, it->second);
      m_watches.erase(it->second);
      it = m_byPath.erase(it);
    }
  }

  void Pending(const std::string& strPath, std::size_t nRoot) {
    const Clock::time_point due = Clock::now() + kSettle;
    m_pending[strPath] = {due, nRoot};
    m_nextDue = m_pending.size() == 1 ? due : std::min(m_nextDue, due);
  }

  // Reads one buffer of events: under a steady stream the loop still gets to its due queries
  // and its reloads between two reads.
  void ReadEvents() {
    alignas(inotify_event) char buffer[1 << 16];
    const ssize_t nRead = read(m_inotify.n, buffer, sizeof buffer);
    for (ssize_t nAt = 0; nAt < nRead;) {
      const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
      nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
      HandleEvent(*pEvent);
    }
  }

  void HandleEvent(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      Complain(
          "the kernel's queue of file events overflowed, some were lost; walking the "
          "directories again");
      Rescan();
      return;
    }
    const std::string strName = event.len > 0 ? event.name : "";
    if (event.wd == m_nRulesWatch && strName == m_strRulesName) {
      m_reloadAt = std::min(m_reloadAt, Clock::now() + kRulesSettle);
    }
    const auto itWatch = m_watches.find(event.wd);
    if (itWatch == m_watches.end()) {
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      m_byPath.erase(itWatch->second.strPath);
      m_watches.erase(itWatch);
      return;
    }
    if (strName.empty()) {
      return;  // about the directory itself: its parent's events tell what happened
    }
    const Directory directory = itWatch->second;
    const std::string strPath = directory.strPath + "/" + strName;
    const bool bDirectory = (event.mask & IN_ISDIR) != 0;
    if (Excluded(strPath, directory.nRoot, bDirectory)) {
      return;
    }
    if (bDirectory) {
      if ((event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
        RemoveTree(strPath);
      } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                 ((event.mask & IN_CREATE) == 0 || !WatchedAlready(strPath))) {
        RemoveTree(strPath);  // moved within the roots: its old watches are stale
        // Walked as the walk of its root would walk it, with what was made in it before its
        // watch took hold.
        WalkPath(strPath, directory.nRoot, true, Purpose::kAppeared);
      }
      return;
    }
    if ((event.mask & IN_CLOSE_WRITE) != 0 && TakeWalked(strPath)) {
      return;  // the end of the write under way when a walk found it
    }
    struct stat info {};
    const bool bMade = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (bMade && m_walk.bFollow && lstat(strPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      // Followed, a link is what it leads to: a directory there is walked and watched.
      WalkPath(strPath, directory.nRoot, true, Purpose::kAppeared);
    } else if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
      Pending(strPath, directory.nRoot);
    } else if ((event.mask & IN_CREATE) != 0) {
      // A regular file is reported when it is closed after writing; anything else (a link, a
      // pipe, a socket) is complete once made.
      if (lstat(strPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        Pending(strPath, directory.nRoot);
      }
    }
  }

  // Whether `strPath` was found by a walk within the grace; forgets it either way, and forgets
  // every other grace that has run out.
  bool TakeWalked(const std::string& strPath) {
    if (m_walked.empty()) {
      return false;
    }
    const Clock::time_point now = Clock::now();
    const auto it = m_walked.find(strPath);
    const bool bTaken = it != m_walked.end() && now < it->second;
    if (it != m_walked.end()) {
      m_walked.erase(it);
    }
    if (now >= m_walkedSweepAt) {
      for (auto itOld = m_walked.begin(); itOld != m_walked.end();) {
        itOld = now >= itOld->second ? m_walked.erase(itOld) : std::next(itOld);
      }
      m_walkedSweepAt = now + kWalkedGrace;
    }
    return bTaken;
  }

  // Queries every path whose events have settled.
  void QueryDue(Clock::time_point now) {
    if (m_pending.empty() || now < m_nextDue) {
      return;
    }
    Clock::time_point next = Clock::time_point::max();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->second.due > now) {
        next = std::min(next, it->second.due);
        ++it;
        continue;
      }
      const std::string strPath = it->first;
      const std::size_t nRoot = it->second.nRoot;
      it = m_pending.erase(it);
      WalkPath(strPath, nRoot, false, Purpose::kSettled);
    }
    m_nextDue = next;
  }

  void Rescan() {
    m_pending.clear();
    m_walked.clear();
    m_scanner.Run(RootWalk(Purpose::kScan));
  }

  struct LoadResult {
    bool bRead = false;
    bool bTaken = false;
    double dMilliseconds = 0;   // reading and loading
    std::size_t nRules = 0;     // with --stats
    std::string strWhy;         // a rejection in words
    bool bOutOfMemory = false;  // an allocation failed: the rules in force stay
  };

  // Loads the rule document on a thread of its own; matching goes on meanwhile.
  void StartLoad() {
    m_reloadAt = Clock::time_point::max();
    if (m_bLoading) {
      m_bLoadAgain = true;
      return;
    }
    if (m_loader.joinable()) {
      m_loader.join();
    }
    m_bLoading = true;
    // Everything that reads the document runs here, off the loop that answers events.
    m_loader = std::thread([this] {
      auto pResult = std::make_unique<LoadResult>();
      const std::shared_ptr<const CNameFilter> pOld = m_scanner.Filter();
      try {
        Load(*pResult, pOld);
      } catch (const std::bad_alloc&) {
        // The plug-in keeps its rules when an allocation fails, and so does the filter.
        m_scanner.SetFilter(pOld);
        pResult->bOutOfMemory = true;
      }
      {
        std::lock_guard<std::mutex> lock(m_resultMutex);
        m_pResult = std::move(pResult);
      }
      const std::uint64_t nOne = 1;
      (void)write(m_loaded.n, &nOne, sizeof nOne);
    });
  }

  // The loader's work: reads the document and hands it to the plug-in. `pOld` is the filter in
  // force before.
  void Load(LoadResult& result, const std::shared_ptr<const CNameFilter>& pOld) {
    const auto start = Clock::now();
    std::string strText;
    result.bRead = m_read(strText, m_bGiveUpLoad);
    if (result.bRead) {
      // While the load runs, the plug-in may answer with the old rules or the new: the filter
      // passes what either would; after it, what the rules in force pass.
      const std::shared_ptr<const CNameFilter> pNew = CNameFilter::FromDocument(strText);
      m_scanner.SetFilter(pOld != nullptr && pNew != nullptr ? CNameFilter::Union(*pOld, *pNew)
                                                             : nullptr);
      result.bTaken = m_worker.LoadScanRule(strText) == 1;
      m_scanner.SetFilter(result.bTaken ? pNew : pOld);
      result.dMilliseconds =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!result.bTaken) {
        result.strWhy = WhyRejected(strText);
      } else if (m_options.bStats) {
        result.nRules = CountRules(strText);
      }
      if (result.bTaken && m_scanner.Colored()) {
        auto pIndex = std::make_shared<CRuleIndex>();
        pIndex->Read(strText);
        m_scanner.SetColorIndex(std::move(pIndex));
      }
    }
  }

  void FinishLoad() {
    std::uint64_t nCount = 0;
    (void)read(m_loaded.n, &nCount, sizeof nCount);
    std::unique_ptr<LoadResult> pResult;
    {
      std::lock_guard<std::mutex> lock(m_resultMutex);
      pResult = std::move(m_pResult);
    }
    m_loader.join();
    m_bLoading = false;
    if (pResult != nullptr && pResult->bRead) {
      if (pResult->bTaken) {
        m_strRulesLoadedAt = Now();
        if (m_options.bStats) {
          std::fprintf(stderr, "%s: %s: loaded %zu %s in %.1f ms at %s\n", kProgram,
                       m_strLabel.c_str(), pResult->nRules, pResult->nRules == 1 ? "rule" : "rules",
                       pResult->dMilliseconds, m_strRulesLoadedAt.c_str());
          std::fflush(stderr);
        }
      } else {
        // The reason is a sentence of its own ("Invalid value."): its full stop goes before
        // the clause that follows.
        std::string strWhy = pResult->strWhy;
        if (!strWhy.empty() && strWhy.back() == '.') {
          strWhy.pop_back();
        }
        Complain(m_strLabel + ": " + strWhy + "; keeping the rules loaded at " +
                 m_strRulesLoadedAt);
      }
    } else if (pResult != nullptr && pResult->bOutOfMemory) {
      Complain(m_strLabel + ": " + ErrorText(ENOMEM) + "; keeping the rules loaded at " +
               m_strRulesLoadedAt);
    } else if (pResult != nullptr) {
      Complain(m_strLabel + ": keeping the rules loaded at " + m_strRulesLoadedAt);
    }
    if (m_bLoadAgain) {
      m_bLoadAgain = false;
      m_reloadAt = Clock::now();
    }
  }

  const Options& m_options;
  const std::string& m_strLabel;
  const RulesReader& m_read;
  IVulFixInterface& m_worker;
  CScanner& m_scanner;
  const WalkOptions& m_walk;  // what the scan's walks select, and so the watch's too
  CFd m_signals;
  CFd m_inotify;
  CFd m_loaded;                              // an eventfd the loader writes to when it is done
  std::atomic<bool> m_bGiveUpLoad{false};    // set when the watch ends: a waiting read gives up
  std::atomic<bool> m_bStopAsked{false};     // SIGINT or SIGTERM read by a walk
  std::atomic<bool> m_bHangUpInWalk{false};  // SIGHUP read by a walk
  std::vector<std::string> m_vecRoots;       // the directories given, as walked
  // Taken by AddWatch(), which the walk's threads call at once; the loop's own thread reads and
  // changes the watches between walks without it.
  std::mutex m_watchMutex;
  std::unordered_map<int, Directory> m_watches;
  std::map<std::string, int> m_byPath;  // the same watches by path, to drop a subtree
  int m_nRulesWatch = -1;
  std::string m_strRulesName;
  struct Due {
    Clock::time_point due;
    std::size_t nRoot;
  };
  std::unordered_map<std::string, Due> m_pending;  // path, when it is due
  Clock::time_point m_nextDue = Clock::time_point::max();
  // Files found by walks of new directories, and when their grace ends.
  std::unordered_map<std::string, Clock::time_point> m_walked;
  Clock::time_point m_walkedSweepAt;
  Clock::time_point m_reloadAt = Clock::time_point::max();
  std::thread m_loader;
  bool m_bLoading = false;
  bool m_bLoadAgain = false;
  std::mutex m_resultMutex;
  std::unique_ptr<LoadResult> m_pResult;  // guarded by m_resultMutex
  std::string m_strRulesLoadedAt;
  bool m_bError = false;
  bool m_bLimitReported = false;
};

}  // namespace

int RunWatch(const Options& options, const std::string& strRulesLabel, const RulesReader& read,
             IVulFixInterface& worker, CScanner& scanner) {
  CWatcher watcher(options, strRulesLabel, read, worker, scanner);
  return watcher.Run();
}

}  // namespace vulfix_scan
