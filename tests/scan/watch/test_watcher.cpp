// The watch's loop driven in this process by a source of events the test scripts and a clock it
// moves: what each event leads to, and when, with no kernel queue and no real time in between.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <morvilVulFix/IVulFixInterface.h>

#include "ProcessPlugin.h"
#include "Scanner.h"
#include "SeededRuns.h"
#include "cli/Options.h"
#include "report/Output.h"
#include "report/Printer.h"
#include "rules/Digest.h"
#include "watch/ReloadAnswer.h"
#include "watch/Watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vulfix_scan::FileEvent;

constexpr auto kPatience = 30s;

// What the watch's thread tells the test's: that something it may be waiting for changed.
class CChanges {
 public:
  void Tell() {
    { std::lock_guard<std::mutex> lock(m_mutex); }  // a waiter between its look and its wait
    m_changed.notify_all();
  }
  // Waits until `done()` holds, looking again whenever told; false once `kPatience` has passed.
  bool Await(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, done);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// A source that watches each directory (as inotify does) and tells the events the test pushes,
// in order. Safe to call from the walk's threads and the test's at once.
class CScriptedSource final : public vulfix_scan::IEventSource {
 public:
  explicit CScriptedSource(CChanges& changes)
      : m_changes(changes), m_nReady(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Taken once more, so that what the test did under the lock comes before the members go.
  ~CScriptedSource() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    close(m_nReady);
  }

  const char* Name() const override { return "scripted"; }
  vulfix_scan::WatchLimit Limit() const override { return vulfix_scan::kInotifyWatches; }
  int Fd() const override { return m_nReady; }
  vulfix_scan::Status Watch(int, const std::string& strPath, bool, int& nWatch) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, bNew] = m_watches.emplace(strPath, m_nNext);
    m_nNext += bNew ? 1 : 0;
    nWatch = it->second;
    return {};
  }
  int WatchOf(const std::string& strPath) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_watches.find(strPath);
    return it != m_watches.end() ? it->second : -1;
  }
  void Unwatch(int nWatch) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_watches.begin(); it != m_watches.end(); ++it) {
      if (it->second == nWatch) {
        m_watches.erase(it);
        return;
      }
    }
  }
  bool Read(const std::function<void(const FileEvent&)>& each) override {
    std::uint64_t nCount = 0;
    [[maybe_unused]] const ssize_t nRead = read(m_nReady, &nCount, sizeof nCount);
    std::vector<FileEvent> vecTaken;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      vecTaken.swap(m_vecQueued);
    }
    for (const FileEvent& event : vecTaken) {
      each(event);
      ++m_nHandled;
      m_changes.Tell();
    }
    return false;
  }

  void Push(FileEvent event) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_vecQueued.push_back(std::move(event));
    }
    const std::uint64_t nOne = 1;
    [[maybe_unused]] const ssize_t nWritten = write(m_nReady, &nOne, sizeof nOne);
  }
  // The events the watch has handled: each one's handling is over. Read under the lock, which
  // the destructor takes too: a watch that ends (a signal, which ThreadSanitizer does not take
  // for an order) destroys its source after the test's last look.
  unsigned long Handled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHandled.load();
  }

 private:
  CChanges& m_changes;
  const int m_nReady;  // readable while events are queued
  std::mutex m_mutex;
  std::map<std::string, int> m_watches;
  int m_nNext = 1;
  std::vector<FileEvent> m_vecQueued;
  std::atomic<unsigned long> m_nHandled{0};
};

// A clock that stands still until the test moves it, and counts how often it is read; what the
// watch does is told through Changes().
class CScriptedEnv final : public vulfix_scan::IWatchEnv {
 public:
  Clock::time_point Now() override {
    {
      std::unique_lock<std::mutex> lock(m_holdMutex);
      if (m_bHold) {
        ++m_nHeld;
        m_holdChanged.notify_all();
        m_holdChanged.wait(lock, [this] { return !m_bHold; });
        --m_nHeld;
      }
    }
    ++m_nReads;
    m_changes.Tell();
    return Clock::time_point(Clock::duration(m_nNow.load()));
  }
  vulfix_scan::SourceChoice OpenSource(const vulfix_scan::SourceRequest&) override {
    auto pSource = std::make_unique<CScriptedSource>(m_changes);
    m_pSource.store(pSource.get());
    vulfix_scan::SourceChoice choice;
    choice.pSource = std::move(pSource);
    return choice;
  }

  void Advance(Clock::duration by) { m_nNow += by.count(); }
  // Whoever reads the clock from now on waits there until ReleaseClock(); AwaitClockHeld() waits
  // until one does (false once kPatience has passed).
  void HoldClock() {
    std::lock_guard<std::mutex> lock(m_holdMutex);
    m_bHold = true;
  }
  bool AwaitClockHeld() {
    std::unique_lock<std::mutex> lock(m_holdMutex);
    return m_holdChanged.wait_for(lock, kPatience, [this] { return m_nHeld > 0; });
  }
  void ReleaseClock() {
    {
      std::lock_guard<std::mutex> lock(m_holdMutex);
      m_bHold = false;
    }
    m_holdChanged.notify_all();
  }
  unsigned long Reads() const { return m_nReads.load(); }
  // The source the watch opened, while it runs; null before.
  CScriptedSource* Source() const { return m_pSource.load(); }
  CChanges& Changes() { return m_changes; }

 private:
  CChanges m_changes;
  std::atomic<Clock::rep> m_nNow{Clock::duration(1h).count()};
  std::atomic<unsigned long> m_nReads{0};
  std::atomic<CScriptedSource*> m_pSource{nullptr};
  std::mutex m_holdMutex;
  std::condition_variable m_holdChanged;
  bool m_bHold = false;
  int m_nHeld = 0;  // the readers waiting
};

// What a consumer of the records holds: each match's path with its rule, until its clear.
using LiveSet = std::map<std::string, std::string>;
LiveSet LiveOf(const std::string& strOut) {
  const auto field = [](const std::string& strLine, const std::string& strName) {
    const std::string strKey = "\"" + strName + "\":\"";
    const std::size_t nAt = strLine.find(strKey);
    if (nAt == std::string::npos) {
      return std::string();
    }
    const std::size_t nStart = nAt + strKey.size();
    return strLine.substr(nStart, strLine.find('"', nStart) - nStart);
  };
  LiveSet live;
  std::istringstream in(strOut);
  for (std::string strLine; std::getline(in, strLine);) {
    const std::string strEvent = field(strLine, "event");
    if (strEvent == "match") {
      live[field(strLine, "path")] = field(strLine, "rule");
    } else if (strEvent == "clear") {
      live.erase(field(strLine, "path"));
    }
  }
  return live;
}

// What a scan of `tree` with {"hit.conf": strRule} finds: every entry of that name but
// directories, with the rule.
LiveSet HitsIn(const fs::path& tree, const std::string& strRule) {
  LiveSet hits;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.path().filename() == "hit.conf" && !entry.is_directory()) {
      hits[entry.path().string()] = strRule;
    }
  }
  return hits;
}

// The plug-in, with the questions it is asked counted path by path: what the watch asked about,
// whether or not it wrote a record. Any thread.
class CAskedWorker final : public IVulFixInterface {
 public:
  explicit CAskedWorker(IVulFixInterface& worker) : m_worker(worker) {}
  int scanIISFtp(bool& bEnabled) override { return m_worker.scanIISFtp(bEnabled); }
  int scanIISWebDAV(bool& bEnabled) override { return m_worker.scanIISWebDAV(bEnabled); }
  int setIISFtp(bool bEnabled) override { return m_worker.setIISFtp(bEnabled); }
  int setIISWebDAV(bool bEnabled) override { return m_worker.setIISWebDAV(bEnabled); }
  int LoadScanRule(const std::string& strDocument) override {
    return m_worker.LoadScanRule(strDocument);
  }
  int IsRuleMatch(const std::string& strPath, std::string& strRule) override {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      ++m_asked[strPath];
      if (m_bHold && static_cast<pid_t>(syscall(SYS_gettid)) != m_nFree) {
        ++m_nHeld;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_bHold; });
        --m_nHeld;
      }
    }
    return m_worker.IsRuleMatch(strPath, strRule);
  }
  void FreeScanRule() override { m_worker.FreeScanRule(); }

  // From now on a question from any thread but `nThread` (the watch's: a reload's walk asks from
  // its own) waits until Release().
  void HoldOthers(pid_t nThread) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nFree = nThread;
    m_bHold = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bHold = false;
    }
    m_changed.notify_all();
  }
  // Waits until a question is held; false after kPatience.
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [this] { return m_nHeld > 0; });
  }

  // How often `strPath` was asked about.
  int Asked(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_asked.find(strPath);
    return it != m_asked.end() ? it->second : 0;
  }

 private:
  IVulFixInterface& m_worker;
  std::mutex m_mutex;
  std::condition_variable m_changed;  // a question held, or the hold over
  std::map<std::string, int> m_asked;
  bool m_bHold = false;
  pid_t m_nFree = 0;  // the thread whose questions are not held
  int m_nHeld = 0;
};

// One watch of `m_tree` with {"hit.conf":"R"}, JSON records, on the test's source and clock, run
// on a thread of its own (so the ThreadSanitizer run takes it, as a concurrency test); the records
// are read from a pipe.
class ScriptedWatchConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/vulfix-scripted.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_dir = szDir;
    m_tree = m_dir / "tree";
    fs::create_directories(m_tree / "old");
    std::ofstream(m_tree / "old/hit.conf") << "x";
    m_strRules = (m_dir / "rules.json").string();
    std::ofstream(m_strRules) << R"({"hit.conf":"R"})";
    m_strRoot = m_tree.string();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    m_nRead = fds[0];
    m_nWrite = fds[1];
    fcntl(m_nRead, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    m_worker.Release();  // a test that failed while it held questions back
    Stop();
    close(m_nRead);
    std::error_code error;
    fs::remove_all(m_dir, error);
  }

  // Ends the watch, and makes ready for another on the same clock: a pipe, records and options of
  // its own.
  void StopForAnother() {
    Stop();
    close(m_nRead);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    m_nRead = fds[0];
    m_nWrite = fds[1];
    fcntl(m_nRead, F_SETFL, O_NONBLOCK);
    m_strOut.clear();
    m_nWatcherThread = 0;
    m_options = vulfix_scan::Options();
  }

  // Starts the watch and waits for the first walk's "sync".
  void Start() {
    std::vector<std::string> vecArgs = {"vulfix-scan", "--watch", "--json", "-j1"};
    vecArgs.insert(vecArgs.end(), m_vecMoreArgs.begin(), m_vecMoreArgs.end());
    vecArgs.insert(vecArgs.end(), {m_strRules, m_strRoot});
    std::vector<const char*> argv;
    for (const std::string& strArg : vecArgs) {
      argv.push_back(strArg.c_str());
    }
    const vulfix_scan::Status parsed =
        vulfix_scan::ParseOptions(static_cast<int>(argv.size()), argv.data(), m_options);
    ASSERT_TRUE(parsed.Ok()) << parsed.Why();
    const std::string strDocument = m_strFirstDocument;
    ASSERT_EQ(m_worker.LoadScanRule(strDocument), 1);
    m_watch = std::thread([this, strDocument] {
      Watch(m_worker, strDocument);
      close(m_nWrite);  // once the output that writes it is gone
    });
    m_bStarted = true;
    ASSERT_TRUE(Await("\"event\":\"sync\"")) << m_strOut;
  }

  // The watch, on its own thread, until it ends.
  void Watch(IVulFixInterface& worker, const std::string& strDocument) {
    m_nWatcherThread = static_cast<pid_t>(syscall(SYS_gettid));
    m_env.Changes().Tell();
    vulfix_scan::COutput output(m_nWrite, true);
    vulfix_scan::CPrinter printer(m_options, output, nullptr);
    vulfix_scan::CScanner scanner(
        m_options, worker, printer, nullptr,
        [](const std::string& strMessage) { vulfix_scan::Complain(strMessage); });
    vulfix_scan::FirstLoad first;
    first.nRules = 1;
    first.strDigest = vulfix_scan::Sha256Hex(strDocument);
    const vulfix_scan::RulesReader read = [this](std::string& strText, std::string& strDigest,
                                                 const std::atomic<bool>&) {
      std::ifstream in(m_strRules);
      strText.assign(std::istreambuf_iterator<char>(in), {});
      strDigest = vulfix_scan::Sha256Hex(strText);
      std::function<void()> afterRead;
      {
        std::lock_guard<std::mutex> lock(m_afterReadMutex);
        afterRead.swap(m_afterRead);
      }
      if (afterRead) {
        afterRead();
        {
          std::lock_guard<std::mutex> lock(m_afterReadMutex);
          m_bAfterReadDone = true;
        }
        m_env.Changes().Tell();
      }
      return vulfix_scan::Status();
    };
    m_nExit = vulfix_scan::RunWatch(m_options, m_strRules, first, read, worker, scanner, printer,
                                    output, m_env);
  }

  // Sends `nSignal` to the watch's thread, the one that reads it.
  void Signal(int nSignal) {
    m_env.Changes().Await([this] { return m_nWatcherThread.load() != 0; });
    syscall(SYS_tgkill, getpid(), m_nWatcherThread.load(), nSignal);
  }

  // Ends the watch as SIGTERM does (sent to its thread, the one that reads it), and waits for it.
  void Stop() {
    if (!m_bStarted) {
      return;
    }
    m_bStarted = false;
    m_env.Changes().Await([this] { return m_nWatcherThread.load() != 0; });
    syscall(SYS_tgkill, getpid(), m_nWatcherThread.load(), SIGTERM);
    m_watch.join();
  }

  // Reads the records, as the pipe has them, until they hold `strWanted`; false once kPatience
  // has passed.
  bool Await(const std::string& strWanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      ReadWaiting();
      if (m_strOut.find(strWanted) != std::string::npos) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{m_nRead, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
    }
  }
  void ReadWaiting() {
    char buffer[4096];
    for (ssize_t nRead; (nRead = read(m_nRead, buffer, sizeof buffer)) > 0;) {
      m_strOut.append(buffer, static_cast<std::size_t>(nRead));
    }
  }

  // Waits until the watch has handled `nEvents` events, and has gone round its loop since: it
  // does while something is due on its clock, which it then waits for.
  void AwaitHandled(unsigned long nEvents) {
    ASSERT_TRUE(m_env.Changes().Await([&] { return m_env.Source()->Handled() >= nEvents; }));
    const unsigned long nReads = m_env.Reads();
    // Each round reads the clock at least twice (what is due, and how long to wait).
    ASSERT_TRUE(m_env.Changes().Await([&] { return m_env.Reads() >= nReads + 3; }));
  }

  int RootWatch() { return m_env.Source()->WatchOf(m_strRoot); }
  int WatchOf(const std::string& strBelow) {
    return m_env.Source()->WatchOf((m_tree / strBelow).string());
  }

  // Reads the records until `done(records)` holds; false once kPatience has passed.
  bool AwaitRecords(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      ReadWaiting();
      if (done(m_strOut)) {
        return true;
      }
      pollfd readable{m_nRead, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) < 0) {
        return false;
      }
    }
  }
  // The same, until the live set the records make satisfies `done`.
  bool AwaitLive(const std::function<bool(const LiveSet&)>& done) {
    return AwaitRecords([&done](const std::string& strOut) { return done(LiveOf(strOut)); });
  }
  // The same, until `nSyncs` sync records have come.
  bool AwaitSyncs(std::size_t nSyncs) {
    return AwaitRecords([nSyncs](const std::string& strOut) {
      std::size_t nSeen = 0;
      for (std::size_t n = strOut.find("\"event\":\"sync\""); n != std::string::npos;
           n = strOut.find("\"event\":\"sync\"", n + 1)) {
        ++nSeen;
      }
      return nSeen >= nSyncs;
    });
  }

  // With --state-directory=`state`: waits until the answer to a reload there says the document
  // of `strDigest` was loaded, its walk over, as the state directory's file tells it (replaced
  // whole, by a rename); false once kPatience has passed.
  static bool AwaitLoaded(const fs::path& state, const std::string& strDigest) {
    const int nFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(inotify_add_watch(nFd, state.c_str(), IN_MOVED_TO), 0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool bLoaded = false;
    while (!bLoaded) {
      std::ifstream in(state / ("reload." + std::to_string(getpid())));  // the watch's PID
      const std::string strAnswer((std::istreambuf_iterator<char>(in)), {});
      bLoaded = strAnswer.find("RESULT=loaded\n") != std::string::npos &&
                strAnswer.find("SHA256=" + strDigest + "\n") != std::string::npos;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd renamed{nFd, POLLIN, 0};
      if (bLoaded || left.count() <= 0 || poll(&renamed, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char buffer[4096];
      while (read(nFd, buffer, sizeof buffer) > 0) {
      }
    }
    close(nFd);
    return bLoaded;
  }

  fs::path m_dir;
  fs::path m_tree;
  std::string m_strRules;
  std::vector<std::string> m_vecMoreArgs;  // options given besides the usual ones
  std::string m_strRoot;                   // the root given: m_tree unless set
  // What the read before the watch found in the document, loaded and named in FirstLoad; the
  // document on disk unless set.
  std::string m_strFirstDocument = R"({"hit.conf":"R"})";
  // Called once by the next read of the document, on the loader's thread, after the read.
  std::mutex m_afterReadMutex;
  std::function<void()> m_afterRead;
  bool m_bAfterReadDone = false;
  vulfix_scan::Options m_options;
  CAskedWorker m_worker{vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH)};
  CScriptedEnv m_env;
  int m_nRead = -1;
  int m_nWrite = -1;
  std::thread m_watch;
  std::atomic<pid_t> m_nWatcherThread{0};
  std::atomic<int> m_nExit{-1};
  bool m_bStarted = false;
  std::string m_strOut;
};

// A file made is answered once it has been quiet for the settle time on the watch's clock, and
// not before, however long that takes in real time.
TEST_F(ScriptedWatchConcurrencyTest, AFileMadeIsAnsweredOnceQuietOnTheWatchsClock) {
  Start();
  std::ofstream(m_tree / "hit.conf") << "x";
  m_env.Source()->Push({FileEvent::Kind::kMade, RootWatch(), "hit.conf", false, {}});
  AwaitHandled(1);
  ReadWaiting();
  const std::string strRecord = "\"path\":\"" + (m_tree / "hit.conf").string() + "\"";
  EXPECT_EQ(m_strOut.find(strRecord), std::string::npos) << "answered before it was quiet";
  m_env.Advance(19ms);
  AwaitHandled(1);
  ReadWaiting();
  EXPECT_EQ(m_strOut.find(strRecord), std::string::npos) << "answered before it was quiet";
  m_env.Advance(2ms);
  EXPECT_TRUE(Await(strRecord)) << m_strOut;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// Events lost (the kernel's queue overflowed) are made good by a walk of everything: what came
// meanwhile is reported, what went is withdrawn, the new directories are watched, and a "sync"
// counts what is live.
TEST_F(ScriptedWatchConcurrencyTest, LostEventsAreMadeGoodByAWalkOfEverything) {
  Start();
  fs::create_directories(m_tree / "new");
  std::ofstream(m_tree / "new/hit.conf") << "x";
  fs::remove(m_tree / "old/hit.conf");
  m_env.Source()->Push({FileEvent::Kind::kOverflow, -1, "", false, {}});
  // The first walk wrote a match (1) and a sync (2); this one a match, a clear, a sync.
  ASSERT_TRUE(Await("\"event\":\"sync\",\"seq\":5,")) << m_strOut;
  const std::string strAfter = m_strOut.substr(m_strOut.find("\"seq\":3,") - 20);
  EXPECT_NE(strAfter.find("\"event\":\"clear\",\"seq\":4,"), std::string::npos) << strAfter;
  EXPECT_NE(strAfter.find("\"path\":\"" + (m_tree / "old/hit.conf").string() +
                          "\",\"reason\":\"deleted\"}"),
            std::string::npos)
      << strAfter;
  EXPECT_NE(strAfter.find("\"path\":\"" + (m_tree / "new/hit.conf").string() + "\",\"rule\""),
            std::string::npos)
      << strAfter;
  EXPECT_NE(strAfter.find("\"live\":1,"), std::string::npos) << strAfter;
  EXPECT_GE(m_env.Source()->WatchOf((m_tree / "new").string()), 0);
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// --sync-interval: a sync every interval on the watch's clock, and none before, however long that
// takes in real time; each counts what is live.
TEST_F(ScriptedWatchConcurrencyTest, ASyncComesEveryIntervalOnTheWatchsClock) {
  m_vecMoreArgs = {"--sync-interval=60"};
  Start();  // the first walk's match (1) and sync (2)
  const auto wake = [this](unsigned long nHandled) {
    // An event of no consequence, so that the loop goes round and reads its clock.
    m_env.Source()->Push({FileEvent::Kind::kRemoved, RootWatch(), "none.txt", false, {}});
    AwaitHandled(nHandled);
  };
  m_env.Advance(59s);
  wake(1);
  ReadWaiting();
  EXPECT_EQ(m_strOut.find("\"seq\":3,"), std::string::npos) << "a sync before its time";
  m_env.Advance(1s);
  wake(2);
  ASSERT_TRUE(Await("\"event\":\"sync\",\"seq\":3,")) << m_strOut;
  m_env.Advance(60s);
  wake(3);
  ASSERT_TRUE(Await("\"event\":\"sync\",\"seq\":4,")) << m_strOut;
  EXPECT_NE(m_strOut.find("\"live\":1,", m_strOut.find("\"seq\":4,")), std::string::npos)
      << m_strOut;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// SIGUSR2 sends the whole live set again between a snapshot record and a sync: a consumer that
// joins there, with nothing of what came before, rebuilds the live set and its sync's count.
TEST_F(ScriptedWatchConcurrencyTest, ASnapshotOnDemandIsAPlaceToJoinAt) {
  std::ofstream(m_tree / "second.conf") << "x";  // no match: another name
  fs::create_directories(m_tree / "more");
  std::ofstream(m_tree / "more/hit.conf") << "x";
  Start();  // matches (1, 2) and a sync (3)
  Signal(SIGUSR2);
  ASSERT_TRUE(Await("\"event\":\"sync\",\"seq\":7,")) << m_strOut;
  const std::string strJoined = m_strOut.substr(m_strOut.find("{\"event\":\"snapshot\""));
  EXPECT_EQ(strJoined.rfind("{\"event\":\"snapshot\",\"seq\":4,", 0), 0u) << strJoined;
  EXPECT_NE(strJoined.find("\"cause\":\"signal\",\"live\":2,"), std::string::npos) << strJoined;
  for (const char* pszPath : {"old/hit.conf", "more/hit.conf"}) {
    EXPECT_NE(strJoined.find("\"path\":\"" + (m_tree / pszPath).string() + "\",\"rule\":\"R\""),
              std::string::npos)
        << strJoined;
  }
  EXPECT_NE(strJoined.find("\"live\":2,"), strJoined.rfind("\"live\":2,")) << "and in the sync";
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A file found by the walk of a directory made since, and not answered yet, is answered by its own
// event when that names the writer (as a source that sees trees tells it): its one match names
// who wrote it, as tar, dpkg and git write a tree.
TEST_F(ScriptedWatchConcurrencyTest, AFileInANewDirectoryNamesItsWriter) {
  Start();
  fs::create_directories(m_tree / "new");
  std::ofstream(m_tree / "new/hit.conf") << "x";
  m_env.Source()->Push({FileEvent::Kind::kMade, RootWatch(), "new", true, {}});
  AwaitHandled(1);
  const int nNew = m_env.Source()->WatchOf((m_tree / "new").string());
  ASSERT_GE(nNew, 0);
  vulfix_scan::Writer writer;
  writer.nPid = 4242;
  writer.bKnown = true;
  writer.nUid = 0;  // root and its group, named so in every user database
  writer.nGid = 0;
  writer.strExe = "/usr/bin/tar";
  m_env.Source()->Push({FileEvent::Kind::kWritten, nNew, "hit.conf", false, writer});
  const std::string strRecord = "\"path\":\"" + (m_tree / "new/hit.conf").string() +
                                "\",\"rule\":\"R\",\"reason\":\"created\",";
  ASSERT_TRUE(Await(strRecord)) << m_strOut;
  const std::size_t nAt = m_strOut.find(strRecord);
  const std::string strLine = m_strOut.substr(nAt, m_strOut.find('\n', nAt) - nAt);
  EXPECT_NE(strLine.find(",\"process\":{\"pid\":4242,\"uid\":0,\"user\":\"root\",\"gid\":0,"
                         "\"group\":\"root\",\"exe\":\"/usr/bin/tar\"}"),
            std::string::npos)
      << strLine;
  m_env.Advance(2s);  // its settle time over: nothing more comes of the walk's finding
  m_env.Source()->Push({FileEvent::Kind::kRemoved, RootWatch(), "none.txt", false, {}});
  AwaitHandled(3);
  ReadWaiting();
  const std::string strPath = "\"path\":\"" + (m_tree / "new/hit.conf").string() + "\"";
  std::size_t nRecords = 0;
  for (std::size_t n = m_strOut.find(strPath); n != std::string::npos;
       n = m_strOut.find(strPath, n + 1)) {
    ++nRecords;
  }
  EXPECT_EQ(nRecords, 1u) << m_strOut;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A walk's grace, in which the close that ends a write the walk found under way is not answered
// again, never passes over another entry at the path: a file the walk reported, then removed (its
// clear written) and replaced within the grace, is reported again. Seeded: after each kind of walk
// that opens a grace (the first, a reload's beside the loop, the walk of everything after lost
// events, the walk of a directory made), each of the files it reported is removed and replaced at
// a random gap of 0 to 1.5 s on the watch's clock: by a file renamed in from outside the roots,
// one renamed from another directory of the tree (whose match there is withdrawn), or one made
// and written there. Once quiet, the live set is what a scan finds.
TEST_F(ScriptedWatchConcurrencyTest, AFileReplacedInAWalksGraceIsAnsweredAtAnyGap) {
  enum class Walk { kFirst, kReload, kOverflow, kAppeared };
  const char* const pszWalks[] = {"the first walk", "a reload's walk", "the walk after lost events",
                                  "the walk of a directory made"};
  const std::vector<std::string> vecWalked = {"w/hit.conf", "w/sub/hit.conf",
                                              "w/sub/deep/hit.conf"};
  const int nSeeds = vulfix_testkit::SeededRuns(40);
  for (int nSeed = 1; nSeed <= nSeeds; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    const Walk eWalk = static_cast<Walk>(nSeed % 4);
    std::string strSteps = std::string("after ") + pszWalks[nSeed % 4] + "\n";
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    if (nSeed > 1) {
      StopForAnother();
    }
    std::error_code error;
    fs::remove_all(m_tree, error);
    fs::remove_all(m_dir / "outside", error);
    fs::create_directories(m_dir / "outside");
    for (std::size_t i = 0; i < vecWalked.size(); ++i) {
      // In another directory of the tree: matched there, and withdrawn once renamed away.
      fs::create_directories(m_tree / "donors" / std::to_string(i));
      std::ofstream(m_tree / "donors" / std::to_string(i) / "hit.conf") << "d";
    }
    std::ofstream(m_strRules) << R"({"hit.conf":"R"})";
    const auto makeWalked = [&] {
      for (const std::string& strFile : vecWalked) {
        fs::create_directories((m_tree / strFile).parent_path());
        std::ofstream(m_tree / strFile) << "x";
      }
    };
    if (eWalk == Walk::kFirst) {
      makeWalked();
    }
    Start();
    std::string strRule = "R";
    unsigned long nHandled = 0;
    // Handled, with what it answers at once: what it leaves waiting is due on the watch's clock,
    // which the loop looks at again once it moves.
    const auto push = [&](FileEvent event) {
      m_env.Source()->Push(std::move(event));
      ++nHandled;
      ASSERT_TRUE(m_env.Changes().Await([&] { return m_env.Source()->Handled() >= nHandled; }));
    };
    if (eWalk != Walk::kFirst) {
      m_env.Advance(2s);  // the first walk's grace is over
      if (eWalk == Walk::kReload) {
        makeWalked();
        push({FileEvent::Kind::kMade, RootWatch(), "w", true, {}});
        m_env.Advance(20ms);
        ASSERT_TRUE(AwaitLive([&](const LiveSet& live) { return live == HitsIn(m_tree, "R"); }))
            << m_strOut;
        m_env.Advance(2s);  // and that of the walk of "w"
        std::ofstream(m_strRules) << R"({"hit.conf":"R2"})";
        strRule = "R2";
        Signal(SIGHUP);  // its walk reports every match again, with the rule changed
        ASSERT_TRUE(AwaitSyncs(2)) << m_strOut;  // the walk's end, its graces begun
      } else if (eWalk == Walk::kOverflow) {
        makeWalked();
        push({FileEvent::Kind::kOverflow, -1, "", false, {}});
        ASSERT_TRUE(AwaitSyncs(2)) << m_strOut;
      } else {
        makeWalked();
        push({FileEvent::Kind::kMade, RootWatch(), "w", true, {}});
        m_env.Advance(20ms);  // its files are answered once settled
      }
    }
    ASSERT_TRUE(AwaitLive([&](const LiveSet& live) { return live == HitsIn(m_tree, strRule); }))
        << m_strOut;
    // Each walked file at a gap of its own after the walk, the earliest first.
    std::vector<int> vecGaps;
    for (std::size_t i = 0; i < vecWalked.size(); ++i) {
      vecGaps.push_back(std::uniform_int_distribution<int>(0, 1500)(random));
    }
    std::sort(vecGaps.begin(), vecGaps.end());
    std::chrono::milliseconds sinceWalk(eWalk == Walk::kAppeared ? 20 : 0);
    for (std::size_t i = 0; i < vecWalked.size(); ++i) {
      const fs::path path = m_tree / vecWalked[i];
      const std::string strDirectory = fs::path(vecWalked[i]).parent_path().string();
      if (vecGaps[i] > sinceWalk.count()) {
        m_env.Advance(std::chrono::milliseconds(vecGaps[i]) - sinceWalk);
        sinceWalk = std::chrono::milliseconds(vecGaps[i]);
      }
      fs::remove(path);
      push({FileEvent::Kind::kRemoved, WatchOf(strDirectory), "hit.conf", false, {}});
      m_env.Advance(20ms);  // settled: withdrawn
      sinceWalk += 20ms;
      ASSERT_TRUE(AwaitLive([&](const LiveSet& live) { return live.count(path.string()) == 0; }))
          << m_strOut;
      const int nHow = std::uniform_int_distribution<int>(0, 2)(random);
      strSteps += "at " + std::to_string(sinceWalk.count()) + " ms " + path.string() +
                  (nHow == 0   ? " renamed in from outside\n"
                   : nHow == 1 ? " renamed in from the tree\n"
                               : " made\n");
      if (nHow == 0) {
        std::ofstream(m_dir / "outside/hit.conf") << "y";
        fs::rename(m_dir / "outside/hit.conf", path);
        push({FileEvent::Kind::kMovedTo, WatchOf(strDirectory), "hit.conf", false, {}});
      } else if (nHow == 1) {
        const std::string strDonor = "donors/" + std::to_string(i);
        fs::rename(m_tree / strDonor / "hit.conf", path);
        push({FileEvent::Kind::kMovedFrom, WatchOf(strDonor), "hit.conf", false, {}});
        push({FileEvent::Kind::kMovedTo, WatchOf(strDirectory), "hit.conf", false, {}});
      } else {
        std::ofstream(path) << "y";
        push({FileEvent::Kind::kMade, WatchOf(strDirectory), "hit.conf", false, {}});
        push({FileEvent::Kind::kWritten, WatchOf(strDirectory), "hit.conf", false, {}});
      }
    }
    m_env.Advance(2s);
    push({FileEvent::Kind::kRemoved, RootWatch(), "none.txt", false, {}});  // a round, all due
    const LiveSet scanned = HitsIn(m_tree, strRule);
    EXPECT_TRUE(AwaitLive([&](const LiveSet& live) { return live == scanned; }))
        << strSteps << m_strOut;
  }
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A file found by the walk of a directory moved in may still be open for the write that made it:
// the close that ends that write, within the walk's grace on the watch's clock, is not asked
// about at once (its file is looked at again once quiet, to tell what became of it); once the
// grace is over, a close is a write of its own, asked about at once, and a match that stays as
// it was writes no record.
TEST_F(ScriptedWatchConcurrencyTest, TheCloseOfAWriteAWalkFoundIsAskedAboutOnlyAfterTheGrace) {
  Start();
  fs::create_directories(m_tree / "slow");
  std::ofstream(m_tree / "slow/hit.conf") << "x";
  const std::string strPath = (m_tree / "slow/hit.conf").string();
  m_env.Source()->Push({FileEvent::Kind::kMovedTo, RootWatch(), "slow", true, {}});
  AwaitHandled(1);
  m_env.Advance(21ms);  // what the walk found, once settled
  ASSERT_TRUE(Await("\"path\":\"" + strPath + "\",\"rule\":\"R\"")) << m_strOut;
  EXPECT_EQ(m_worker.Asked(strPath), 1);
  const int nSlow = m_env.Source()->WatchOf((m_tree / "slow").string());
  ASSERT_GE(nSlow, 0);
  // Each close with an event of no consequence, which leaves something due on the watch's clock:
  // the loop goes round, and reads its clock, until it is answered.
  const auto close = [this, nSlow](unsigned long nHandled) {
    m_env.Source()->Push({FileEvent::Kind::kWritten, nSlow, "hit.conf", false, {}});
    m_env.Source()->Push({FileEvent::Kind::kRemoved, RootWatch(), "none.txt", false, {}});
    AwaitHandled(nHandled);
  };
  close(3);
  EXPECT_EQ(m_worker.Asked(strPath), 1) << "the close of the write the walk found, asked again";
  m_env.Advance(1s);
  close(5);
  // Once quiet after the first close, and at once after the second.
  EXPECT_EQ(m_worker.Asked(strPath), 3) << "a close after the grace, not asked about";
  ReadWaiting();
  EXPECT_EQ(m_strOut.find("\"path\":\"" + strPath + "\""),
            m_strOut.rfind("\"path\":\"" + strPath + "\""))
      << "a record for a match that stayed as it was:\n"
      << m_strOut;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A load the plug-in took, whose end the loop had not looked at yet as a root came to lead
// elsewhere: the watch that starts again cannot know which rules the plug-in holds, and loads the
// document whatever its digest. Here the document is written back to the rules in force before the
// restart reads it: loaded all the same, the records carry its rule, not the one the plug-in took
// last.
TEST_F(ScriptedWatchConcurrencyTest, ALoadUnderWayAsTheWatchStartsAgainIsLoadedAgain) {
  // Without a state directory, and with one, where the watch started again continues the run
  // before it (only what differs follows its start) and answers the command that asked for the
  // reload (vulfix-scan --reload).
  for (const bool bState : {false, true}) {
    SCOPED_TRACE(bState);
    const std::string strCase = bState ? "-state" : "";
    const fs::path other = m_dir / ("other" + strCase);
    fs::create_directories(other / "old");
    std::ofstream(other / "old/hit.conf") << "x";
    const fs::path root = m_dir / ("root" + strCase);
    fs::create_directory_symlink(m_tree, root);
    m_strRoot = root.string();
    const fs::path state = m_dir / "state";
    if (bState) {
      StopForAnother();
      EXPECT_EQ(m_nExit, 0);
      fs::create_directories(state);
      m_vecMoreArgs = {"--state-directory=" + state.string()};
      std::lock_guard<std::mutex> lock(m_afterReadMutex);
      m_bAfterReadDone = false;
    }
    Start();
    const long long nAskedUsec = vulfix_scan::MonotonicMicroseconds();
    // The load's read holds the loop in its clock, woken by an event of no consequence, and then
    // goes on to its end while the loop looks at nothing.
    {
      std::lock_guard<std::mutex> lock(m_afterReadMutex);
      m_afterRead = [this] {
        m_env.HoldClock();
        m_env.Source()->Push({FileEvent::Kind::kRemoved, RootWatch(), "none.txt", false, {}});
        ASSERT_TRUE(m_env.AwaitClockHeld());
      };
    }
    std::ofstream(m_strRules) << R"({"hit.conf":"R2"})";
    Signal(SIGHUP);
    ASSERT_TRUE(m_env.Changes().Await([this] {
      std::lock_guard<std::mutex> lock(m_afterReadMutex);
      return m_bAfterReadDone;
    }));
    // Meanwhile the root leads elsewhere, and the document is the one in force again: once let
    // go, the loop sees the root before the load's end, and starts again.
    fs::create_directory_symlink(other, m_dir / "root.new");
    fs::rename(m_dir / "root.new", root);
    std::ofstream(m_strRules) << R"({"hit.conf":"R"})";
    m_env.ReleaseClock();
    ASSERT_TRUE(AwaitRecords([](const std::string& strOut) {
      const std::size_t nAgain = strOut.rfind("{\"event\":\"start\"");
      return nAgain != 0 && nAgain != std::string::npos &&
             strOut.find("\"event\":\"sync\"", nAgain) != std::string::npos;
    })) << m_strOut;
    const std::string strAgain = m_strOut.substr(m_strOut.rfind("{\"event\":\"start\""));
    const std::string strPath = m_strRoot + "/old/hit.conf";
    if (!bState) {
      EXPECT_NE(strAgain.find("\"path\":\"" + strPath + "\",\"rule\":\"R\""), std::string::npos)
          << strAgain;
    } else {
      // Its path matched with the same rule before: its file, another now, is told by a change,
      // and the sync proves the whole set, rule and all.
      EXPECT_NE(strAgain.find("\"continues\":"), std::string::npos) << strAgain;
      EXPECT_NE(strAgain.find("{\"event\":\"change\""), std::string::npos) << strAgain;
      EXPECT_NE(strAgain.find("\"path\":\"" + strPath + "\",\"reason\":\"while stopped\""),
                std::string::npos)
          << strAgain;
    }
    EXPECT_NE(strAgain.find("\"live\":1,\"sha256\":\"" + vulfix_scan::Sha256Hex(strPath + "\tR\n") +
                            "\""),
              std::string::npos)
        << strAgain;
    EXPECT_EQ(strAgain.find("R2"), std::string::npos) << strAgain;
    if (bState) {
      // The answer, from the watch started again: the document loaded there, read after the
      // command asked.
      ASSERT_TRUE(AwaitLoaded(state, vulfix_scan::Sha256Hex(R"({"hit.conf":"R"})")));
      vulfix_scan::ReloadAnswer answer;
      ASSERT_TRUE(vulfix_scan::ReadReloadAnswer(state.string(), getpid(), geteuid(), answer).Ok());
      EXPECT_GE(answer.nLoadUsec, nAskedUsec);
    }
  }
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A watch that starts again in the process reads the document once more, and answers for that
// read even where the document is the one in force, so that a command that asked the last watch
// (its load taken, its walk cut short by the restart) is answered: here a root that comes to lead
// elsewhere with no load at all, the document unchanged.
TEST_F(ScriptedWatchConcurrencyTest, AWatchStartedAgainAnswersForTheDocumentItReadsAgain) {
  const fs::path other = m_dir / "other";
  fs::create_directories(other / "old");
  std::ofstream(other / "old/hit.conf") << "x";
  fs::create_directory_symlink(m_tree, m_dir / "root");
  m_strRoot = (m_dir / "root").string();
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  m_vecMoreArgs = {"--state-directory=" + state.string()};
  Start();
  const long long nBeforeUsec = vulfix_scan::MonotonicMicroseconds();
  EXPECT_FALSE(fs::exists(state / ("reload." + std::to_string(getpid())))) << "no reload yet";
  fs::create_directory_symlink(other, m_dir / "root.new");
  fs::rename(m_dir / "root.new", m_dir / "root");
  ASSERT_TRUE(AwaitLoaded(state, vulfix_scan::Sha256Hex(R"({"hit.conf":"R"})")));
  vulfix_scan::ReloadAnswer answer;
  ASSERT_TRUE(vulfix_scan::ReadReloadAnswer(state.string(), getpid(), geteuid(), answer).Ok());
  EXPECT_GE(answer.nLoadUsec, nBeforeUsec);
  EXPECT_NE(answer.strMessage.find("loaded 1 rule at "), std::string::npos) << answer.strMessage;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A write to the document between the read the watch starts with and the watch set on it: here
// the read found another document than the one on disk by then, which nothing will say changed.
// Once its watch is set the watch reads it again, and its first walk answers with the rules on
// disk: the start record names them, and no match carries the read's.
TEST_F(ScriptedWatchConcurrencyTest, ADocumentWrittenBeforeItsWatchWasSetIsLoadedBeforeTheWalk) {
  m_strFirstDocument = R"({"hit.conf":"BEFORE"})";
  Start();
  const std::string strStart = m_strOut.substr(0, m_strOut.find('\n'));
  EXPECT_NE(strStart.find("\"sha256\":\"" + vulfix_scan::Sha256Hex(R"({"hit.conf":"R"})") + "\""),
            std::string::npos)
      << strStart;
  EXPECT_NE(m_strOut.find("\"path\":\"" + (m_tree / "old/hit.conf").string() + "\",\"rule\":\"R\""),
            std::string::npos)
      << m_strOut;
  EXPECT_EQ(m_strOut.find("BEFORE"), std::string::npos) << m_strOut;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// A root removed or moved away: what was found in it is withdrawn, and with no root left the
// watch ends, as an error, its last record saying why.
TEST_F(ScriptedWatchConcurrencyTest, ARootGoneIsWithdrawnAndTheLastOneEndsTheWatch) {
  Start();
  m_env.Source()->Push({FileEvent::Kind::kGone, RootWatch(), "", true, {}});
  ASSERT_TRUE(Await("\"event\":\"stop\"")) << m_strOut;
  m_watch.join();
  m_bStarted = false;
  EXPECT_NE(m_strOut.find("\"event\":\"clear\",\"seq\":3,"), std::string::npos) << m_strOut;
  EXPECT_EQ(LiveOf(m_strOut), LiveSet()) << m_strOut;
  EXPECT_NE(m_strOut.find("\"reason\":\"roots\",\"live\":0"), std::string::npos) << m_strOut;
  EXPECT_EQ(m_nExit, 2);
}

// A directory renamed away is withdrawn with all it held and no longer watched: an event its old
// watch still tells changes nothing.
TEST_F(ScriptedWatchConcurrencyTest, ADirectoryRenamedAwayIsWithdrawnWithItsWatches) {
  Start();
  const int nOld = WatchOf("old");
  ASSERT_GE(nOld, 0);
  fs::rename(m_tree / "old", m_dir / "away");
  m_env.Source()->Push({FileEvent::Kind::kMovedFrom, RootWatch(), "old", true, {}});
  const std::string strPath = "\"path\":\"" + (m_tree / "old/hit.conf").string() + "\"";
  ASSERT_TRUE(Await("\"event\":\"clear\",\"seq\":3,")) << m_strOut;
  EXPECT_EQ(WatchOf("old"), -1);
  m_env.Source()->Push({FileEvent::Kind::kWritten, nOld, "hit.conf", false, {}});
  m_env.Source()->Push({FileEvent::Kind::kRemoved, RootWatch(), "none.txt", false, {}});
  AwaitHandled(3);
  ReadWaiting();
  EXPECT_EQ(LiveOf(m_strOut), LiveSet()) << m_strOut;
  EXPECT_EQ(m_strOut.find("\"seq\":4,"), std::string::npos) << "a record of a watch gone";
  Stop();
  EXPECT_EQ(m_nExit, 1);
}

// A load asked for while the last one's walk runs beside the loop (its questions held back here)
// is made once that walk is over, with its own walk: the rules of the last document are in force,
// and what they match is reported with them.
TEST_F(ScriptedWatchConcurrencyTest, AReloadAskedWhileAWalkRunsIsMadeOnceItIsOver) {
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  m_vecMoreArgs = {"--state-directory=" + state.string()};
  Start();
  m_worker.HoldOthers(m_nWatcherThread.load());
  std::ofstream(m_strRules) << R"({"hit.conf":"R2"})";
  Signal(SIGHUP);
  ASSERT_TRUE(m_worker.AwaitHeld()) << "the reload's walk asked nothing";
  const std::string strLast = R"({"hit.conf":"R3"})";
  std::ofstream(m_strRules) << strLast;
  const unsigned long nReads = m_env.Reads();
  Signal(SIGHUP);
  // Read by the loop, which reads its clock to take it and again before it waits.
  ASSERT_TRUE(m_env.Changes().Await([&] { return m_env.Reads() >= nReads + 3; }));
  m_worker.Release();
  ASSERT_TRUE(AwaitLoaded(state, vulfix_scan::Sha256Hex(strLast)));
  ASSERT_TRUE(AwaitLive([this](const LiveSet& live) { return live == HitsIn(m_tree, "R3"); }))
      << m_strOut;
  const std::string strPath = "\"path\":\"" + (m_tree / "old/hit.conf").string() + "\"";
  EXPECT_LT(m_strOut.find(strPath + ",\"rule\":\"R2\""),
            m_strOut.find(strPath + ",\"rule\":\"R3\""))
      << m_strOut;
  Stop();
  EXPECT_EQ(m_nExit, 0);
}

// Events lost while a reload's walk runs beside the loop: the walk of everything the loop makes
// does that walk's work too, with the same rules, and the reload's walk, cancelled, adds nothing
// after it, not even the match it was asking about when the file went: one record of the new
// rule, one sync of that walk's, and the reload said done.
TEST_F(ScriptedWatchConcurrencyTest, AWalkOfEverythingOnTheLoopDoesAReloadsWalkUnderWay) {
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  m_vecMoreArgs = {"--state-directory=" + state.string()};
  Start();  // the first walk's match and sync
  m_worker.HoldOthers(m_nWatcherThread.load());
  const std::string strNew = R"({"hit.conf":"R2"})";
  std::ofstream(m_strRules) << strNew;
  Signal(SIGHUP);
  ASSERT_TRUE(m_worker.AwaitHeld()) << "the reload's walk asked nothing";
  m_env.Source()->Push({FileEvent::Kind::kOverflow, -1, "", false, {}});
  ASSERT_TRUE(AwaitSyncs(2)) << m_strOut;  // the loop's walk, which is not held back
  fs::remove(m_tree / "old/hit.conf");
  m_env.Source()->Push({FileEvent::Kind::kRemoved, WatchOf("old"), "hit.conf", false, {}});
  AwaitHandled(2);
  m_env.Advance(21ms);
  ASSERT_TRUE(Await("\"event\":\"clear\"")) << m_strOut;
  m_worker.Release();
  ASSERT_TRUE(AwaitLoaded(state, vulfix_scan::Sha256Hex(strNew)));
  Stop();
  ReadWaiting();
  const std::string strPath = "\"path\":\"" + (m_tree / "old/hit.conf").string() + "\"";
  const auto occurrences = [this](const std::string& strText) {
    std::size_t nSeen = 0;
    for (std::size_t n = m_strOut.find(strText); n != std::string::npos;
         n = m_strOut.find(strText, n + 1)) {
      ++nSeen;
    }
    return nSeen;
  };
  EXPECT_EQ(occurrences(strPath + ",\"rule\":\"R2\""), 1u) << m_strOut;
  EXPECT_EQ(occurrences("\"event\":\"sync\""), 2u) << "the first walk's and the loop's only";
  EXPECT_EQ(LiveOf(m_strOut), LiveSet()) << m_strOut;
  EXPECT_EQ(m_nExit, 1);
}

// A watch that cannot start hands its output back to the program, which flushes it once more at
// the end. A record that then waits for room in the output's queue (its reader has stopped)
// gives up at once and is counted: it no longer asks the watch that is gone whether to stop.
TEST_F(ScriptedWatchConcurrencyTest, AnOutputFlushedAfterTheWatchEndedAsksNoWatch) {
  class CNoSourceEnv final : public vulfix_scan::IWatchEnv {
   public:
    Clock::time_point Now() override { return Clock::now(); }
    vulfix_scan::SourceChoice OpenSource(const vulfix_scan::SourceRequest&) override {
      vulfix_scan::SourceChoice choice;
      choice.status = vulfix_scan::Status::Failure("no source here");
      return choice;
    }
  } env;
  std::vector<const char*> argv = {"vulfix-scan", "--watch",          "--json",
                                   "-j1",         m_strRules.c_str(), m_tree.c_str()};
  ASSERT_TRUE(
      vulfix_scan::ParseOptions(static_cast<int>(argv.size()), argv.data(), m_options).Ok());
  // A pipe of one page, full: its reader has stopped reading.
  ASSERT_GT(fcntl(m_nWrite, F_SETPIPE_SZ, 4096), 0);
  const int nFlags = fcntl(m_nWrite, F_GETFL);
  ASSERT_EQ(fcntl(m_nWrite, F_SETFL, nFlags | O_NONBLOCK), 0);
  while (write(m_nWrite, "x", 1) == 1) {
  }
  ASSERT_EQ(fcntl(m_nWrite, F_SETFL, nFlags), 0);
  const std::string strRecord(3000, 'r');
  {
    vulfix_scan::COutput output(m_nWrite, false);
    output.WriteFromThread(4096, [] { return false; });
    output.Buffer() += strRecord;
    ASSERT_TRUE(output.EndRecord());
    ASSERT_TRUE(output.Flush());  // queued: the queue has room for it
    IVulFixInterface& worker = vulfix_testkit::ProcessWorker(VULFIX_PLUGIN_PATH);
    vulfix_scan::CPrinter printer(m_options, output, nullptr);
    vulfix_scan::CScanner scanner(
        m_options, worker, printer, nullptr,
        [](const std::string& strMessage) { vulfix_scan::Complain(strMessage); });
    vulfix_scan::FirstLoad first;
    first.nRules = 1;
    const vulfix_scan::RulesReader read = [](std::string&, std::string&, const std::atomic<bool>&) {
      return vulfix_scan::Status();
    };
    std::thread watch([&] {
      m_nExit = vulfix_scan::RunWatch(m_options, m_strRules, first, read, worker, scanner, printer,
                                      output, env);
    });
    watch.join();
    EXPECT_EQ(m_nExit, 2);
    // What the program's end does: the record does not fit in the queue behind the first.
    output.Buffer() += strRecord;
    ASSERT_TRUE(output.EndRecord());
    EXPECT_TRUE(output.Flush());
    EXPECT_EQ(output.Dropped(), strRecord.size());
    EXPECT_EQ(output.DroppedRecords(), 1u);
  }
  close(m_nWrite);
}

}  // namespace
