#include "Watcher.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Digest.h"
#include "Messages.h"
#include "RuleCheck.h"
#include "Settler.h"
#include "Walker.h"

namespace fs = std::filesystem;

namespace vulfix_scan {

namespace {

using Clock = std::chrono::steady_clock;

// A file written is queried at once, and further writes this soon after belong to the same burst;
// a path's other events (removed, made, renamed away) are answered once quiet this long.
constexpr auto kSettle = std::chrono::milliseconds(20);
// The rule document is loaded this long after the first change seen, so that a write in several
// steps, or a write then a rename, is loaded once, and a document rewritten without pause is
// still loaded this often.
constexpr auto kRulesSettle = std::chrono::milliseconds(30);
// A file found by the walk of a new directory may still be open for the write that made it; the
// first close after writing that comes this soon after the walk ends that same write and is
// not reported again.
constexpr auto kWalkedGrace = std::chrono::seconds(1);

// Every directory is watched for its own removal too, which matters for a root only: one mask
// for all, since a second watch on the same directory would replace it.
constexpr std::uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                           IN_CREATE | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR;
// What is watched in each folder on the way to the rule document: any change of the names there.
constexpr std::uint32_t kDocumentEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The most symbolic links followed on the way to the rule document, as the kernel's limit.
constexpr int kMaxDocumentLinks = 40;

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
  ~CFd() { Reset(-1); }
  void Reset(int nNew) {
    if (n >= 0) {
      close(n);
    }
    n = nNew;
  }
};

class CWatcher final : public IMatchSink {
 public:
  CWatcher(const Options& options, const std::string& strLabel, const FirstLoad& first,
           const RulesReader& read, IVulFixInterface& worker, CScanner& scanner)
      : m_options(options),
        m_strLabel(strLabel),
        m_first(first),
        m_read(read),
        m_worker(worker),
        m_scanner(scanner),
        m_walk(scanner.WalkSettings()),
        m_settler(kSettle) {}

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
    m_scanner.SetMatchSink(this);
    // One walk of each directory sets its watches, each before its directory is read, and
    // queries what it finds unless --no-initial-scan; a file given is queried, not watched.
    // SIGINT and SIGTERM end it early (see StopAsked()).
    const Clock::time_point walkStart = Clock::now();
    if (!m_options.bNoInitialScan) {
      WalkEverything(Purpose::kScan);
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
    m_scanner.EndProgress();
    m_nRootsLeft = m_vecRoots.size();
    if (!m_bStopAsked) {
      LogLoad(m_first.nRules, m_first.strDigest, m_first.dMilliseconds,
              MillisecondsSince(walkStart));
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
    bool bRoot;         // the root itself
  };

  // What the entries of a walk become.
  enum class Purpose {
    kScan,       // queried at once: the first walk, and the walk after an overflow
    kReconcile,  // queried at once, its directories watched already: the walk after a load
    kWatchOnly,  // only watched: the first walk with --no-initial-scan
    kAppeared,   // made or moved in under a watched directory: queried once settled
    kSettled,    // the one path whose events have settled: queried at once
  };

  // Which matches are written: in the first walk and for a file written, every one; in a walk of
  // everything after a load or an overflow, and for a path's other events, those that are new
  // or whose rule text changed.
  enum class Report { kEvery, kChanges };

  // A path in the match set.
  struct Match {
    std::string strRule;
    unsigned long nPass;  // the last query that matched it (m_nPass)
  };

  // Sets a watch on each directory a walk enters, and does with its entries what the walk is
  // for. The walk's threads call it at once in a walk of everything.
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
    void OnDirectory(const std::string& strPath, int nFd, long long nDepth) override {
      if (m_ePurpose != Purpose::kReconcile) {
        m_watcher.AddWatch(strPath, nFd, m_nRoot, nDepth == 0);
      }
      m_watcher.StopAsked();  // once a directory: its entries look at the flag only
      m_watcher.HoldWalkForTests();
    }

   private:
    CWatcher& m_watcher;
    std::size_t m_nRoot;
    Purpose m_ePurpose;
  };

  // The match set's side of a query (IMatchSink): called from the thread that matched, the
  // walk's matching thread among them.
  void OnMatch(const std::string& strPath, const std::string& strRule) override {
    std::lock_guard<std::mutex> lock(m_matchMutex);
    const auto [it, bNew] = m_matches.try_emplace(strPath, Match{strRule, m_nPass});
    const bool bChanged = !bNew && it->second.strRule != strRule;
    it->second.nPass = m_nPass;
    if (bChanged) {
      it->second.strRule = strRule;
    }
    m_nAdded += bNew ? 1 : 0;
    m_nChanged += bChanged ? 1 : 0;
    if (m_eReport == Report::kEvery || bNew || bChanged) {
      m_scanner.WriteMatch(strPath, strRule);
      if (m_bCollectReported) {
        m_vecReported.push_back(strPath);
      }
    }
  }

  // Withdraws `strPath` from the match set, with its record; nothing if it is not there.
  void Withdraw(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_matchMutex);
    if (m_matches.erase(strPath) > 0) {
      ++m_nWithdrawn;
      m_scanner.WriteClear(strPath);
    }
  }

  // Withdraws `strPath` and everything below it.
  void WithdrawTree(const std::string& strPath) {
    Withdraw(strPath);
    const std::string strPrefix = strPath + "/";
    std::lock_guard<std::mutex> lock(m_matchMutex);
    for (auto it = m_matches.lower_bound(strPrefix);
         it != m_matches.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0;) {
      ++m_nWithdrawn;
      m_scanner.WriteClear(it->first);
      it = m_matches.erase(it);
    }
  }

  // Walks every PATH again for `ePurpose` (kScan, kReconcile), with the scanner's own handling of
  // the files among them. After a load or an overflow it reconciles: what it did not match any more
  // is withdrawn, unless a signal cut the walk short. The reports of its matches open a burst each,
  // so that the close ending a write it found under way is not reported again.
  void WalkEverything(Purpose ePurpose, Report eReport = Report::kEvery) {
    {
      std::lock_guard<std::mutex> lock(m_matchMutex);
      m_nAdded = m_nChanged = m_nWithdrawn = 0;
    }
    const unsigned long nPass = ++m_nPass;
    m_eReport = eReport;
    m_bCollectReported = true;
    m_scanner.Run(RootWalk(ePurpose));
    m_bCollectReported = false;
    const Clock::time_point now = Clock::now();
    for (const std::string& strPath : m_vecReported) {
      m_settler.OpenBurst(strPath, now, kWalkedGrace);
    }
    m_vecReported.clear();
    if (eReport == Report::kChanges && !m_bStopAsked && !m_scanner.Stopping()) {
      std::lock_guard<std::mutex> lock(m_matchMutex);
      for (auto it = m_matches.begin(); it != m_matches.end();) {
        if (it->second.nPass >= nPass) {
          ++it;
          continue;
        }
        ++m_nWithdrawn;
        m_scanner.WriteClear(it->first);
        it = m_matches.erase(it);
      }
    }
  }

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

  // Queries the one path `strPath` as the walk of its root would select it, and withdraws it if
  // it matched before and does not now (gone, or no longer selected).
  void Answer(const std::string& strPath, std::size_t nRoot, Report eReport) {
    const unsigned long nPass = ++m_nPass;
    m_eReport = eReport;
    WalkPath(strPath, nRoot, false, Purpose::kSettled);
    bool bStale = false;
    {
      std::lock_guard<std::mutex> lock(m_matchMutex);
      const auto it = m_matches.find(strPath);
      bStale = it != m_matches.end() && it->second.nPass != nPass;
    }
    if (bStale) {
      Withdraw(strPath);
    }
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
      case Purpose::kReconcile:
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
    const Clock::time_point now = Clock::now();
    m_settler.Changed(strPath, nRoot, now);
    if (nType == DT_REG) {
      m_settler.OpenBurst(strPath, now, kWalkedGrace);
    }
    return true;
  }

  // Watches the directory a walk entered, open on `nFd`, by that descriptor: what is watched is
  // the directory the walk reads, whatever its path leads to by now.
  void AddWatch(const std::string& strPath, int nFd, std::size_t nRoot, bool bRoot) {
    char szFd[32];
    std::snprintf(szFd, sizeof szFd, "/proc/self/fd/%d", nFd);
    const std::uint32_t nMask = kDirectoryEvents;
    std::lock_guard<std::mutex> lock(m_watchMutex);
    int nWatch = inotify_add_watch(m_inotify.n, szFd, nMask);
    if (nWatch < 0 && errno == ENOENT) {  // no /proc: by its path, then
      nWatch = inotify_add_watch(m_inotify.n, strPath.c_str(), nMask);
    }
    if (nWatch < 0) {
      WatchFailed(strPath, errno);
      return;
    }
    const auto [it, bAdded] = m_watches.try_emplace(nWatch, Directory{strPath, nRoot, bRoot});
    if (!bAdded) {  // the same directory under another name: the name it has now counts
      const auto itOld = m_byPath.find(it->second.strPath);
      if (itOld != m_byPath.end() && itOld->second == nWatch) {
        m_byPath.erase(itOld);
      }
      it->second = {strPath, nRoot, bRoot || (it->second.bRoot && it->second.strPath == strPath)};
    }
    m_byPath[strPath] = nWatch;
  }

  // The loop: events, signals and finished loads, until SIGINT or SIGTERM.
  void Loop() {
    const char* pszHold = std::getenv("VULFIX_SCAN_TEST_HOLD_EVENTS");
    std::vector<std::pair<std::string, std::size_t>> vecDue;
    for (;;) {
      // A walk the last round made may have read a signal off the loop's descriptor.
      if (m_bHangUpInWalk.exchange(false)) {
        m_reloadAt = Clock::now();
      }
      if (m_bStopAsked || m_bNoRootLeft) {
        return;
      }
      const bool bHeld = pszHold != nullptr && *pszHold != '\0' && access(pszHold, F_OK) == 0;
      pollfd fds[4] = {{m_signals.n, POLLIN, 0},
                       {m_loaded.n, POLLIN, 0},
                       {bHeld ? -1 : m_inotify.n, POLLIN, 0},
                       {m_documentInotify.n, POLLIN, 0}};
      if (poll(fds, 4, bHeld ? 10 : Timeout()) < 0 && errno != EINTR) {
        Complain(std::string("cannot wait for events: ") + ErrorText(errno));
        m_bError = true;
        return;
      }
      if ((fds[0].revents & POLLIN) != 0 && !HandleSignal()) {
        return;
      }
      if ((fds[3].revents & POLLIN) != 0) {
        ReadDocumentEvents();
      }
      if ((fds[1].revents & POLLIN) != 0) {
        FinishLoad();
      }
      if ((fds[2].revents & POLLIN) != 0) {
        ReadEvents();
      }
      m_settler.TakeDue(Clock::now(), vecDue);
      for (const auto& [strPath, nRoot] : vecDue) {
        Answer(strPath, nRoot, Report::kChanges);
      }
      vecDue.clear();
      if (m_reloadAt != Clock::time_point::max() && Clock::now() >= m_reloadAt) {
        StartLoad();
      }
      if (m_scanner.Stopping()) {
        return;  // a write failed
      }
    }
  }

  int Timeout() const {
    const Clock::time_point next = std::min(m_reloadAt, m_settler.NextDue());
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

  // Watches, on an inotify descriptor of its own (a folder of the document may lie in the tree,
  // where the tree's watches come and go), the folder of the rule document and of every symbolic
  // link on the way to it, for the names taken on the way. A folder on the way that is missing is
  // watched for in its parent. Called again whenever one of them changes: a link swapped, a
  // folder renamed, the document replaced.
  void WatchRulesDocument() {
    if (m_options.strRules == "-") {
      return;
    }
    m_documentInotify.Reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    m_documentNames.clear();
    if (m_documentInotify.n < 0) {
      Complain(m_strLabel + ": cannot watch: " + ErrorText(errno));
      m_bError = true;
      return;
    }
    const auto watchName = [this](const fs::path& folder, const std::string& strName) {
      const int nWatch = inotify_add_watch(m_documentInotify.n, folder.c_str(), kDocumentEvents);
      if (nWatch < 0) {
        WatchFailed(folder.string(), errno);
        return false;
      }
      m_documentNames[nWatch].push_back(strName);
      return true;
    };
    fs::path path = fs::absolute(m_options.strRules).lexically_normal();
    for (int nLinks = 0; nLinks <= kMaxDocumentLinks; ++nLinks) {
      std::vector<fs::path> vecNames;
      for (const fs::path& name : path.relative_path()) {
        if (!name.empty()) {
          vecNames.push_back(name);
        }
      }
      // Down from the root to the first name that is a link, is missing, or is the document.
      fs::path folder = path.root_path();
      std::size_t i = 0;
      struct stat info {};
      for (; i < vecNames.size(); ++i) {
        const bool bThere = lstat((folder / vecNames[i]).c_str(), &info) == 0;
        if (!bThere || S_ISLNK(info.st_mode) || i + 1 == vecNames.size()) {
          break;
        }
        folder /= vecNames[i];
      }
      if (i == vecNames.size() || !watchName(folder, vecNames[i].string()) ||
          !S_ISLNK(info.st_mode)) {
        return;  // the document, or the name it waits for, is watched
      }
      std::error_code error;
      const fs::path target = fs::read_symlink(folder / vecNames[i], error);
      if (error) {
        return;
      }
      // The way goes on from where the link leads, with the names after it.
      fs::path next = target.is_absolute() ? target : folder / target;
      for (std::size_t j = i + 1; j < vecNames.size(); ++j) {
        next /= vecNames[j];
      }
      path = next.lexically_normal();
    }
  }

  void ReadDocumentEvents() {
    alignas(inotify_event) char buffer[1 << 14];
    const ssize_t nRead = read(m_documentInotify.n, buffer, sizeof buffer);
    bool bChanged = false;
    for (ssize_t nAt = 0; nAt < nRead;) {
      const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + nAt);
      nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
      const auto it = m_documentNames.find(pEvent->wd);
      if ((pEvent->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        bChanged = true;
      } else if (it != m_documentNames.end() && pEvent->len > 0) {
        const std::string strName = pEvent->name;
        bChanged = bChanged ||
                   std::find(it->second.begin(), it->second.end(), strName) != it->second.end();
      }
    }
    if (bChanged) {
      m_bResolveDocument = true;
      m_reloadAt = std::min(m_reloadAt, Clock::now() + kRulesSettle);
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

  // Stops watching the directory `strPath` and everything below it (not a sibling whose name
  // only begins with its name).
  void RemoveTree(const std::string& strPath) {
    const auto drop = [this](std::map<std::string, int>::iterator it) {
      inotify_rm_watch(m_inotify.n, it->second);
      m_watches.erase(it->second);
      return m_byPath.erase(it);
    };
    const auto itSelf = m_byPath.find(strPath);
    if (itSelf != m_byPath.end()) {
      drop(itSelf);
    }
    const std::string strPrefix = strPath + "/";
    for (auto it = m_byPath.lower_bound(strPrefix);
         it != m_byPath.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0;) {
      it = drop(it);
    }
  }

  // A root removed or moved away: what was found in it is withdrawn, and once no root is left
  // the watch ends with an error, so that a service manager can start it again.
  void RootGone(std::size_t nRoot) {
    const std::string strRoot = m_vecRoots[nRoot];
    std::string strShown;
    AppendEscaped(strShown, strRoot);
    Complain(strShown + ": removed or moved away; no longer watched");
    m_bError = true;
    WithdrawTree(strRoot);
    RemoveTree(strRoot);
    if (m_nRootsLeft > 0 && --m_nRootsLeft == 0) {
      Complain("no directory left to watch");
      m_bNoRootLeft = true;
    }
  }

  // Reads one buffer of events: under a steady stream the loop still gets to its due queries
  // and its reloads between two reads.
  void ReadEvents() {
    alignas(inotify_event) char buffer[1 << 16];
    const ssize_t nRead = read(m_inotify.n, buffer, sizeof buffer);
    for (ssize_t nAt = 0; nAt < nRead && !m_bNoRootLeft;) {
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
      m_settler.Clear();
      WalkEverything(Purpose::kScan, Report::kChanges);
      return;
    }
    const auto itWatch = m_watches.find(event.wd);
    if (itWatch == m_watches.end()) {
      return;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      if (itWatch->second.bRoot) {
        RootGone(itWatch->second.nRoot);
      }
      return;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      const auto itPath = m_byPath.find(itWatch->second.strPath);
      if (itPath != m_byPath.end() && itPath->second == event.wd) {
        m_byPath.erase(itPath);
      }
      m_watches.erase(itWatch);
      return;
    }
    if (event.len == 0) {
      return;  // about the directory itself: its parent's events tell what happened
    }
    const Directory directory = itWatch->second;
    const std::string strPath = directory.strPath + "/" + event.name;
    const bool bDirectory = (event.mask & IN_ISDIR) != 0;
    if (Excluded(strPath, directory.nRoot, bDirectory)) {
      return;
    }
    const Clock::time_point now = Clock::now();
    if (bDirectory) {
      if ((event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
        RemoveTree(strPath);
        WithdrawTree(strPath);
      } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 &&
                 ((event.mask & IN_CREATE) == 0 || !WatchedAlready(strPath))) {
        RemoveTree(strPath);  // moved within the roots: its old watches are stale
        // Walked as the walk of its root would walk it, with what was made in it before its
        // watch took hold.
        m_eReport = Report::kEvery;
        ++m_nPass;
        WalkPath(strPath, directory.nRoot, true, Purpose::kAppeared);
      } else if ((event.mask & IN_ATTRIB) != 0) {
        m_settler.Changed(strPath, directory.nRoot, now);  // -t x or -t e may see it otherwise
      }
      return;
    }
    struct stat info {};
    const bool bMade = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (bMade && m_walk.bFollow && lstat(strPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      // Followed, a link is what it leads to: a directory there is walked and watched.
      m_eReport = Report::kEvery;
      ++m_nPass;
      WalkPath(strPath, directory.nRoot, true, Purpose::kAppeared);
    } else if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
      // Written, or renamed into place: answered at once, once per burst.
      if (m_settler.Written(strPath, now)) {
        Answer(strPath, directory.nRoot, Report::kEvery);
      }
    } else {
      // Made (a file may be complete once made: a hard link, one made with O_TMPFILE and
      // linkat, a link, a pipe), removed, renamed away, or its mode changed: answered once
      // quiet, and reported only if its match changed.
      m_settler.Changed(strPath, directory.nRoot, now);
    }
  }

  struct LoadResult {
    bool bRead = false;
    bool bTaken = false;
    double dMilliseconds = 0;  // reading and loading
    std::size_t nRules = 0;
    std::string strDigest;      // the document's SHA-256, in hex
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
    if (m_bResolveDocument) {  // a link on the way, or a folder, changed: the way may be new
      m_bResolveDocument = false;
      WatchRulesDocument();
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
      // An eventfd's counter takes the write unless it is about to overflow, which one load at
      // a time never brings it near.
      const std::uint64_t nOne = 1;
      [[maybe_unused]] const ssize_t nWritten = write(m_loaded.n, &nOne, sizeof nOne);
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
        return;
      }
      result.nRules = CountRules(strText);
      result.strDigest = Sha256Hex(strText);
      if (m_scanner.Colored()) {
        auto pIndex = std::make_shared<CRuleIndex>();
        pIndex->Read(strText);
        m_scanner.SetColorIndex(std::move(pIndex));
      }
    }
  }

  void FinishLoad() {
    std::uint64_t nCount = 0;
    [[maybe_unused]] const ssize_t nRead = read(m_loaded.n, &nCount, sizeof nCount);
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
        // What the new rules match, against what was reported: a walk of everything, with
        // the events that come meanwhile answered after it.
        m_settler.Clear();
        // A directory made during the walk is walked again, and watched, when its event is read.
        const Clock::time_point walkStart = Clock::now();
        WalkEverything(Purpose::kReconcile, Report::kChanges);
        if (!m_bStopAsked) {
          LogLoad(pResult->nRules, pResult->strDigest, pResult->dMilliseconds,
                  MillisecondsSince(walkStart));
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

  static double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  // One line for a load, the first one included: what is in force, and what its walk of
  // everything (`dWalkMilliseconds` long) changed in the matches reported.
  void LogLoad(std::size_t nRules, const std::string& strDigest, double dMilliseconds,
               double dWalkMilliseconds) {
    std::size_t nAdded = 0;
    std::size_t nChanged = 0;
    std::size_t nWithdrawn = 0;
    {
      std::lock_guard<std::mutex> lock(m_matchMutex);
      nAdded = std::exchange(m_nAdded, 0);
      nChanged = std::exchange(m_nChanged, 0);
      nWithdrawn = std::exchange(m_nWithdrawn, 0);
    }
    char szLine[512];
    std::snprintf(szLine, sizeof szLine,
                  "loaded %zu %s in %.1f ms at %s, sha256 %.12s; walked in %.1f ms; matches: "
                  "%zu added, %zu changed, %zu withdrawn, %zu in force",
                  nRules, nRules == 1 ? "rule" : "rules", dMilliseconds, m_strRulesLoadedAt.c_str(),
                  strDigest.c_str(), dWalkMilliseconds, nAdded, nChanged, nWithdrawn,
                  MatchesInForce());
    Complain(m_strLabel + ": " + szLine);
  }

  std::size_t MatchesInForce() {
    std::lock_guard<std::mutex> lock(m_matchMutex);
    return m_matches.size();
  }

  const Options& m_options;
  const std::string& m_strLabel;
  const FirstLoad& m_first;
  const RulesReader& m_read;
  IVulFixInterface& m_worker;
  CScanner& m_scanner;
  const WalkOptions& m_walk;  // what the scan's walks select, and so the watch's too
  CFd m_signals;
  CFd m_inotify;
  CFd m_documentInotify;                     // the folders on the way to the rule document
  CFd m_loaded;                              // an eventfd the loader writes to when it is done
  std::atomic<bool> m_bGiveUpLoad{false};    // set when the watch ends: a waiting read gives up
  std::atomic<bool> m_bStopAsked{false};     // SIGINT or SIGTERM read by a walk
  std::atomic<bool> m_bHangUpInWalk{false};  // SIGHUP read by a walk
  std::vector<std::string> m_vecRoots;       // the directories given, as walked
  std::size_t m_nRootsLeft = 0;              // of them, not removed or moved away
  bool m_bNoRootLeft = false;
  // Taken by AddWatch(), which the walk's threads call at once; the loop's own thread reads and
  // changes the watches between walks without it.
  std::mutex m_watchMutex;
  std::unordered_map<int, Directory> m_watches;
  std::map<std::string, int> m_byPath;  // the same watches by path, to drop a subtree
  // The names watched in each folder on the way to the document, by watch.
  std::unordered_map<int, std::vector<std::string>> m_documentNames;
  bool m_bResolveDocument = false;  // the way to the document is to be looked up again
  CSettler m_settler;
  // The match set: every path reported and not withdrawn, with its rule text. Taken by
  // OnMatch(), which a walk's matching thread calls, and by the loop thread; the members below
  // it are written by the loop thread between walks only.
  std::mutex m_matchMutex;
  std::map<std::string, Match> m_matches;  // guarded by m_matchMutex
  std::size_t m_nAdded = 0;                // guarded by m_matchMutex; in the last walk of all
  std::size_t m_nChanged = 0;              // guarded by m_matchMutex
  std::size_t m_nWithdrawn = 0;            // guarded by m_matchMutex
  unsigned long m_nPass = 0;               // numbers the queries and walks, for the set
  Report m_eReport = Report::kEvery;
  bool m_bCollectReported = false;         // a walk of everything keeps what it reported
  std::vector<std::string> m_vecReported;  // guarded by m_matchMutex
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

int RunWatch(const Options& options, const std::string& strRulesLabel, const FirstLoad& first,
             const RulesReader& read, IVulFixInterface& worker, CScanner& scanner) {
  CWatcher watcher(options, strRulesLabel, first, read, worker, scanner);
  return watcher.Run();
}

}  // namespace vulfix_scan
