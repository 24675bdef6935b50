// vulfix-scan --watch end to end: files made while it runs, documents replaced under it, a
// kernel queue made to overflow, and the signals a service manager sends.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "JournalReader.h"
#include "ScanRunner.h"

namespace {

namespace fs = std::filesystem;
using vulfix_test::COpenOf;
using vulfix_test::CScanSession;
using vulfix_test::Occurrences;
using vulfix_test::RunSpec;
using vulfix_test::WriteFile;

using namespace std::string_literals;

constexpr auto kPatience = std::chrono::seconds(60);

// A watch run by the host whose event source the test can hold back (VULFIX_SCAN_TEST_HOLD_EVENTS
// or _WALK, `strHold`).
RunSpec Holding(const std::vector<std::string>& vecArgs, const std::string& strHold) {
  RunSpec spec;
  spec.strProgram = vulfix_test::HoldingHost();
  spec.vecArgs = vecArgs;
  spec.vecEnv = {strHold};
  return spec;
}
// What the watcher may ever hold while it follows the reload test's tree (about 11 MB in a plain
// build). Under AddressSanitizer its shadow memory comes on top, and the quarantine of freed
// blocks, which the walk after each of the 50 loads keeps filling: 213 MB were seen with the
// default quarantine (256 MB) and inotify, 447 MB with fanotify, which hears of everything done
// on the file system. The test holds the quarantine to 64 MB.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKb = 384 * 1024;
const std::string kQuarantine = "quarantine_size_mb=64";
#elif defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer, its shadow of the memory and of each thread's, and the threads of the
// walks after the 50 loads: about 100 MB were seen.
constexpr long kPeakBoundKb = 256 * 1024;
const std::string kQuarantine;
#else
// About 10 MB in a plain build; the bound leaves room for the 32 MiB of events the source's pump
// may hold for a loop that is busy walking, as under a slow, instrumented build on a busy machine.
constexpr long kPeakBoundKb = 64 * 1024;
const std::string kQuarantine;
#endif

// The environment of a watcher whose memory is measured: under AddressSanitizer, its options with
// the quarantine held to kQuarantine.
std::vector<std::string> MeasuredEnvironment() {
  if (kQuarantine.empty()) {
    return {};
  }
  const char* pszOptions = std::getenv("ASAN_OPTIONS");
  const std::string strOptions = pszOptions != nullptr ? pszOptions : "";
  return {"ASAN_OPTIONS=" + strOptions + (strOptions.empty() ? "" : ":") + kQuarantine};
}

// The CPU time the process `nPid` has spent so far, in clock ticks, as the kernel counts it.
unsigned long long CpuTicks(int nPid) {
  std::ifstream stat("/proc/" + std::to_string(nPid) + "/stat");
  std::string strStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the name in parentheses: the state, then 10 fields before utime and stime.
  std::istringstream fields(strStat.substr(strStat.rfind(')') + 1));
  std::string strField;
  for (int i = 0; i < 11; ++i) {
    fields >> strField;
  }
  unsigned long long nUser = 0;
  unsigned long long nSystem = 0;
  fields >> nUser >> nSystem;
  return nUser + nSystem;
}

// How often each path was reported, and with which rule text last.
std::map<std::string, std::pair<int, std::string>> Records(const std::string& strOut) {
  std::map<std::string, std::pair<int, std::string>> records;
  std::istringstream in(strOut);
  for (std::string strLine; std::getline(in, strLine);) {
    const std::size_t nTab = strLine.find('\t');
    auto& record = records[strLine.substr(0, nTab)];
    ++record.first;
    record.second = nTab == std::string::npos ? "" : strLine.substr(nTab + 1);
  }
  return records;
}

// What `sha256sum` says of the file at `path`: its 64 hex digits, or "" when it cannot be run.
std::string Sha256Sum(const fs::path& path) {
  std::string strOut;
  if (FILE* pPipe = popen(("sha256sum '" + path.string() + "'").c_str(), "r")) {
    char szLine[256];
    while (std::fgets(szLine, sizeof szLine, pPipe) != nullptr) {
      strOut += szLine;
    }
    pclose(pPipe);
  }
  return strOut.size() >= 64 ? strOut.substr(0, 64) : "";
}

// The SHA-256 of `strText`, as sha256sum gives it.
std::string Sha256Of(const std::string& strText) {
  char szPath[] = "/tmp/vulfix-digested.XXXXXX";
  const int nFd = mkstemp(szPath);
  if (nFd < 0) {
    return "";
  }
  close(nFd);
  WriteFile(szPath, strText);
  const std::string strDigest = Sha256Sum(szPath);
  unlink(szPath);
  return strDigest;
}

class WatchTest : public vulfix_test::CWatchSourceTest {
 protected:
  void SetUp() override {
    m_dir = vulfix_test::MakeScratchDir("vulfix-watch-test");
    ASSERT_FALSE(m_dir.empty());
    m_tree = m_dir / "tree";
    fs::create_directories(m_tree);
    ChooseSource(m_dir);
    m_strRules = (m_dir / "rules.json").string();
    WriteFile(m_strRules, R"({"hit.conf":"V0","hit.lnk":"LINK"})");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Whether the process of `session` ends within kPatience, as the kernel says: its pidfd turns
  // readable (before it is reaped).
  static bool EndsInTime(CScanSession& session) {
    const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, session.Pid(), 0));
    EXPECT_GE(nPidFd, 0);
    pollfd ended{nPidFd, POLLIN, 0};
    const bool bEnded =
        nPidFd >= 0 && poll(&ended, 1, static_cast<int>(kPatience.count() * 1000)) == 1;
    if (nPidFd >= 0) {
      close(nPidFd);
    }
    return bEnded;
  }
  // Waits until the pipe of `session`'s standard output, which nothing reads now, is half full;
  // false if it is not within kPatience.
  static bool WaitPipeHalfFull(CScanSession& session) {
    const int nCapacity = fcntl(session.OutFd(), F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int nWaiting = 0;
    while ((ioctl(session.OutFd(), FIONREAD, &nWaiting) != 0 || nWaiting < nCapacity / 2) &&
           std::chrono::steady_clock::now() < deadline) {
      poll(nullptr, 0, 1);  // the count polled: a reader is not told when the pipe fills
    }
    return nCapacity > 0 && nWaiting >= nCapacity / 2;
  }

  // Waits until standard error holds `strText`.
  static bool WaitForMessage(CScanSession& session, const std::string& strText) {
    return session.WaitFor(
        [&](const std::string&, const std::string& strErr) {
          return strErr.find(strText) != std::string::npos;
        },
        kPatience);
  }

  // Reads standard output until it holds `strRecord`; says so and returns false if it never does.
  static bool ReadRecord(CScanSession& session, const std::string& strRecord) {
    const bool bFound =
        session.ReadUntil(strRecord, kPatience).find(strRecord) != std::string::npos;
    EXPECT_TRUE(bFound) << "no record \"" << strRecord << "\" in:\n" << session.Out();
    return bFound;
  }
  // Waits until standard output holds `nLines` complete lines.
  static bool WaitForLines(CScanSession& session, std::size_t nLines) {
    return session.WaitFor(
        [nLines](const std::string& strOut, const std::string&) {
          return static_cast<std::size_t>(std::count(strOut.begin(), strOut.end(), '\n')) >= nLines;
        },
        kPatience);
  }

  // Waits until the watcher is ready: it reports a file made for the purpose.
  static void WaitReady(CScanSession& session, const fs::path& probe) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      WriteFile(probe, "x");
      if (session.WaitFor(
              [&](const std::string& strOut, const std::string&) {
                return strOut.find(probe.string()) != std::string::npos;
              },
              std::chrono::milliseconds(50))) {
        return;
      }
    }
    ADD_FAILURE() << "the watcher never reported " << probe;
  }

  // Waits until the watcher's event source watches at least `nWatches` directories of the tree,
  // as the kernel lists them for its inotify descriptor: the one that watches the tree itself
  // (the ways to the document and to the roots have descriptors of their own). By then it has
  // also taken its signals over. With fanotify, until it has marked the first root itself, which
  // covers the tree and comes after the document's watch.
  void WaitWatching(const CScanSession& session, std::size_t nWatches) const {
    const bool bFanotify = GetParam() == "fanotify";
    const std::string strProc = "/proc/" + std::to_string(session.Pid());
    struct stat tree {};
    ASSERT_EQ(stat(m_tree.c_str(), &tree), 0);
    std::ostringstream treeInode;
    treeInode << " ino:" << std::hex << tree.st_ino << ' ';
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      std::size_t nFound = 0;
      for (const fs::directory_entry& fd : fs::directory_iterator(strProc + "/fd", error)) {
        std::error_code linkError;
        const fs::path target = fs::read_symlink(fd.path(), linkError);
        if (target != (bFanotify ? "anon_inode:[fanotify]" : "anon_inode:inotify")) {
          continue;
        }
        std::ifstream info(strProc + "/fdinfo/" + fd.path().filename().string());
        std::size_t nHere = 0;
        bool bTree = bFanotify;
        for (std::string strLine; std::getline(info, strLine);) {
          if (strLine.rfind(bFanotify ? "fanotify ino:" : "inotify wd:", 0) == 0) {
            ++nHere;
            bTree = bTree || strLine.find(treeInode.str()) != std::string::npos;
          }
        }
        nFound = std::max(nFound, bTree ? nHere : 0);
      }
      if (nFound >= (bFanotify ? 1 : nWatches)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the watcher never watched " << nWatches << " directories";
  }

  // How many files, each written once, make the kernel's queue of events overflow: inotify
  // queues two events for each, fanotify merges them into one.
  long FilesToOverflow() const {
    long nQueue = 16384;
    const bool bFanotify = GetParam() == "fanotify";
    std::ifstream(bFanotify ? "/proc/sys/fs/fanotify/max_queued_events"
                            : "/proc/sys/fs/inotify/max_queued_events") >>
        nQueue;
    return bFanotify ? nQueue + 1 : nQueue / 2 + 1;
  }

  // vulfix-scan with `vecArgs` as a user without privilege (nobody) runs it, as the shipped unit
  // does: the program and the plug-in copied where the user can reach them, whoever owns the
  // build's folder, and the scratch folder, the tree and the document readable to the user.
  RunSpec AsNobody(std::vector<std::string> vecArgs) const {
    for (const fs::path& dir : {m_dir, m_tree}) {
      fs::permissions(dir, fs::perms(0755));
    }
    fs::permissions(m_strRules, fs::perms(0644));
    const fs::path bin = m_dir / "bin";
    const fs::path program = bin / "vulfix-scan";
    const fs::path plugin = bin / fs::path(VULFIX_PLUGIN_PATH).filename();
    if (!fs::exists(program)) {
      fs::create_directories(bin);
      fs::permissions(bin, fs::perms(0755));
      fs::copy_file(VULFIX_SCAN_PATH, program);
      fs::copy_file(VULFIX_PLUGIN_PATH, plugin);
      fs::permissions(program, fs::perms(0755));
      fs::permissions(plugin, fs::perms(0755));
    }
    vecArgs.insert(vecArgs.begin(), "--plugin=" + plugin.string());
    RunSpec run;
    run.strProgram = program.string();
    run.vecArgs = std::move(vecArgs);
    run.nUser = 65534;
    return run;
  }

  // Standard error without the lines that log a load or say what the watch watches with.
  static std::string Complaints(const std::string& strErr) {
    std::string strLeft;
    std::istringstream in(strErr);
    for (std::string strLine; std::getline(in, strLine);) {
      if (strLine.find(": loaded ") == std::string::npos &&
          strLine.rfind("vulfix-scan: watching with ", 0) != 0) {
        strLeft += strLine + "\n";
      }
    }
    return strLeft;
  }

  fs::path m_dir;
  fs::path m_tree;
  std::string m_strRules;
};

// The watch's reloads, whose walks run beside the loop: the ThreadSanitizer run takes these.
class WatchReloadConcurrencyTest : public WatchTest {};
// The walks of a root on several threads, the loop waiting for them: the same.
class WatchWalkConcurrencyTest : public WatchTest {};

TEST_P(WatchTest, EachEventIsReportedOncePerBurst) {
  WriteFile(m_tree / "before/hit.conf", "x");
  CScanSession session({"--watch", m_strWith, m_strRules, m_tree.string()});
  ASSERT_TRUE(WaitForLines(session, 1)) << "the first walk";
  WaitReady(session, m_tree / "ready/hit.conf");
  const std::size_t nBefore = 2;

  // Written three times in one burst: one, unless this process was held up between the writes
  // for about as long as the watcher waits for quiet.
  fs::create_directories(m_tree / "written");
  const auto burstStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::ofstream(m_tree / "written/hit.conf", std::ios::app) << "line\n";
  }
  const bool bOneBurst =
      std::chrono::steady_clock::now() - burstStart < std::chrono::milliseconds(10);
  // Moved in from outside the roots: a file, and a directory holding one.
  WriteFile(m_dir / "outside/hit.conf", "x");
  fs::rename(m_dir / "outside/hit.conf", m_tree / "hit.conf");
  WriteFile(m_dir / "outside2/sub/hit.conf", "x");
  fs::rename(m_dir / "outside2", m_tree / "moved-dir");
  // A link made.
  fs::create_symlink("elsewhere", m_tree / "hit.lnk");
  // Nested directories made in one burst, the file at the bottom before the watch can take hold.
  fs::create_directories(m_tree / "a/b/c");
  WriteFile(m_tree / "a/b/c/hit.conf", "x");

  ASSERT_TRUE(WaitForLines(session, nBefore + 5)) << session.Out();
  // Nothing more may come: a link made now is answered once quiet, after every path that was
  // waiting to be (a path's quiet time is the same for all), and a record of any of them would
  // stand before it.
  fs::create_symlink("elsewhere", m_tree / "written/hit.lnk");
  ASSERT_TRUE(ReadRecord(session, (m_tree / "written/hit.lnk").string() + "\tLINK\n"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  const auto records = Records(session.Out());
  const std::string strTree = m_tree.string();
  for (const std::string& strPath :
       {strTree + "/before/hit.conf", strTree + "/written/hit.conf", strTree + "/hit.conf",
        strTree + "/moved-dir/sub/hit.conf", strTree + "/a/b/c/hit.conf"}) {
    ASSERT_EQ(records.count(strPath), 1u) << strPath << " not reported:\n" << session.Out();
    if (bOneBurst || strPath != strTree + "/written/hit.conf") {
      EXPECT_EQ(records.at(strPath).first, 1) << strPath << " reported more than once";
    }
    EXPECT_EQ(records.at(strPath).second, "V0");
  }
  ASSERT_EQ(records.count(strTree + "/hit.lnk"), 1u) << session.Out();
  EXPECT_EQ(records.at(strTree + "/hit.lnk").second, "LINK");
  EXPECT_EQ(session.Out().back(), '\n') << "a partial record";
  EXPECT_EQ(Complaints(session.Err()), "");
}

// A directory moved in with a file still open for writing: the walk reports the file, and the
// close that ends that write, as the kernel tells it once the new directory is watched, adds
// nothing. (Once the walk's grace is over, a close is a write of its own, asked about again:
// ScriptedWatchConcurrencyTest.TheCloseOfAWriteAWalkFoundIsAskedAboutOnlyAfterTheGrace, on the
// watch's own clock.)
TEST_P(WatchTest, AFileStillBeingWrittenWhenItsDirectoryIsWalkedIsReportedOnce) {
  CScanSession session({"--watch", m_strWith, "--no-initial-scan", m_strRules, m_tree.string()});
  WaitReady(session, m_tree / "ready/hit.conf");
  fs::create_directories(m_dir / "outside/slow");
  const int nFd = open((m_dir / "outside/slow/hit.conf").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(nFd, 0);
  fs::rename(m_dir / "outside/slow", m_tree / "slow");
  // Counted by the file's own records: on a busy machine the probe may be reported more than once.
  const std::string strSlow = (m_tree / "slow/hit.conf").string() + "\t";
  const auto slowRecords = [&strSlow](std::size_t nWanted) {
    return [&strSlow, nWanted](const std::string& strOut, const std::string&) {
      std::size_t nSeen = 0;
      for (std::size_t n = strOut.find(strSlow); n != std::string::npos;
           n = strOut.find(strSlow, n + 1)) {
        ++nSeen;
      }
      return nSeen >= nWanted;
    };
  };
  ASSERT_TRUE(session.WaitFor(slowRecords(1), kPatience)) << session.Err();
  EXPECT_EQ(write(nFd, "x", 1), 1);
  close(nFd);
  WaitReady(session, m_tree / "after/hit.conf");  // the close's events are behind it
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  const auto records = Records(session.Out());
  ASSERT_EQ(records.count((m_tree / "slow/hit.conf").string()), 1u) << session.Out();
  EXPECT_EQ(records.at((m_tree / "slow/hit.conf").string()).first, 1) << session.Out();
}

// 50 documents, in place and by rename, one rejected, while four threads make 20,000 files; each
// load reports again, with its rule, what it matches.
TEST_P(WatchReloadConcurrencyTest, ReloadsUnderLoadLoseNothing) {
  CScanSession session(
      {"--watch", m_strWith, "--no-initial-scan", "--stats", m_strRules, m_tree.string()},
      MeasuredEnvironment());
  WaitReady(session, m_tree / "ready/hit.conf");
  std::vector<std::thread> vecMakers;
  for (int t = 0; t < 4; ++t) {
    vecMakers.emplace_back([&, t] {
      for (int d = 0; d < 500; ++d) {
        const fs::path dir = m_tree / ("t" + std::to_string(t)) / ("d" + std::to_string(d / 50)) /
                             ("e" + std::to_string(d));
        fs::create_directories(dir);
        WriteFile(dir / "hit.conf", "x");
        for (int f = 0; f < 9; ++f) {
          WriteFile(dir / ("miss" + std::to_string(f) + ".txt"), "x");
        }
      }
    });
  }
  // The documents are written from here, between reads of its output. A document replaced
  // before it settled is rightly never loaded, so the rejected one stays until it is refused.
  const std::string strRefused =
      "rules.json: line 1, column 14: Invalid value; keeping the rules loaded at ";
  for (int nVersion = 1; nVersion <= 50; ++nVersion) {
    const std::string strDocument = nVersion == 25
                                        ? "{\"hit.conf\": oops}"
                                        : "{\"hit.conf\":\"V" + std::to_string(nVersion) + "\"}";
    if (nVersion % 2 == 0) {
      WriteFile(m_strRules, strDocument);
    } else {
      WriteFile(m_dir / "rules.json.new", strDocument);
      fs::rename(m_dir / "rules.json.new", m_strRules);
    }
    const bool bRefused = session.WaitFor(
        [&](const std::string&, const std::string& strErr) {
          return nVersion == 25 && strErr.find(strRefused) != std::string::npos;
        },
        nVersion == 25 ? kPatience : std::chrono::milliseconds(40));
    EXPECT_EQ(bRefused, nVersion == 25) << session.Err();
  }
  for (std::thread& maker : vecMakers) {
    maker.join();
  }
  // Every file made, and each with the rule of the last document: made after the last load, or
  // reported again by the walk that followed it.
  const auto hits = [&](const std::string& strOut) {
    int nHits = 0;
    for (const auto& [strPath, record] : Records(strOut)) {
      nHits += strPath.rfind((m_tree / "t").string(), 0) == 0 && record.second == "V50" ? 1 : 0;
    }
    return nHits;
  };
  EXPECT_TRUE(session.WaitFor(
      [&](const std::string& strOut, const std::string&) { return hits(strOut) == 2000; },
      kPatience))
      << hits(session.Out());
  // The memory it ever held, read before it ends: bounded by what it watches, not by the
  // events it has seen.
  long nPeakKb = 0;
  std::ifstream status("/proc/" + std::to_string(session.Pid()) + "/status");
  for (std::string strLine; std::getline(status, strLine);) {
    if (strLine.rfind("VmHWM:", 0) == 0) {
      nPeakKb = std::stol(strLine.substr(6));
    }
  }
  EXPECT_GT(nPeakKb, 0);
  EXPECT_LT(nPeakKb, kPeakBoundKb) << "peak resident memory in kB";
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0);
  // No record ever carried the rejected document's rule, and none was withdrawn: every rule
  // matched every file.
  std::istringstream out(session.Out());
  for (std::string strLine; std::getline(out, strLine);) {
    ASSERT_EQ(strLine.find("\tV25"), std::string::npos) << "the rejected document was in force";
    if (strLine.back() == '\t') {
      std::string strHistory;  // every record of that path, to tell how it came to be withdrawn
      std::istringstream again(session.Out());
      for (std::string strRecord; std::getline(again, strRecord);) {
        strHistory += strRecord.rfind(strLine, 0) == 0 ? strRecord + "\n" : "";
      }
      FAIL() << "withdrawn: " << strLine << "\n" << strHistory << session.Err();
    }
  }
  EXPECT_NE(session.Err().find("loaded 1 rule in "), std::string::npos) << session.Err();
}

// The reader is held back until the kernel's queue overflows: the walk that follows reports
// what the lost events would have.
TEST_P(WatchTest, AnOverflowedQueueIsFollowedByAWalk) {
  const long nFiles = FilesToOverflow();
  const fs::path hold = m_dir / "hold";
  WriteFile(hold, "");
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(m_tree / ("hit" + std::to_string(i)));  // watched from the start
  }
  CScanSession session(
      Holding({"--watch", m_strWith, "--no-initial-scan", m_strRules, m_tree.string()},
              "VULFIX_SCAN_TEST_HOLD_EVENTS=" + hold.string()));
  WaitWatching(session, 11);  // the tree and its ten folders
  for (long i = 0; i < nFiles; ++i) {
    WriteFile(m_tree / ("f" + std::to_string(i)), "");
  }
  for (int i = 0; i < 10; ++i) {
    WriteFile(m_tree / ("hit" + std::to_string(i)) / "hit.conf", "x");
  }
  fs::remove(hold);
  ASSERT_TRUE(WaitForLines(session, 10)) << session.Err();
  session.Signal(SIGINT);
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_NE(session.Err().find("queue of file events overflowed"), std::string::npos)
      << session.Err();
  const auto records = Records(session.Out());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(records.count((m_tree / ("hit" + std::to_string(i)) / "hit.conf").string()), 1u) << i;
  }
}

// Started from a terminal, a watch that SIGINT or SIGTERM ends dies of that signal once its
// records are whole, as shells expect of a program they interrupt (130, 143); elsewhere (every
// other test, and a service) it exits with grep's status.
TEST_P(WatchTest, SignalsFromATerminalEndItAsShellsExpect) {
  WriteFile(m_strRules, R"({"hit.conf":"HIT"})");
  for (const int nSignal : {SIGINT, SIGTERM}) {
    RunSpec spec;
    spec.vecArgs = {"--watch", m_strWith, m_strRules, m_tree.string()};
    spec.bTerminalInput = true;
    CScanSession session(spec);
    WaitReady(session, m_tree / "ready/hit.conf");
    session.Signal(nSignal);
    EXPECT_EQ(session.Finish(), 128 + nSignal) << session.Err();
    EXPECT_NE(session.Out().find("ready/hit.conf\tHIT\n"), std::string::npos) << session.Out();
  }
}

// The lines of `strErr` that are not each a JSON object with a "level" and a "message", as every
// line is under --json; "" when there are none.
std::string LinesNotJson(const std::string& strErr) {
  std::string strOut;
  std::istringstream lines(strErr);
  for (std::string strLine; std::getline(lines, strLine);) {
    rapidjson::Document line;
    line.Parse(strLine.c_str(), strLine.size());
    if (line.HasParseError() || !line.IsObject() || !line.HasMember("level") ||
        !line["level"].IsString() || !line.HasMember("message") || !line["message"].IsString()) {
      strOut += strLine + "\n";
    }
  }
  return strOut;
}

// Whether a JSON line of `strErr` is at `strLevel`, of the log `strLog`, its message holding
// `strPart`.
bool HasJsonLine(const std::string& strErr, const std::string& strLevel, const std::string& strLog,
                 const std::string& strPart) {
  std::istringstream lines(strErr);
  for (std::string strLine; std::getline(lines, strLine);) {
    rapidjson::Document line;
    line.Parse(strLine.c_str(), strLine.size());
    if (!line.HasParseError() && line.IsObject() && line.HasMember("level") &&
        line.HasMember("log") && line.HasMember("message") && line["level"].IsString() &&
        line["log"].IsString() && line["message"].IsString() &&
        line["level"].GetString() == strLevel && line["log"].GetString() == strLog &&
        std::string(line["message"].GetString()).find(strPart) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// vulfix-scan --reload PID, a unit's ExecReload=, answers for the watch: 0 only once the new
// rules are in force (what they match already reported when it returns), 2 when the document is
// refused (the rules stay, and the answer says why) and when no answer can be had: no state
// directory, no such process, one that ends without answering.
TEST_P(WatchTest, AReloadSaysWhetherItWorked) {
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  const std::string strState = "--state-directory=" + state.string();
  WriteFile(m_strRules, R"({"hit.conf":"OLD"})");
  WriteFile(m_tree / "one/hit.conf", "x");
  CScanSession session({"--watch", m_strWith, strState, m_strRules, m_tree.string()});
  ReadRecord(session, "one/hit.conf\tOLD\n");
  const std::string strPid = std::to_string(session.Pid());
  const auto reload = [&] { return vulfix_test::RunScan({"--reload=" + strPid, strState}); };

  WriteFile(m_strRules, R"({"hit.conf":"NEW"})");
  const vulfix_test::RunResult loaded = reload();
  EXPECT_EQ(loaded.nExit, 0) << loaded.strErr;
  EXPECT_NE(loaded.strErr.find(": loaded 1 rule at "), std::string::npos) << loaded.strErr;
  // Written before the answer: in the pipe by now, read without waiting for anything new.
  session.WaitFor([](const std::string&, const std::string&) { return false; },
                  std::chrono::milliseconds(20));
  EXPECT_NE(session.Out().find("one/hit.conf\tNEW\n"), std::string::npos) << session.Out();

  WriteFile(m_strRules, R"({"hit.conf":)");
  const vulfix_test::RunResult refused = reload();
  EXPECT_EQ(refused.nExit, 2) << refused.strErr;
  EXPECT_NE(refused.strErr.find("reload refused: " + m_strRules + ": line 1, column 13: "),
            std::string::npos)
      << refused.strErr;
  EXPECT_NE(refused.strErr.find("keeping the rules loaded at "), std::string::npos)
      << refused.strErr;
  // With --json, as the units run it, each line it writes is a JSON line, as the watch's are: the
  // refusal at the error level.
  const vulfix_test::RunResult refusedJson =
      vulfix_test::RunScan({"--reload=" + strPid, strState, "--json"});
  EXPECT_EQ(refusedJson.nExit, 2) << refusedJson.strErr;
  EXPECT_EQ(LinesNotJson(refusedJson.strErr), "");
  EXPECT_TRUE(HasJsonLine(refusedJson.strErr, "error", "reject",
                          "reload refused: " + m_strRules + ": line 1, column 13: "))
      << refusedJson.strErr;

  // No answer, and a usage error: the same words, in JSON with --json.
  const struct {
    std::vector<std::string> vecArgs;
    std::string strSaid;
  } kNoAnswer[] = {
      {{"--reload=" + strPid}, "--reload reads the watch's answer in its state directory"},
      {{"--reload=999999999", strState}, "--reload 999999999: No such process"},
      {{"--reload=" + strPid, strState, m_strRules}, "--reload PID asks a running watch"},
  };
  for (const auto& test : kNoAnswer) {
    const vulfix_test::RunResult run = vulfix_test::RunScan(test.vecArgs);
    EXPECT_EQ(run.nExit, 2) << run.strErr;
    EXPECT_NE(run.strErr.find(test.strSaid), std::string::npos) << run.strErr;
    std::vector<std::string> vecJson = test.vecArgs;
    vecJson.insert(vecJson.begin(), "--json");
    const vulfix_test::RunResult json = vulfix_test::RunScan(vecJson);
    EXPECT_EQ(json.nExit, 2) << json.strErr;
    EXPECT_EQ(LinesNotJson(json.strErr), "");
    EXPECT_TRUE(HasJsonLine(json.strErr, "error", "error", test.strSaid)) << json.strErr;
  }
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
}

// A process that is no watch is sent nothing, and --reload says so at once: a run of vulfix-scan
// without --watch, which SIGHUP would end (a scan reading paths from standard input), and another
// program, which SIGHUP may ask for something else altogether (a service manager to load its
// configuration again; here a sleep, which it would end).
TEST_P(WatchTest, AReloadSendsNothingToWhatIsNoWatch) {
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  const std::string strState = "--state-directory=" + state.string();
  WriteFile(m_dir / "good.json", R"({"hit.conf":"X"})");
  CScanSession stdinScan(std::vector<std::string>{(m_dir / "good.json").string()});
  stdinScan.Write("x/hit.conf\n");  // once it answers, it is the scan
  EXPECT_EQ(stdinScan.ReadUntil("x/hit.conf\tX\n", kPatience), "x/hit.conf\tX\n");
  RunSpec sleeping;
  sleeping.strProgram = "/bin/sleep";
  sleeping.vecArgs = {"60"};
  CScanSession sleep(sleeping);
  const fs::path sleepProgram = fs::canonical(sleeping.strProgram);
  const fs::path sleepExe = "/proc/" + std::to_string(sleep.Pid()) + "/exe";
  std::error_code error;
  for (const auto giveUp = std::chrono::steady_clock::now() + kPatience;
       fs::read_symlink(sleepExe, error) != sleepProgram &&
       std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::yield();  // until the kernel says it has become the sleep
  }
  const struct {
    pid_t nPid;
    std::string strSaid;
  } kNoWatch[] = {
      {stdinScan.Pid(), " (vulfix-scan) is no watch: it runs without --watch; nothing sent"},
      {sleep.Pid(), " (sleep) is not vulfix-scan; nothing sent"},
  };
  for (const auto& test : kNoWatch) {
    const vulfix_test::RunResult run =
        vulfix_test::RunScan({"--reload=" + std::to_string(test.nPid), strState});
    EXPECT_EQ(run.nExit, 2) << run.strErr;
    EXPECT_NE(run.strErr.find("--reload " + std::to_string(test.nPid) + ": process " +
                              std::to_string(test.nPid) + test.strSaid),
              std::string::npos)
        << run.strErr;
  }
  // Both still run: the scan answers another path, and ends as it would have.
  stdinScan.Write("y/hit.conf\n");
  EXPECT_EQ(stdinScan.ReadUntil("y/hit.conf\tX\n", kPatience), "x/hit.conf\tX\ny/hit.conf\tX\n");
  EXPECT_EQ(stdinScan.Finish(), 0) << stdinScan.Err();
  sleep.Signal(SIGKILL);
  EXPECT_EQ(sleep.Finish(), 128 + SIGKILL) << "the sleep ended of something else first";
}

// When process `nPid` started, in clock ticks since the boot: /proc/PID/stat's 22nd field.
std::string StartOf(pid_t nPid) {
  std::ifstream stat("/proc/" + std::to_string(nPid) + "/stat");
  std::string strStat((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(strStat.substr(strStat.rfind(')') + 2));
  std::string strField;
  for (int n = 3; n <= 22 && fields >> strField; ++n) {
  }
  return strField;
}

// --reload takes its watch's own answer only, whatever the state directory holds when it asks:
// not that of an earlier process of the same PID (the boot before, which a unit's sandbox cannot
// tell from this one: it hides the boot's id), not one another user made there, not a FIFO or a
// link found there, not another watch's. Each is refused there as a good document is loaded;
// the answer file the watch writes with is never one found there (a FIFO would hold its loop for
// good).
TEST_P(WatchTest, AReloadTakesTheWatchsOwnAnswerOnly) {
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  const std::string strState = "--state-directory=" + state.string();
  WriteFile(m_strRules, R"({"hit.conf":"OLD"})");
  WriteFile(m_tree / "one/hit.conf", "x");
  CScanSession session({"--watch", m_strWith, strState, m_strRules, m_tree.string()});
  ASSERT_TRUE(ReadRecord(session, "one/hit.conf\tOLD\n")) << session.Err();
  const std::string strPid = std::to_string(session.Pid());
  std::string strBoot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> strBoot;
  const auto refused = [&](const std::string& strStart) {
    return "PID=" + strPid + "\nSTART=" + strStart + "\nBOOT=" + strBoot +
           "\nLOAD_USEC=999999999999999\nRESULT=refused\nSHA256=00\nKEPT_SHA256=11\n"
           "MESSAGE=not this watch's answer\n";
  };
  const fs::path answer = state / ("reload." + strPid);
  const fs::path forged = m_dir / "forged";
  const bool bRoot = geteuid() == 0;
  const struct {
    const char* pszWhat;
    std::function<void()> plant;
  } kPlanted[] = {
      {"an earlier process's", [&] { WriteFile(answer, refused("1")); }},
      {"another user's",
       [&] {
         WriteFile(answer, refused(StartOf(session.Pid())));
         ASSERT_EQ(chown(answer.c_str(), 65534, 65534), 0) << strerror(errno);
       }},
      {"a link to an answer",
       [&] {
         WriteFile(forged, refused(StartOf(session.Pid())));
         fs::create_symlink(forged, answer);
       }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(answer.c_str(), 0644), 0) << strerror(errno); }},
      // A watch of another PID that shares the directory: its answer is its own.
      {"another watch's",
       [&] {
         WriteFile(state / "reload.1",
                   "PID=1\nSTART=1\nBOOT=" + strBoot +
                       "\nLOAD_USEC=999999999999999\nRESULT=refused\nMESSAGE=another's\n");
       }},
  };
  // The document stays as it is: a change of it would be loaded, and answered, before the
  // reload is asked for, replacing what was planted.
  for (const auto& test : kPlanted) {
    if (!bRoot && std::string(test.pszWhat) == "another user's") {
      continue;  // only root can give a file away
    }
    fs::remove(answer);
    fs::remove(forged);
    fs::remove(state / "reload.1");
    test.plant();
    const vulfix_test::RunResult run = vulfix_test::RunScan({"--reload=" + strPid, strState});
    EXPECT_EQ(run.nExit, 0) << test.pszWhat << ": " << run.strErr;
    EXPECT_NE(run.strErr.find(": loaded 1 rule at "), std::string::npos)
        << test.pszWhat << ": " << run.strErr;
  }
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
}

// Two watches that share a state directory (two units given one StateDirectory=, a second watch
// started by hand beside a service) answer their reloads each in a file of its own: reloaded at
// once, round after round, each --reload takes its own watch's answer, never one the other
// replaced, and so never waits out its patience.
TEST_P(WatchTest, WatchesSharingAStateDirectoryEachAnswerTheirOwnReloads) {
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  const std::string strState = "--state-directory=" + state.string();
  WriteFile(m_tree / "one/hit.conf", "x");
  const std::string strRules[] = {(m_dir / "a.json").string(), (m_dir / "b.json").string()};
  WriteFile(strRules[0], R"({"hit.conf":"A"})");
  WriteFile(strRules[1], R"({"hit.conf":"B"})");
  CScanSession a({"--watch", m_strWith, strState, strRules[0], m_tree.string()});
  CScanSession b({"--watch", m_strWith, strState, strRules[1], m_tree.string()});
  ASSERT_TRUE(ReadRecord(a, "one/hit.conf\tA\n")) << a.Err();
  ASSERT_TRUE(ReadRecord(b, "one/hit.conf\tB\n")) << b.Err();
  const std::string strPids[] = {std::to_string(a.Pid()), std::to_string(b.Pid())};
  for (int nRound = 0; nRound < 10; ++nRound) {
    SCOPED_TRACE("round " + std::to_string(nRound));
    vulfix_test::RunResult runs[2];
    std::thread reloads[2];
    for (int n = 0; n < 2; ++n) {
      WriteFile(strRules[n],
                "{\"hit.conf\":\"" + std::string(1, "AB"[n]) + std::to_string(nRound) + "\"}");
      reloads[n] = std::thread([&, n] {
        runs[n] = vulfix_test::RunScan({"--reload=" + strPids[n], strState});
      });
    }
    for (int n = 0; n < 2; ++n) {
      reloads[n].join();
      EXPECT_EQ(runs[n].nExit, 0) << runs[n].strErr;
      EXPECT_NE(runs[n].strErr.find(strRules[n] + ": loaded 1 rule at "), std::string::npos)
          << runs[n].strErr;
    }
  }
  for (CScanSession* pSession : {&a, &b}) {
    pSession->Signal(SIGTERM);
    EXPECT_EQ(pSession->Finish(), 0) << pSession->Err();
  }
}

// SIGHUP loads the document again even when no event says it changed (here it is reached
// through a link, whose target lives elsewhere); SIGTERM ends it with grep's status.
TEST_P(WatchTest, SignalsReloadAndEnd) {
  WriteFile(m_dir / "real/rules.json", R"({"hit.conf":"OLD"})");
  const fs::path link = m_dir / "linked.json";
  fs::create_symlink(m_dir / "real/rules.json", link);
  {
    CScanSession quiet({"--watch", m_strWith, link.string(), m_tree.string()});
    WaitWatching(quiet, 1);  // the tree
    quiet.Signal(SIGTERM);
    EXPECT_EQ(quiet.Finish(), 1) << "nothing matched";
  }
  CScanSession session({"--watch", m_strWith, "--stats", link.string(), m_tree.string()});
  WaitReady(session, m_tree / "one/hit.conf");
  WriteFile(m_dir / "real/rules.json", R"({"hit.conf":"NEW"})");
  session.Signal(SIGHUP);
  ASSERT_TRUE(WaitForMessage(session, "loaded 1 rule in")) << session.Err();
  WriteFile(m_tree / "two/hit.conf", "x");
  ASSERT_TRUE(ReadRecord(session, "two/hit.conf\tNEW\n"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_NE(session.Out().find("one/hit.conf\tOLD\n"), std::string::npos) << session.Out();
}

// The service manager's side: readiness once the first walk is done, a reload between
// RELOADING=1 and READY=1, the watchdog at half its interval, STOPPING=1 at the end, on a socket
// of the test's own; SIGUSR1 writes the state and the watch goes on.
TEST_P(WatchTest, TellsTheServiceManagerHowItStands) {
  const std::string strSocket = (m_dir / "notify").string();
  vulfix_testkit::CJournalSocket manager(strSocket);
  ASSERT_TRUE(manager.Ok());
  // The next datagram, or "" when none comes in time.
  const auto next = [&manager] {
    std::string strState;
    manager.Receive(strState, kPatience);
    return strState;
  };
  // The next datagram that is not the watchdog's.
  const auto nextState = [&next] {
    std::string strState;
    do {
      strState = next();
    } while (strState == "WATCHDOG=1");
    return strState;
  };
  WriteFile(m_tree / "hit.conf", "x");
  CScanSession session({"--watch", m_strWith, "--stats", m_strRules, m_tree.string()},
                       {"NOTIFY_SOCKET=" + strSocket, "WATCHDOG_USEC=100000"});
  const std::string strReady = nextState();
  EXPECT_EQ(
      strReady.rfind("READY=1\nSTATUS=1 match live, 1 watch (" + GetParam() + "); rules sha256 " +
                         Sha256Sum(m_strRules).substr(0, 12) + " loaded at ",
                     0),
      0u)
      << strReady;
  EXPECT_EQ(next(), "WATCHDOG=1");
  EXPECT_EQ(next(), "WATCHDOG=1");
  session.Signal(SIGHUP);
  EXPECT_EQ(nextState().rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(nextState().rfind("READY=1\nSTATUS=1 match live, ", 0), 0u);
  session.Signal(SIGUSR1);
  ASSERT_TRUE(WaitForMessage(session, "vulfix-scan: state: 1 match live, ")) << session.Err();
  // The status follows the live set as it changes, not only at READY=1.
  WaitReady(session, m_tree / "after/hit.conf");  // still watching
  EXPECT_EQ(nextState().rfind("STATUS=2 matches live, ", 0), 0u);
  // A document refused shows until one is loaded.
  WriteFile(m_strRules, "{\"hit.conf\":");
  EXPECT_EQ(nextState().rfind("RELOADING=1\n", 0), 0u);
  const std::string strRefused = nextState();
  EXPECT_EQ(strRefused.rfind("READY=1\nSTATUS=2 matches live, ", 0), 0u) << strRefused;
  EXPECT_NE(strRefused.find("; document refused at "), std::string::npos) << strRefused;
  session.Signal(SIGTERM);
  EXPECT_EQ(nextState(), "STOPPING=1");
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  const std::string strErr = session.Err();
  EXPECT_EQ(Occurrences(strErr, "vulfix-scan: state: "), 2u)
      << "SIGUSR1's and --stats': " << strErr;
  EXPECT_NE(strErr.find(" events, "), std::string::npos) << strErr;
}

// Events read ahead of a loop that is busy (held in the walk after a load here) hold no more
// descriptors than the process can spare: with fanotify each comes with a pidfd, and 400 files
// written meanwhile under a limit of 128 descriptors are all reported once the walk goes on,
// with nothing refused for want of one.
TEST_P(WatchTest, EventsReadAheadHoldFewDescriptors) {
  const fs::path hold = m_dir / "hold-walk";
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(m_tree / ("d" + std::to_string(i)));
  }
  RunSpec spec =
      Holding({"--watch", m_strWith, "--json", "--reload-walks", m_strRules, m_tree.string()},
              "VULFIX_SCAN_TEST_HOLD_WALK=" + hold.string());
  spec.nFileLimit = 128;
  CScanSession session(spec);
  WaitReady(session, m_tree / "ready/hit.conf");
  WriteFile(hold, "");
  session.Signal(SIGHUP);  // a load, and its walk held at the tree
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(m_tree / ("d" + std::to_string(i)) / "hit.conf", "x");
  }
  fs::remove(hold);
  EXPECT_TRUE(session.WaitFor(
      [&](const std::string& strOut, const std::string&) {
        return Occurrences(strOut, "/hit.conf\",\"rule\":\"V0\"") >= kFiles + 1;
      },
      kPatience))
      << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_EQ(session.Err().find("Too many open files"), std::string::npos) << session.Err();
}

// Files made while a reload's walk runs (held here at the tree, as the walk of a large tree holds
// the loop by its length) are taken off the kernel's queue as they come, by the source's pump:
// three times as many as the kernel's queue holds are made, and none of their events is lost to
// an overflow, which would cost a walk of everything more.
TEST_P(WatchTest, FilesMadeDuringAReloadsWalkOverflowNothing) {
  if (GetParam() == "fanotify") {
    // fanotify hears every process's writes on the mount, not only the test's: whether its queue
    // overflows depends on what else the machine does meanwhile.
    GTEST_SKIP() << "fanotify's queue takes the whole mount's events";
  }
  const fs::path hold = m_dir / "hold-walk";
  constexpr int kHits = 20;
  for (int i = 0; i < kHits; ++i) {
    fs::create_directories(m_tree / ("d" + std::to_string(i)));
  }
  fs::create_directories(m_tree / "fill");
  CScanSession session(
      Holding({"--watch", m_strWith, "--stats", "--reload-walks", m_strRules, m_tree.string()},
              "VULFIX_SCAN_TEST_HOLD_WALK=" + hold.string()));
  WaitReady(session, m_tree / "ready/hit.conf");
  // The reload's walk opens the tree, then waits there. The same rules in a document of another
  // digest: the document in force again would be no reload.
  const COpenOf opened(m_tree);
  WriteFile(hold, "");
  WriteFile(m_strRules, R"({"hit.conf":"V0","hit.lnk":"LINK"})"
                        "\n");
  session.Signal(SIGHUP);
  EXPECT_TRUE(opened.Wait()) << "the walk never began";
  const long nFiles = 3 * FilesToOverflow();
  for (long i = 0; i < nFiles; ++i) {
    WriteFile(m_tree / "fill" / ("f" + std::to_string(i)), "");
  }
  for (int i = 0; i < kHits; ++i) {
    WriteFile(m_tree / ("d" + std::to_string(i)) / "hit.conf", "x");
  }
  fs::remove(hold);
  ASSERT_TRUE(WaitForLines(session, kHits + 1)) << session.Err();
  // Made after the others, its event is read after theirs: once it is reported, so are they.
  WaitReady(session, m_tree / "late/hit.conf");
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_EQ(session.Err().find("overflowed"), std::string::npos) << session.Err();
  EXPECT_NE(session.Err().find(", 0 overflows,"), std::string::npos) << session.Err();
  const auto records = Records(session.Out());
  for (int i = 0; i < kHits; ++i) {
    EXPECT_EQ(records.count((m_tree / ("d" + std::to_string(i)) / "hit.conf").string()), 1u) << i;
  }
}

// The walk after a load runs beside the loop, which goes on answering events meanwhile with the
// new rules: held here at the tree (as the walk of a large tree holds on by its length), a file
// written meanwhile is reported at once with the new rule, and the load is said to be done, and
// what it withdraws withdrawn, only once its walk is over.
TEST_P(WatchReloadConcurrencyTest, AReloadsWalkLeavesTheLoopAnswering) {
  const fs::path hold = m_dir / "hold-walk";
  WriteFile(m_tree / "kept/hit.conf", "x");
  WriteFile(m_tree / "dropped/hit.lnk", "x");
  fs::create_directories(m_tree / "fresh");
  CScanSession session(
      Holding({"--watch", m_strWith, "--reload-walks", m_strRules, m_tree.string()},
              "VULFIX_SCAN_TEST_HOLD_WALK=" + hold.string()));
  WaitReady(session, m_tree / "ready/hit.conf");
  const COpenOf opened(m_tree);
  WriteFile(hold, "");
  WriteFile(m_strRules, R"({"hit.conf":"V1"})");
  session.Signal(SIGHUP);
  EXPECT_TRUE(opened.Wait()) << "the walk never began";
  const std::string strFresh = (m_tree / "fresh/hit.conf").string();
  WriteFile(strFresh, "x");
  EXPECT_TRUE(session.WaitFor(
      [&](const std::string& strOut, const std::string&) {
        return strOut.find(strFresh + "\tV1\n") != std::string::npos;
      },
      kPatience))
      << session.Out();
  // Still held: the load's line has not come, and nothing was withdrawn yet.
  EXPECT_EQ(Occurrences(session.Err(), ": loaded "), 1) << session.Err();
  EXPECT_EQ(Records(session.Out()).at((m_tree / "dropped/hit.lnk").string()).second, "LINK");
  fs::remove(hold);
  ASSERT_TRUE(WaitForMessage(session, "1 withdrawn")) << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  const auto records = Records(session.Out());
  EXPECT_EQ(records.at(strFresh), std::make_pair(1, std::string("V1"))) << session.Out();
  EXPECT_EQ(records.at((m_tree / "kept/hit.conf").string()).second, "V1") << session.Out();
  EXPECT_EQ(records.at((m_tree / "dropped/hit.lnk").string()).second, "\\withdrawn")
      << session.Out();
}

// A reader that stops reading while a load's walk writes what the new rules match: the walk
// waits for room in the output's queue, beside a loop that is free to read SIGTERM or SIGINT
// itself. The signal still ends the watch at once, the walk's record given up whole, and the
// records not written are counted.
TEST_P(WatchReloadConcurrencyTest, ASignalEndsAReloadsWalkWhoseReaderStoppedReading) {
  const std::string strRule(5000, 'R');
  constexpr int kFiles = 2000;  // 10 MB of records: far more than the pipe and the queue hold
  std::string strDocument = "{";
  for (int i = 0; i < kFiles; ++i) {
    strDocument += (i == 0 ? "\"" : ",\"") + std::to_string(i) + ".conf\":\"" + strRule + "\"";
    WriteFile(m_tree / (std::to_string(i) + ".conf"), "x");
  }
  strDocument += ",\"hit.conf\":\"V0\"}";
  for (const int nSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(nSignal);
    WriteFile(m_strRules, R"({"hit.conf":"V0"})");
    CScanSession session({"--watch", m_strWith, m_strRules, m_tree.string()});
    WaitReady(session, m_tree / "ready/hit.conf");  // read: the pipe is empty from here on
    WriteFile(m_strRules, strDocument);
    session.Signal(SIGHUP);
    // The walk's records fill the pipe, which nothing reads now.
    ASSERT_TRUE(WaitPipeHalfFull(session));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The queue behind the pipe fills too, and the walk stops, waiting for room: the kernel's
    // count of the process's CPU time stops growing.
    unsigned long long nTicks = ~0ull;
    for (int nStill = 0; nStill < 5 && std::chrono::steady_clock::now() < deadline;) {
      const unsigned long long nNow = CpuTicks(session.Pid());
      nStill = nNow == nTicks ? nStill + 1 : 0;
      nTicks = nNow;
      poll(nullptr, 0, 10);
    }
    session.Signal(nSignal);
    EXPECT_TRUE(EndsInTime(session)) << "still running, its reload's walk waiting for a reader";
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    const std::string& strOut = session.Out();
    EXPECT_TRUE(!strOut.empty() && strOut.back() == '\n')
        << "a record cut short, " << strOut.size() << " bytes";
    EXPECT_NE(session.Err().find(" bytes) not written: standard output is not being read"),
              std::string::npos)
        << session.Err();
  }
}

// SIGTERM and SIGINT end the watch while its first walk is still going (held here at the tree,
// after its watch is set): the process is gone before the walk is let go.
TEST_P(WatchTest, ASignalEndsTheFirstWalk) {
  const fs::path hold = m_dir / "hold-walk";
  WriteFile(hold, "");
  // Directories alone, with no entry a walk could stop at: none of them is opened once the
  // signal has come, as the kernel tells a watch of the deepest one.
  fs::path deepest = m_tree / "chain";
  for (int i = 0; i < 20; ++i) {
    deepest /= std::to_string(i);
  }
  fs::create_directories(deepest);
  for (const int nSignal : {SIGTERM, SIGINT}) {
    const int nOpened = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(nOpened, 0);
    ASSERT_GE(inotify_add_watch(nOpened, deepest.c_str(), IN_OPEN), 0);
    CScanSession session(Holding({"--watch", m_strWith, m_strRules, m_tree.string()},
                                 "VULFIX_SCAN_TEST_HOLD_WALK=" + hold.string()));
    WaitWatching(session, 1);  // the tree
    session.Signal(nSignal);
    // The kernel says when the process has ended: its pidfd turns readable. Not reaped yet, it
    // is gone while the walk is still held.
    EXPECT_TRUE(EndsInTime(session))
        << "signal " << nSignal << ": still running with the walk held";
    EXPECT_EQ(session.Finish(), 1) << nSignal;
    EXPECT_EQ(session.Out(), "") << nSignal;
    alignas(inotify_event) char event[sizeof(inotify_event) + 256];
    EXPECT_LT(read(nOpened, event, sizeof event), 0) << nSignal << ": walked on after the signal";
    close(nOpened);
  }
}

// A reader that stops reading holds up the writing of records and nothing else: with standard
// output a full pipe and records still to come, SIGUSR1 is answered and SIGTERM ends the watch,
// which says how many records it could not write. Whatever their size (over a page, over the pipe's
// capacity), the pipe holds whole records only: what could not be written whole was not begun.
TEST_P(WatchTest, ASignalEndsTheWatchWhoseReaderStoppedReading) {
  for (const std::size_t nRuleBytes : {std::size_t{5000}, std::size_t{100 * 1024}}) {
    SCOPED_TRACE(nRuleBytes);
    const std::string strRule(nRuleBytes, 'R');
    const int kFiles = static_cast<int>((std::size_t{10} << 20) / nRuleBytes);
    std::string strDocument = "{";
    for (int i = 0; i < kFiles; ++i) {
      strDocument += (i == 0 ? "\"" : ",\"") + std::to_string(i) + ".conf\":\"" + strRule + "\"";
      WriteFile(m_tree / (std::to_string(i) + ".conf"), "x");
    }
    WriteFile(m_strRules, strDocument + "}");
    CScanSession session({"--watch", m_strWith, m_strRules, m_tree.string()});
    // The kernel tells how much waits in the pipe: half its capacity, and four times that is to
    // come (records fill its pages only in part).
    const int nCapacity = fcntl(session.OutFd(), F_GETPIPE_SZ);
    ASSERT_GT(nCapacity, 0);
    ASSERT_LT(nCapacity, kFiles * static_cast<int>(strRule.size()) / 4);
    ASSERT_TRUE(WaitPipeHalfFull(session));
    // Held up by its reader, it still tells its state on SIGUSR1 (asked for here, and said before
    // it ends; reading standard error to wait for it would read the pipe too).
    session.Signal(SIGUSR1);
    session.Signal(SIGTERM);
    EXPECT_TRUE(EndsInTime(session)) << "still running with its standard output full";
    session.Finish();
    const std::string& strOut = session.Out();
    const std::size_t nWritten = Occurrences(strOut, "\n");
    EXPECT_GT(nWritten, 0u);
    EXPECT_TRUE(!strOut.empty() && strOut.back() == '\n')
        << "a record cut short, " << strOut.size() << " bytes";
    EXPECT_EQ(Occurrences(strOut, strRule + "\n"), nWritten);
    // Counted in records (whole ones): some, and no more than were not written. The signal may
    // have ended the first walk before every file was asked about.
    const std::string& strErr = session.Err();
    const std::size_t nAt = strErr.find(" records (");
    ASSERT_NE(nAt, std::string::npos) << strErr;
    const std::size_t nStart = strErr.rfind(' ', nAt - 1) + 1;
    const std::size_t nLeft = std::stoul(strErr.substr(nStart, nAt - nStart));
    EXPECT_GT(nLeft, 0u) << strErr;
    EXPECT_LE(nLeft + nWritten, static_cast<std::size_t>(kFiles)) << strErr;
    EXPECT_NE(strErr.find(" bytes) not written: standard output is not being read"),
              std::string::npos)
        << strErr;
    EXPECT_LT(strErr.find("vulfix-scan: state: "), nAt) << session.Err();
  }
}

// A reader that goes away (`| head -c 10`) is output that cannot be written: the watch says so
// in one line, tells the service manager it stops, and exits 2, instead of dying of SIGPIPE.
TEST_P(WatchTest, AReaderThatGoesAwayEndsTheWatchWithStatusTwo) {
  WriteFile(m_tree / "hit.conf", "x");
  vulfix_testkit::CJournalSocket manager((m_dir / "notify").string());
  ASSERT_TRUE(manager.Ok());
  for (const char* pszFormat : {"--json", "--line-buffered"}) {
    RunSpec how;
    how.vecArgs = {"--watch", m_strWith, pszFormat, m_strRules, m_tree.string()};
    how.vecEnv = {"NOTIFY_SOCKET=" + manager.Path()};
    how.bCloseStdoutReader = true;
    const vulfix_test::RunResult run = vulfix_test::RunWith(how);
    EXPECT_EQ(run.nExit, 2) << pszFormat << "\n" << run.strErr;
    EXPECT_EQ(Occurrences(run.strErr, "write error: Broken pipe"), 1u) << run.strErr;
    // The line that says what it watches with, the load's, and the one that says why it ends.
    EXPECT_EQ(Occurrences(run.strErr, "\n"), 3u) << run.strErr;
    std::string strStates;
    for (std::string strState; manager.Receive(strState, std::chrono::milliseconds(0));) {
      strStates += strState + "|";
    }
    EXPECT_NE(strStates.find("STOPPING=1|"), std::string::npos) << strStates;
  }
}

// A file system that fills under the records: the write error is said once with the records
// that were not written, exit 2, and the file holds whole records only (a write that went in
// part-way is taken back to the last whole record).
TEST_P(WatchTest, AFullFileSystemLeavesWholeRecordsOnly) {
  const fs::path small = m_dir / "small";
  fs::create_directories(small);
  if (!vulfix_test::MountOrSay("none", small, "tmpfs", 0, "size=16k")) {
    GTEST_SKIP() << "cannot mount";
  }
  const std::string strRule(300, 'R');
  WriteFile(m_strRules, R"({"hit.conf":")" + strRule + "\"}");
  for (int i = 0; i < 200; ++i) {
    WriteFile(m_tree / ("d" + std::to_string(i)) / "hit.conf", "x");
  }
  for (const bool bWatch : {false, true}) {
    SCOPED_TRACE(bWatch ? "watch" : "scan");
    RunSpec how;
    how.vecArgs = {m_strRules, m_tree.string()};
    if (bWatch) {
      how.vecArgs.insert(how.vecArgs.begin(), {"--watch", m_strWith, "--json"});
    }
    how.eOut = RunSpec::Out::kFile;
    how.strOutFile = (small / "out").string();
    const vulfix_test::RunResult run = vulfix_test::RunWith(how);
    EXPECT_EQ(run.nExit, 2) << run.strErr;
    EXPECT_EQ(Occurrences(run.strErr, "write error: No space left on device"), 1u) << run.strErr;
    std::ifstream in(how.strOutFile, std::ios::binary);
    const std::string strOut((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(strOut.empty());
    EXPECT_EQ(strOut.back(), '\n') << "a record cut short, " << strOut.size() << " bytes";
    if (bWatch) {
      EXPECT_NE(run.strErr.find(" not written"), std::string::npos) << run.strErr;
    }
    fs::remove(how.strOutFile);
  }
  umount2(small.c_str(), MNT_DETACH);
}

// Directories made and removed at once are ordinary churn: the watch on one that is gone before
// it is set is no error, and the status stays clean.
// What a walk cannot enter (here a loop of links followed with -L; a directory the process may
// not read is the same) is said once, however often the tree is walked, and is no fault: a
// watch stopped with a match live exits 0.
TEST_P(WatchTest, WhatAWalkCannotEnterIsSaidOnceAndIsNoFault) {
  WriteFile(m_tree / "hit.conf", "x");
  fs::create_directories(m_tree / "a");
  fs::create_directory_symlink("..", m_tree / "a/up");
  CScanSession session({"--watch", m_strWith, "-L", m_strRules, m_tree.string()});
  ASSERT_TRUE(ReadRecord(session, (m_tree / "hit.conf").string() + "\tV0"));
  WriteFile(m_strRules, R"({"hit.conf":"V1"})");  // a load, and a walk of everything
  ASSERT_TRUE(ReadRecord(session, (m_tree / "hit.conf").string() + "\tV1"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  const std::string strLoop = (m_tree / "a/up").string() + ": file system loop";
  const std::string strErr = session.Err();
  const std::size_t nFirst = strErr.find(strLoop);
  EXPECT_NE(nFirst, std::string::npos) << strErr;
  EXPECT_EQ(strErr.find(strLoop, nFirst + 1), std::string::npos) << strErr;
}

TEST_P(WatchTest, DirectoriesThatComeAndGoAreNoError) {
  CScanSession session({"--watch", m_strWith, "--no-initial-scan", m_strRules, m_tree.string()});
  WaitReady(session, m_tree / "ready/hit.conf");
  for (int i = 0; i < 3000; ++i) {
    const fs::path dir = m_tree / ("a" + std::to_string(i % 7));
    fs::create_directories(dir / "b/c");
    fs::remove_all(dir);
  }
  WaitReady(session, m_tree / "after/hit.conf");  // the churn's events are behind it
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_EQ(Complaints(session.Err()), "");
}

// The inodes of the directories whose events the watcher has the kernel drop (fanotify's ignore
// marks, as the kernel lists them).
std::vector<unsigned long> IgnoredInodes(const CScanSession& session) {
  std::vector<unsigned long> vecInodes;
  const std::string strProc = "/proc/" + std::to_string(session.Pid());
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator(strProc + "/fd", error)) {
    std::error_code linkError;
    if (fs::read_symlink(fd.path(), linkError) != "anon_inode:[fanotify]") {
      continue;
    }
    std::ifstream info(strProc + "/fdinfo/" + fd.path().filename().string());
    for (std::string strLine; std::getline(info, strLine);) {
      const std::size_t nIgnored = strLine.find(" ignored_mask:");
      if (strLine.rfind("fanotify ino:", 0) == 0 && nIgnored != std::string::npos &&
          std::stoul(strLine.substr(nIgnored + 14), nullptr, 16) != 0) {
        vecInodes.push_back(std::stoul(strLine.substr(13), nullptr, 16));
      }
    }
  }
  return vecInodes;
}

// Directories busy outside the roots, which fanotify has the kernel stop reporting, are followed
// again once they come under a root: moved in, nested, or reached through a link followed.
TEST_P(WatchTest, DirectoriesBusyOutsideTheRootsAreFollowedOnceTheyComeInside) {
  const fs::path outside = m_dir / "outside";
  fs::create_directories(outside / "moved/nested");
  fs::create_directories(outside / "linked");
  WriteFile(m_strRules, R"({"hit.conf":"V0","again.conf":"V1","probe.conf":"P"})");
  CScanSession session(
      {"--watch", m_strWith, "-L", "--no-initial-scan", m_strRules, m_tree.string()});
  WaitReady(session, m_tree / "ready/hit.conf");
  struct stat nested {};
  struct stat linked {};
  ASSERT_EQ(stat((outside / "moved/nested").c_str(), &nested), 0);
  ASSERT_EQ(stat((outside / "linked").c_str(), &linked), 0);
  // Work outside, until the kernel lists both directories as ignored where it can.
  const bool bIgnoring = GetParam() == "fanotify";
  bool bIgnored = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; !bIgnored && std::chrono::steady_clock::now() < deadline; ++i) {
    for (const char* pszDir : {"moved", "moved/nested", "linked"}) {
      WriteFile(outside / pszDir / ("work" + std::to_string(i)), "x");
    }
    const std::vector<unsigned long> vecIgnored = IgnoredInodes(session);
    bIgnored = std::count(vecIgnored.begin(), vecIgnored.end(), nested.st_ino) != 0 &&
               std::count(vecIgnored.begin(), vecIgnored.end(), linked.st_ino) != 0;
    if (!bIgnoring) {
      break;
    }
  }
  if (bIgnoring && !bIgnored) {
    std::cerr << "the kernel takes no ignore marks; what follows holds all the same\n";
  }
  fs::rename(outside / "moved", m_tree / "moved");
  WriteFile(m_tree / "moved/nested/hit.conf", "x");
  ASSERT_TRUE(ReadRecord(session, (m_tree / "moved/nested/hit.conf").string()));
  // Written after its directory's first record: reported all the same.
  WriteFile(m_tree / "moved/nested/again.conf", "x");
  ASSERT_TRUE(ReadRecord(session, (m_tree / "moved/nested/again.conf").string()));
  fs::create_directory_symlink(outside / "linked", m_tree / "link");
  WaitReady(session, m_tree / "link/probe.conf");  // the link walked
  WriteFile(outside / "linked/hit.conf", "x");     // written where the link leads
  ASSERT_TRUE(ReadRecord(session, (m_tree / "link/hit.conf").string()));
  const std::vector<unsigned long> vecIgnored = IgnoredInodes(session);
  EXPECT_EQ(std::count(vecIgnored.begin(), vecIgnored.end(), nested.st_ino), 0);
  EXPECT_EQ(std::count(vecIgnored.begin(), vecIgnored.end(), linked.st_ino), 0);
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_EQ(Complaints(session.Err()), "");
}

// A root that is not there at the start ends the watch at once, with or without the first walk;
// so does a file given as a root in a directory that is not there.
TEST_P(WatchTest, ARootThatIsNotThereIsAnErrorAtOnce) {
  const std::string strMissing = (m_dir / "missing").string();
  const std::string strFile = (m_dir / "gone/hit.conf").string();
  const struct {
    std::string strRoot;
    std::string strErr;
  } kCases[] = {
      {strMissing, "vulfix-scan: " + strMissing +
                       ": a root to watch, not there (No such file or directory): make it, or "
                       "mount what belongs there first, or leave it out of the roots "
                       "(VULFIX_ROOTS, under a unit)\n"},
      {strFile, "vulfix-scan: " + strFile +
                    ": a root to watch, not there (No such file or directory): make it, or "
                    "mount what belongs there first, or leave it out of the roots "
                    "(VULFIX_ROOTS, under a unit)\n"},
  };
  for (const auto& test : kCases) {
    for (const bool bWalkFirst : {true, false}) {
      std::vector<std::string> vecArgs = {"--watch", m_strWith, m_strRules, m_tree.string(),
                                          test.strRoot};
      if (!bWalkFirst) {
        vecArgs.insert(vecArgs.begin() + 1, "--no-initial-scan");
      }
      const vulfix_test::RunResult run = vulfix_test::RunScan(vecArgs);
      EXPECT_EQ(run.nExit, 2) << test.strRoot << bWalkFirst;
      EXPECT_EQ(run.strErr, test.strErr) << bWalkFirst;
      EXPECT_EQ(run.strOut, "") << bWalkFirst;
    }
  }
}

// A root that comes to lead to another directory (a link on the way swapped, as a deployment
// does) starts the watch again in the same process, on what it leads to now: a new start record
// (a new instance, a greater generation) and a snapshot of it, its sync a scan's; ten swaps, and
// the process goes on, spending no restart of its service. One that leads nowhere (a folder on
// the way renamed) is a root removed: its matches are withdrawn and, with none left, it ends.
TEST_P(WatchTest, ARootThatComesToLeadElsewhereIsWatchedAgainThere) {
  WriteFile(m_dir / "v1/hit.conf", "x");
  WriteFile(m_dir / "v2/hit.conf", "x");
  WriteFile(m_dir / "v2/two/hit.conf", "x");
  const std::string strLink = (m_dir / "link").string();
  fs::create_directory_symlink("v1", strLink);
  fs::create_directories(m_dir / "state");
  CScanSession session({"--watch", m_strWith, "--json",
                        "--state-directory=" + (m_dir / "state").string(), m_strRules, strLink});
  std::set<std::string> setInstances;
  long long nLastGeneration = 0;
  for (int nSwap = 0; nSwap <= 10; ++nSwap) {
    if (nSwap > 0) {
      fs::create_directory_symlink(nSwap % 2 == 1 ? "v2" : "v1", m_dir / "link.new");
      fs::rename(m_dir / "link.new", strLink);
    }
    // The sync of the run started for this swap: the 1 + nSwap-th start's.
    const std::size_t nWanted = static_cast<std::size_t>(nSwap) + 1;
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return Occurrences(strOut, "{\"event\":\"sync\"") >= nWanted;
        },
        kPatience))
        << "swap " << nSwap << "\n"
        << session.Out() << session.Err();
    const std::string& strOut = session.Out();
    const std::size_t nStart = strOut.rfind("{\"event\":\"start\"");
    const std::string strRun = strOut.substr(nStart);
    const std::size_t nInstance = strRun.find("\"instance\":\"") + 12;
    setInstances.insert(strRun.substr(nInstance, 32));
    const std::size_t nGenerationAt = strRun.find("\"generation\":") + 13;
    const long long nGeneration = std::stoll(strRun.substr(nGenerationAt));
    EXPECT_GT(nGeneration, nLastGeneration) << strRun;
    nLastGeneration = nGeneration;
    const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", m_strRules, strLink});
    EXPECT_NE(strRun.find("\"live\":" + std::to_string(nSwap % 2 == 1 ? 2 : 1) + ","),
              std::string::npos)
        << strRun;
    EXPECT_NE(strRun.find("\"sha256\":\"" + Sha256Of(scan.strOut) + "\""), std::string::npos)
        << strRun;
  }
  EXPECT_EQ(setInstances.size(), 11u);
  EXPECT_EQ(Occurrences(session.Err(),
                        ": leads to another directory now (a link on the way "
                        "swapped, a folder renamed, a mount on the way); starting "
                        "the watch again on it"),
            10u)
      << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();

  WriteFile(m_dir / "above/tree/hit.conf", "x");
  const std::string strBelow = (m_dir / "above/tree").string();
  CScanSession below({"--watch", m_strWith, m_strRules, strBelow});
  ASSERT_TRUE(ReadRecord(below, strBelow + "/hit.conf\tV0\n"));
  fs::rename(m_dir / "above", m_dir / "moved");
  EXPECT_EQ(below.Finish(), 2) << below.Err();
  for (const std::string& strSaid :
       {strBelow + ": removed or moved away; no longer watched", "no directory left to watch"s}) {
    EXPECT_NE(below.Err().find("vulfix-scan: " + strSaid + "\n"), std::string::npos) << below.Err();
  }
  EXPECT_NE(below.Out().find(strBelow + "/hit.conf\t\\withdrawn\n"), std::string::npos)
      << below.Out();
}

// A mount made, unmade or moved over a folder above a root changes where the root leads, as a
// swapped link does: to another directory (named, and the watch starts again there, in the
// same process) or nowhere (the root is gone, its match withdrawn, and with none left the watch
// ends with status 2).
TEST_P(WatchTest, AMountAboveARootMakesItLeadElsewhereOrNowhere) {
  const fs::path top = m_dir / "top";
  const fs::path other = m_dir / "other";
  const std::string strRoot = (top / "real/root").string();
  WriteFile(top / "real/root/hit.conf", "x");
  WriteFile(other / "root/hit.conf", "x");
  fs::create_directories(m_dir / "moved");
  const std::string strElsewhere =
      strRoot +
      ": leads to another directory now (a link on the way swapped, a folder renamed, a mount "
      "on the way); starting the watch again on it";
  const std::string strNowhere = strRoot + ": removed or moved away; no longer watched";
  struct Case {
    const char* pszName;
    std::function<bool()> before;  // a mount made before the start, or none
    std::function<bool()> change;
    bool bElsewhere;
  };
  const fs::path real = top / "real";
  const std::vector<Case> vecCases = {
      {"another tree bound over a folder on the way", nullptr,
       [&] { return vulfix_test::MountOrSay(other.c_str(), real, nullptr, MS_BIND); }, true},
      {"a tmpfs over a folder on the way", nullptr,
       [&] { return vulfix_test::MountOrSay("none", top, "tmpfs", 0); }, false},
      {"a mount on the way unmade",
       [&] { return vulfix_test::MountOrSay(other.c_str(), real, nullptr, MS_BIND); },
       [&] { return umount2(real.c_str(), MNT_DETACH) == 0; }, true},
      {"a mount on the way moved away",
       [&] { return vulfix_test::MountOrSay(other.c_str(), real, nullptr, MS_BIND); },
       [&] {
         return mount(real.c_str(), (m_dir / "moved").c_str(), nullptr, MS_MOVE, nullptr) == 0;
       },
       true},
  };
  for (const Case& test : vecCases) {
    SCOPED_TRACE(test.pszName);
    if (test.before != nullptr && !test.before()) {
      continue;
    }
    CScanSession session({"--watch", m_strWith, m_strRules, strRoot});
    ASSERT_TRUE(ReadRecord(session, strRoot + "/hit.conf\tV0\n"));
    if (test.change()) {
      const std::string strSaid = test.bElsewhere ? strElsewhere : strNowhere;
      EXPECT_TRUE(WaitForMessage(session, "vulfix-scan: " + strSaid + "\n")) << session.Err();
      if (test.bElsewhere) {
        // Watching on, started again: its first walk logged as a load, it ends as asked with
        // its match live.
        EXPECT_TRUE(session.WaitFor(
            [](const std::string&, const std::string& strErr) {
              return Occurrences(strErr, ": loaded ") >= 2;
            },
            kPatience))
            << session.Err();
        session.Signal(SIGTERM);
        EXPECT_EQ(session.Finish(), 0) << session.Err();
      } else {
        EXPECT_EQ(session.Finish(), 2) << session.Err();
        EXPECT_NE(session.Out().find(strRoot + "/hit.conf\t\\withdrawn\n"), std::string::npos)
            << session.Out();
      }
    } else {
      session.Signal(SIGTERM);
      session.Finish();
    }
    for (const fs::path& at : {real, top, m_dir / "moved"}) {
      while (umount2(at.c_str(), MNT_DETACH) == 0) {
      }
    }
  }
}

// A root seen through a bind mount of a part of its file system, as a container sees a volume:
// through that mount the kernel opens a directory outside the part (the host's work) by its
// handle and names it "/", which lies above every root but is no directory of the mount's. Such
// a directory is outside every root and above none: once seen, fanotify has the kernel drop its
// events, however busy it is, until it is moved in; its writes are never reported at all (each
// directory of the root hears its own). A file made or written into the root through the file
// system's own mount (as the host, or another container, writes into the volume) is the root's as
// much as one written through the mount the watch sees: under -t e, a file the host fills is no
// longer a match.
TEST_P(WatchTest, ARootBoundFromPartOfItsFileSystemHearsNothingOfTheRest) {
  const fs::path whole = m_dir / "whole";
  const fs::path view = m_dir / "view";
  fs::create_directories(whole);
  fs::create_directories(view);
  // A file system no other work of the machine's touches.
  if (!vulfix_test::MountOrSay("none", whole, "tmpfs", 0)) {
    return;
  }
  fs::create_directories(whole / "volume/sub");
  fs::create_directories(whole / "host/busy");
  if (!vulfix_test::MountOrSay((whole / "volume").c_str(), view, nullptr, MS_BIND)) {
    umount2(whole.c_str(), MNT_DETACH);
    return;
  }
  struct stat busy {};
  ASSERT_EQ(stat((whole / "host/busy").c_str(), &busy), 0);
  {
    CScanSession session({"--watch", m_strWith, "--no-initial-scan", m_strRules, view.string()});
    WaitReady(session, view / "ready/hit.conf");
    const bool bIgnoring = GetParam() == "fanotify";
    bool bIgnored = false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (int i = 0; bIgnoring && !bIgnored && std::chrono::steady_clock::now() < deadline; ++i) {
      WriteFile(whole / "host/busy" / ("hit.conf" + std::to_string(i % 2)), "x");
      const std::vector<unsigned long> vecIgnored = IgnoredInodes(session);
      bIgnored = std::count(vecIgnored.begin(), vecIgnored.end(), busy.st_ino) != 0;
    }
    EXPECT_EQ(bIgnored, bIgnoring) << "the host's busy directory is not ignored";
    WriteFile(whole / "host/busy/hit.conf", "x");   // outside: no record
    WriteFile(whole / "volume/sub/hit.conf", "x");  // through the other mount
    ASSERT_TRUE(ReadRecord(session, (view / "sub/hit.conf").string() + "\tV0\n"));
    fs::rename(whole / "host/busy", whole / "volume/busy");  // written outside, found moved in
    ASSERT_TRUE(ReadRecord(session, (view / "busy/hit.conf").string() + "\tV0\n"));
    WriteFile(whole / "volume/busy/again/hit.conf", "x");
    ASSERT_TRUE(ReadRecord(session, (view / "busy/again/hit.conf").string() + "\tV0\n"));
    const std::vector<unsigned long> vecIgnored = IgnoredInodes(session);
    EXPECT_EQ(std::count(vecIgnored.begin(), vecIgnored.end(), busy.st_ino), 0);
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    EXPECT_EQ(session.Out().find("host"), std::string::npos) << session.Out();
    EXPECT_EQ(Occurrences(session.Out(), "/hit.conf\t"), 4u) << session.Out();
    EXPECT_EQ(Complaints(session.Err()), "");
  }
  WriteFile(whole / "volume/empty/hit.conf", "");
  CScanSession empty({"--watch", m_strWith, "-t", "e", m_strRules, view.string()});
  ASSERT_TRUE(ReadRecord(empty, (view / "empty/hit.conf").string() + "\tV0\n"));
  WriteFile(whole / "volume/empty/hit.conf", "filled by the host");
  ASSERT_TRUE(ReadRecord(empty, (view / "empty/hit.conf").string() + "\t\\withdrawn\n"));
  empty.Signal(SIGTERM);
  EXPECT_EQ(empty.Finish(), 1) << empty.Err();  // no match left
  umount2(view.c_str(), MNT_DETACH);
  umount2(whole.c_str(), MNT_DETACH);
}

// Descriptors that run out during a watch are a fault, not the tree's doing: what a walk could
// not read for want of them is counted and said once at the end, and the watch exits 2, where
// an unreadable directory is no fault. Under each limit tried the watch either cannot start
// (exit 2 at once), or sees everything, or says how many entries it could not read.
TEST_P(WatchTest, DescriptorsThatRunOutAreAFaultSaidOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime takes a pipe to see whether an address can be read: with no
  // descriptor left it reports valid objects as invalid and ends the process.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(m_tree / ("d" + std::to_string(i)) / "e/f/hit.conf", "x");
  }
  bool bSawStarved = false;
  for (const long nLimit : {14, 16, 18, 20, 24}) {
    SCOPED_TRACE(nLimit);
    RunSpec run;
    run.vecArgs = {"--watch", m_strWith, m_strRules, m_tree.string()};
    run.nFileLimit = nLimit;
    CScanSession session(run);
    const bool bStarted = session.WaitFor(
        [](const std::string&, const std::string& strErr) {
          return strErr.find(": loaded ") != std::string::npos ||
                 strErr.find("cannot watch") != std::string::npos;
        },
        kPatience);
    ASSERT_TRUE(bStarted) << session.Err();
    session.Signal(SIGTERM);
    const int nExit = session.Finish();
    const std::string& strErr = session.Err();
    EXPECT_EQ(strErr.find("unreadable"), std::string::npos) << strErr;
    if (strErr.find(": loaded ") == std::string::npos) {
      EXPECT_EQ(nExit, 2) << strErr;  // refused at the start
      continue;
    }
    const std::size_t nReported = Occurrences(session.Out(), "/hit.conf\tV0\n");
    const std::size_t nSaid = Occurrences(strErr, " could not be read: Too many open files");
    if (nReported == kFiles) {
      EXPECT_EQ(nExit, 0) << strErr;
      EXPECT_EQ(nSaid, 0u) << strErr;
    } else {
      bSawStarved = true;
      EXPECT_EQ(nExit, 2) << strErr;
      EXPECT_EQ(nSaid, 1u) << strErr;
    }
  }
  EXPECT_TRUE(bSawStarved) << "no limit tried made the walks run out of descriptors";
}

// Roots given twice, or one inside another: a path reached under both is one record of the feed,
// one of `--sort`'s output, and the sync's digest is what `vulfix-scan --sort RULES ROOT... |
// sha256sum` gives for the same roots. A scan without --sort prints it for each root.
TEST_P(WatchTest, OverlappingRootsAgreeWithASortedScan) {
  WriteFile(m_tree / "hit.conf", "x");
  WriteFile(m_tree / "s/hit.conf", "x");
  WriteFile(m_tree / "s/t/hit.conf", "x");
  const std::string strTree = m_tree.string();
  const std::string strInner = (m_tree / "s").string();
  for (const std::vector<std::string>& vecRoots :
       {std::vector<std::string>{strTree, strTree}, {strTree, strInner}, {strInner, strTree}}) {
    SCOPED_TRACE(vecRoots[0] + " " + vecRoots[1]);
    std::vector<std::string> vecScan = {"--sort", m_strRules};
    vecScan.insert(vecScan.end(), vecRoots.begin(), vecRoots.end());
    const vulfix_test::RunResult scan = vulfix_test::RunScan(vecScan);
    EXPECT_EQ(scan.strOut, strTree + "/hit.conf\tV0\n" + strTree + "/s/hit.conf\tV0\n" + strTree +
                               "/s/t/hit.conf\tV0\n");
    std::vector<std::string> vecUnsorted(vecScan.begin() + 1, vecScan.end());
    EXPECT_GT(Occurrences(vulfix_test::RunScan(vecUnsorted).strOut, "\n"), 3u);
    std::vector<std::string> vecWatch = {"--watch", m_strWith, "--json", m_strRules};
    vecWatch.insert(vecWatch.end(), vecRoots.begin(), vecRoots.end());
    CScanSession session(vecWatch);
    ASSERT_TRUE(session.WaitFor(
        [](const std::string& strOut, const std::string&) {
          return strOut.find("\"event\":\"sync\"") != std::string::npos && strOut.back() == '\n';
        },
        kPatience))
        << session.Out() << session.Err();
    const std::string strSync = session.Out().substr(session.Out().find("{\"event\":\"sync\""));
    EXPECT_NE(strSync.find("\"live\":3,"), std::string::npos) << strSync;
    EXPECT_NE(strSync.find("\"sha256\":\"" + Sha256Of(scan.strOut) + "\""), std::string::npos)
        << strSync;
    EXPECT_EQ(Occurrences(session.Out(), "\"event\":\"match\""), 3u) << session.Out();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
  }
}

// As a user without privilege (the shipped unit's case), a directory's mode decides what a walk
// sees: one unreadable at the start and made readable is walked, its match reported; one made
// unreadable under a live match has it withdrawn, as a scan by the same user prints nothing
// there. With fanotify the watch is root's, who reads every directory: inotify only.
TEST_P(WatchTest, ADirectoryWhoseModeChangesIsSeenAsTheUserSeesIt) {
  if (GetParam() == "fanotify") {
    GTEST_SKIP() << "fanotify needs root, who reads every directory whatever its mode";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "run as root, which the test drops to an unprivileged user";
  }
  const fs::path closed = m_tree / "closed";
  const fs::path open = m_tree / "open";
  WriteFile(closed / "hit.conf", "x");
  WriteFile(open / "deep/hit.conf", "x");
  for (const fs::path& dir : {open, open / "deep"}) {
    fs::permissions(dir, fs::perms(0755));
  }
  fs::permissions(closed, fs::perms(0700));  // root's: the user cannot list it
  CScanSession session(AsNobody({"--watch", m_strWith, m_strRules, m_tree.string()}));
  const std::string strOpen = (open / "deep/hit.conf").string();
  ASSERT_TRUE(ReadRecord(session, strOpen + "\tV0\n"));
  EXPECT_EQ(session.Out().find((closed / "hit.conf").string()), std::string::npos);
  fs::permissions(closed, fs::perms(0755));
  EXPECT_TRUE(ReadRecord(session, (closed / "hit.conf").string() + "\tV0\n"));
  fs::permissions(open, fs::perms(0700));
  EXPECT_TRUE(ReadRecord(session, strOpen + "\t\\withdrawn\n"));
  // What a scan by the same user prints now: the match in the directory opened only.
  EXPECT_EQ(vulfix_test::RunWith(AsNobody({"--sort", m_strRules, m_tree.string()})).strOut,
            (closed / "hit.conf").string() + "\tV0\n");
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  fs::permissions(open, fs::perms(0755));
}

// As a user without privilege, a root made unreadable has its matches withdrawn, and made
// readable again is walked again as its first walk walked it, on several threads: its matches
// are reported once more, and what is made in it from then on is seen. The root keeps its own
// watch meanwhile, with nothing above it to tell when it can be read again. With fanotify the
// watch is root's, who reads every directory: inotify only.
TEST_P(WatchWalkConcurrencyTest, ARootMadeUnreadableAndReadableAgainIsWalkedAgain) {
  if (GetParam() == "fanotify") {
    GTEST_SKIP() << "fanotify needs root, who reads every directory whatever its mode";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "run as root, which the test drops to an unprivileged user";
  }
  std::vector<std::string> vecHits;
  for (int i = 0; i < 32; ++i) {
    vecHits.push_back((m_tree / ("d" + std::to_string(i)) / "e/hit.conf").string());
    WriteFile(vecHits.back(), "x");
  }
  const auto each = [&](const std::string& strTail, std::size_t nTimes) {
    return [&, strTail, nTimes](const std::string& strOut, const std::string&) {
      for (const std::string& strHit : vecHits) {
        if (Occurrences(strOut, strHit + strTail) < nTimes) {
          return false;
        }
      }
      return true;
    };
  };
  CScanSession session(AsNobody({"--watch", m_strWith, "-j4", m_strRules, m_tree.string()}));
  ASSERT_TRUE(session.WaitFor(each("\tV0\n", 1), kPatience)) << session.Out();
  fs::permissions(m_tree, fs::perms(0));
  ASSERT_TRUE(session.WaitFor(each("\t\\withdrawn\n", 1), kPatience))
      << session.Out() << session.Err();
  EXPECT_TRUE(WaitForMessage(session, m_tree.string() + ": Permission denied")) << session.Err();
  fs::permissions(m_tree, fs::perms(0755));
  ASSERT_TRUE(session.WaitFor(each("\tV0\n", 2), kPatience)) << session.Out() << session.Err();
  const std::string strNew = (m_tree / "new/hit.conf").string();
  WriteFile(strNew, "x");
  EXPECT_TRUE(ReadRecord(session, strNew + "\tV0\n"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  std::string strLive;
  for (const auto& [strPath, record] : Records(session.Out())) {
    strLive += record.second == "\\withdrawn" ? "" : strPath + "\t" + record.second + "\n";
  }
  EXPECT_EQ(strLive,
            vulfix_test::RunWith(AsNobody({"--sort", m_strRules, m_tree.string()})).strOut);
}

// A root written with extra slashes is reported as written once, by a scan and by the watch, so
// that a key holding the path as it is normally written matches in both.
TEST_P(WatchTest, ARootWrittenWithExtraSlashesIsReportedWithSingleOnes) {
  const std::string strKey = (m_tree / "www/index.php").string();
  WriteFile(m_strRules, R"({"hit.conf":"V0",")" + strKey + R"(":"W"})");
  WriteFile(strKey, "x");
  const vulfix_test::RunResult scan = vulfix_test::RunScan({m_strRules, m_tree.string() + "//"});
  EXPECT_EQ(scan.strOut, strKey + "\tW\n") << scan.strErr;
  CScanSession session(
      {"--watch", m_strWith, "--no-initial-scan", m_strRules, m_tree.string() + "/"});
  WaitReady(session, m_tree / "ready/hit.conf");
  WriteFile(strKey, "y");
  ReadRecord(session, strKey + "\tW\n");
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0);
  EXPECT_EQ(session.Out().find("//"), std::string::npos) << session.Out();
}

// A document that turns into something that never ends is refused, and the rules in force stay:
// an endless device (read up to its first NUL, where the text ends), a FIFO nobody writes to,
// and one whose writer holds it open and writes nothing (given up on after a while).
TEST_P(WatchTest, ADocumentThatNeverEndsIsRefusedAndTheRulesStay) {
  CScanSession session({"--watch", m_strWith, "--no-initial-scan", m_strRules, m_tree.string()});
  WaitReady(session, m_tree / "ready/hit.conf");
  const std::string strKept = "keeping the rules loaded at ";
  const auto keptTimes = [&] {
    std::size_t nKept = 0;
    for (std::size_t nAt = session.Err().find(strKept); nAt != std::string::npos;
         nAt = session.Err().find(strKept, nAt + 1)) {
      ++nKept;
    }
    return nKept;
  };
  const auto refusedAgain = [&](std::size_t nBefore, const std::string& strWhy) {
    session.Signal(SIGHUP);
    EXPECT_TRUE(session.WaitFor(
        [&](const std::string&, const std::string&) { return keptTimes() > nBefore; }, kPatience))
        << strWhy << ": " << session.Err();
  };
  fs::remove(m_strRules);
  fs::create_symlink("/dev/zero", m_strRules);
  refusedAgain(0, "/dev/zero");
  fs::remove(m_strRules);
  ASSERT_EQ(mkfifo(m_strRules.c_str(), 0600), 0);
  refusedAgain(1, "a FIFO without a writer");
  const int nWriter = open(m_strRules.c_str(), O_RDWR | O_CLOEXEC);  // a writer that never writes
  ASSERT_GE(nWriter, 0);
  refusedAgain(2, "a FIFO whose writer writes nothing");
  close(nWriter);
  EXPECT_NE(session.Err().find("gave up waiting for the rule document"), std::string::npos)
      << session.Err();
  // A read that failed is said as an error of its own, in its reader's words, and the rules kept
  // on the next line.
  const std::string strErr = session.Err();
  const std::size_t nUnread = strErr.find(": is a character device, not a rule document\n");
  ASSERT_NE(nUnread, std::string::npos) << strErr;
  const std::size_t nLine = strErr.rfind('\n', nUnread) + 1;  // npos + 1: the first line
  const std::size_t nNext = strErr.find('\n', nUnread) + 1;
  EXPECT_EQ(strErr.substr(nLine, nUnread - nLine), "vulfix-scan: " + m_strRules) << strErr;
  const std::string strKeptLine = "vulfix-scan: " + m_strRules + ": " + strKept;
  EXPECT_EQ(strErr.substr(nNext, strKeptLine.size()), strKeptLine) << strErr;
  WriteFile(m_tree / "later/hit.conf", "x");
  ReadRecord(session, "later/hit.conf\tV0\n");
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0);
}

}  // namespace

// Every selection option means under --watch what it means in a scan: for a directory moved in
// while the watcher runs, and in the walk after the kernel's queue overflowed, the watcher
// reports what a scan of the same tree with the same options prints.
TEST_P(WatchTest, SelectionOptionsMeanWhatTheyMeanInAScan) {
  WriteFile(m_strRules, R"({"hit.conf":"V0","hit.lnk":"LINK","hit.d":"DIR"})");
  WriteFile(m_dir / "elsewhere/hit.conf", "x");
  // Another file system, for -x, where there is one beside the scratch folder.
  fs::path other;
  struct stat scratchInfo {};
  struct stat shmInfo {};
  if (stat(m_dir.c_str(), &scratchInfo) == 0 && stat("/dev/shm", &shmInfo) == 0 &&
      scratchInfo.st_dev != shmInfo.st_dev) {
    char szOther[] = "/dev/shm/vulfix-watch-test.XXXXXX";
    ASSERT_NE(mkdtemp(szOther), nullptr);
    other = szOther;
    WriteFile(other / "hit.conf", "x");
  }
  // What each case finds: entries at every depth, links to a file and to a directory, a
  // directory a key names, an executable and an empty file.
  const auto fill = [&](const fs::path& dir) {
    WriteFile(dir / "hit.conf", "x");
    WriteFile(dir / "sub/hit.conf", "");
    WriteFile(dir / "sub/deeper/hit.conf", "x");
    WriteFile(dir / "skip/hit.conf", "x");
    fs::create_directories(dir / "sub/hit.d");
    fs::permissions(dir / "sub/deeper/hit.conf", fs::perms::owner_all);
    fs::create_symlink("hit.conf", dir / "hit.lnk");
    fs::create_directory_symlink(m_dir / "elsewhere", dir / "linked");
    if (!other.empty()) {
      fs::create_directory_symlink(other, dir / "other");
    }
  };
  fs::create_directories(m_dir / "up");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-d", "2"},
      {"-d", "3", "-t", "f"},
      {"-t", "l"},
      {"-t", "d"},
      {"-t", "x"},
      {"-t", "e"},
      {"-E", "skip", "-E", "/new/sub/deeper/"},
      {"-L"},
      {"-L", "-x"},
      {"-a"},
  };
  const long nFiles = FilesToOverflow();
  for (const std::vector<std::string>& vecOptions : cases) {
    std::string strCase;
    for (const std::string& strOption : vecOptions) {
      strCase += strOption + " ";
    }
    // -a is seen in a root written with a detour, which it takes out.
    const bool bAbsolute = !vecOptions.empty() && vecOptions[0] == "-a";
    const std::string strRoot = bAbsolute ? (m_dir / "up/../tree").string() : m_tree.string();
    const auto args = [&](std::vector<std::string> vecFirst) {
      vecFirst.insert(vecFirst.end(), vecOptions.begin(), vecOptions.end());
      vecFirst.push_back(m_strRules);
      vecFirst.push_back(strRoot);
      return vecFirst;
    };
    const auto sorted = [](const std::string& strOut) {
      std::vector<std::string> vecLines;
      std::istringstream in(strOut);
      for (std::string strLine; std::getline(in, strLine);) {
        vecLines.push_back(strLine);
      }
      std::sort(vecLines.begin(), vecLines.end());
      vecLines.erase(std::unique(vecLines.begin(), vecLines.end()), vecLines.end());
      return vecLines;
    };
    const auto waitForAll = [&](CScanSession& session, const std::vector<std::string>& vecWanted) {
      return session.WaitFor(
          [&](const std::string& strOut, const std::string&) {
            const std::vector<std::string> vecHave = sorted(strOut);
            return std::includes(vecHave.begin(), vecHave.end(), vecWanted.begin(),
                                 vecWanted.end());
          },
          kPatience);
    };

    fs::remove_all(m_tree);
    fs::create_directories(m_tree);
    fill(m_tree / "new");
    const vulfix_test::RunResult scan = vulfix_test::RunScan(args({"--sort"}));
    const std::vector<std::string> vecExpected = sorted(scan.strOut);
    ASSERT_FALSE(vecExpected.empty()) << strCase << scan.strErr;

    // A directory moved in while it runs, then every file in it written again.
    fs::remove_all(m_tree / "new");
    fs::remove_all(m_dir / "staged");
    fill(m_dir / "staged");
    {
      CScanSession session(args({"--watch", m_strWith, m_strWith, "--no-initial-scan", "--stats"}));
      WaitWatching(session, 1);  // the tree
      fs::rename(m_dir / "staged", m_tree / "new");
      EXPECT_TRUE(waitForAll(session, vecExpected)) << strCase << session.Out();
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_tree / "new")) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
          std::ofstream(entry.path(), std::ios::app) << "";
        }
      }
      // The document written after them is loaded after their records are due: once it is
      // logged, whatever they were to bring has come.
      const auto loads = [](const std::string& strErr) {
        std::size_t nLoads = 0;
        for (std::size_t n = strErr.find("loaded "); n != std::string::npos;
             n = strErr.find("loaded ", n + 1)) {
          ++nLoads;
        }
        return nLoads;
      };
      const std::size_t nLoads = loads(session.Err());
      WriteFile(m_strRules, R"({"hit.conf":"V0","hit.lnk":"LINK","hit.d":"DIR"})");
      EXPECT_TRUE(session.WaitFor(
          [&](const std::string&, const std::string& strErr) { return loads(strErr) > nLoads; },
          kPatience))
          << session.Err();
      session.Signal(SIGTERM);
      session.Finish();
      EXPECT_EQ(sorted(session.Out()), vecExpected) << strCase << "moved in";
    }

    // Walked again after the queue overflowed.
    const fs::path hold = m_dir / "hold";
    WriteFile(hold, "");
    {
      CScanSession session(Holding(args({"--watch", m_strWith, m_strWith, "--no-initial-scan"}),
                                   "VULFIX_SCAN_TEST_HOLD_EVENTS=" + hold.string()));
      WaitWatching(session, 1);
      for (long i = 0; i < nFiles; ++i) {
        WriteFile(m_tree / ("f" + std::to_string(i)), "");
      }
      fs::remove(hold);
      EXPECT_TRUE(waitForAll(session, vecExpected)) << strCase << session.Out();
      session.Signal(SIGTERM);
      session.Finish();
      EXPECT_EQ(sorted(session.Out()), vecExpected) << strCase << "walked again";
      EXPECT_NE(session.Err().find("overflowed"), std::string::npos) << session.Err();
    }
  }
  if (!other.empty()) {
    fs::remove_all(other);
  }
}

// A reload decides which file names are asked about from then on: a name only the new rules
// have is reported, a name only the old rules had is no longer, and what it matched is withdrawn.
TEST_P(WatchTest, ReloadedRulesDecideWhichNamesAreAsked) {
  CScanSession session({"--watch", m_strWith, "--no-initial-scan", m_strRules, m_tree.string()});
  WaitReady(session, m_tree / "ready/hit.conf");
  WriteFile(m_strRules, R"({"new.conf":"NEW"})");
  ASSERT_TRUE(ReadRecord(session, (m_tree / "ready/hit.conf").string() + "\t\\withdrawn\n"));
  WriteFile(m_tree / "later/hit.conf", "x");
  WriteFile(m_tree / "later/new.conf", "x");
  ASSERT_TRUE(ReadRecord(session, (m_tree / "later/new.conf").string() + "\tNEW\n"));
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_EQ(Records(session.Out()).count((m_tree / "later/hit.conf").string()), 0u)
      << session.Out();
}

// More directories than inotify may watch: the watch says how many are not watched, what the
// limit is called and what it would have to be, and its status tells the fault. The limit is the
// one of a user namespace of the watcher's own.
TEST(WatchSourceTest, MoreDirectoriesThanTheLimitOfWatchesAreCounted) {
  const fs::path dir = vulfix_test::MakeScratchDir("vulfix-watch-limit");
  ASSERT_FALSE(dir.empty());
  const std::string strRules = (dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"V"})");
  for (int i = 0; i < 30; ++i) {
    fs::create_directories(dir / "tree" / std::to_string(i));
  }
  CScanSession session({"--watch", "--watch-with=inotify", strRules, (dir / "tree").string()}, {},
                       0, 12);
  const bool bSaid = session.WaitFor(
      [](const std::string&, const std::string& strErr) {
        return strErr.find(": loaded ") != std::string::npos;
      },
      kPatience);
  if (!bSaid && session.Finish() == 125) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no user namespace of its own can be made here";
  }
  EXPECT_TRUE(bSaid) << session.Err();
  const std::string strErr = session.Err();
  EXPECT_NE(strErr.find(" of 31 directories are not watched: the limit of inotify watches "
                        "(user.max_inotify_watches = 12, counted over every process of the "
                        "user) is reached; raise it to at least "),
            std::string::npos)
      << strErr;
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 2) << strErr;
  fs::remove_all(dir);
}

// --watch-with: the line that starts the watch says which source it took, and why it fell back;
// a source asked for by name that is refused is an error at once. /proc gives no file handles.
TEST(WatchSourceTest, TheStartLineNamesTheSourceAndWhyItFellBack) {
  const fs::path dir = vulfix_test::MakeScratchDir("vulfix-watch-source");
  ASSERT_FALSE(dir.empty());
  const std::string strRules = (dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"V"})");
  const std::string strHere = dir.string();
  const bool bFanotify = vulfix_test::FanotifyRefusal(dir).empty();
  const char* const pszNoHandles = "/proc/self/fdinfo";
  struct Case {
    const char* pszSource;
    std::string strRoot;
    std::string strStart;  // the first line on standard error begins so
  };
  const std::vector<Case> cases = {
      {"inotify", strHere, "vulfix-scan: watching with inotify\n"},
      {"auto", strHere,
       bFanotify ? "vulfix-scan: watching with fanotify\n"
                 : "vulfix-scan: watching with inotify, as fanotify is refused: "},
      {"auto", pszNoHandles,
       bFanotify ? std::string("vulfix-scan: watching with inotify, as fanotify is refused: ") +
                       pszNoHandles + ": its file system gives no file handles: "
                 : "vulfix-scan: watching with inotify, as fanotify is refused: "},
  };
  for (const Case& test : cases) {
    CScanSession session(
        {"--watch", "--watch-with=" + std::string(test.pszSource), strRules, test.strRoot});
    EXPECT_TRUE(session.WaitFor(
        [](const std::string&, const std::string& strErr) {
          return strErr.find(": loaded ") != std::string::npos;
        },
        kPatience))
        << session.Err();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 1) << session.Err();
    EXPECT_EQ(session.Err().rfind(test.strStart, 0), 0u)
        << test.pszSource << " " << test.strRoot << ":\n"
        << session.Err();
  }
  // Asked for by name, refused: exit 2 with the reason, nothing watched.
  const vulfix_test::RunResult refused =
      vulfix_test::RunScan({"--watch", "--watch-with=fanotify", strRules, pszNoHandles});
  EXPECT_EQ(refused.nExit, 2);
  EXPECT_EQ(refused.strErr.rfind("vulfix-scan: cannot watch with fanotify: ", 0), 0u)
      << refused.strErr;
  EXPECT_EQ(refused.strErr.find("\n"), refused.strErr.size() - 1) << refused.strErr;
  const vulfix_test::RunResult misused = vulfix_test::RunScan({"--watch-with=fanotify", strRules});
  EXPECT_EQ(misused.nExit, 2);
  EXPECT_NE(misused.strErr.find("--watch-with works with --watch only"), std::string::npos)
      << misused.strErr;
  fs::remove_all(dir);
}

// SIGTERM as soon as the watch says it started, while the search over a large document's keys
// is still being made on a thread of its own: the watch stops as asked, not killed by a signal
// that thread took.
TEST_P(WatchTest, StopsAsAskedWhileTheKeySearchIsBeingMade) {
  std::string strDocument = "{\"hit.conf\":\"V0\"";
  for (int i = 0; i < 120000; ++i) {
    strDocument += ",\"/opt/v" + std::to_string(i) + "/lib/index.php\":\"R\"";
  }
  WriteFile(m_strRules, strDocument + "}");
  for (int nRun = 0; nRun < 3; ++nRun) {
    CScanSession session({"--watch", m_strWith, m_strRules, m_tree.string()});
    ASSERT_TRUE(WaitForMessage(session, "watching with")) << session.Err();
    session.Signal(SIGTERM);
    const int nExit = session.Finish();
    EXPECT_TRUE(nExit == 0 || nExit == 1) << nExit << "\n" << session.Err();
  }
}

// Memory that runs out for good at any point of a watch (its first walk, the source's reader,
// an event, a query) ends it with "out of memory" and exit 2, or leaves it running to stop as
// asked: never a crash, and only whole records.
TEST_P(WatchTest, RunningOutOfMemoryEndsTheWatchCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(MORVIL_COUNTS_AT_EXIT)
  GTEST_SKIP()
      << "the allocator is the sanitizer's, or gcov needs memory to write its counts at exit";
#else
  WriteFile(m_tree / "before/hit.conf", "x");
  bool bSawOutOfMemory = false;
  // Dense enough to fail in the first walk, in the source's set-up and in the events after it.
  for (long nPass = 0; nPass < 40000; nPass = nPass * 5 / 4 + 1) {
    const std::string strHow = "allocation " + std::to_string(nPass) + "+";
    CScanSession session({"--watch", m_strWith, m_strRules, m_tree.string()},
                         {std::string("LD_PRELOAD=") + MORVIL_ALLOC_PRELOAD_PATH,
                          "MORVIL_FAIL_ALLOCATION=" + std::to_string(nPass) + "+"});
    WriteFile(m_tree / ("after" + std::to_string(nPass)) / "hit.conf", "x");
    // Until it has said why it ended, or reported both files.
    session.WaitFor(
        [](const std::string& strOut, const std::string& strErr) {
          return strErr.find("out of memory") != std::string::npos ||
                 std::count(strOut.begin(), strOut.end(), '\n') >= 2;
        },
        std::chrono::seconds(3));
    const bool bEnded = session.Err().find("out of memory") != std::string::npos;
    if (!bEnded) {
      session.Signal(SIGTERM);  // else it is on its way out: its status is its own
    }
    const int nExit = session.Finish();
    EXPECT_TRUE(bEnded ? nExit == 2 : nExit == 0 || nExit == 1 || nExit == 2)
        << strHow << ": " << nExit << "\n"
        << session.Err();
    EXPECT_EQ(session.Err().find("terminate"), std::string::npos) << strHow << session.Err();
    if (!session.Out().empty()) {
      EXPECT_EQ(session.Out().back(), '\n') << strHow << ": a record cut short";
    }
    bSawOutOfMemory = bSawOutOfMemory || session.Err().find("out of memory") != std::string::npos;
  }
  EXPECT_TRUE(bSawOutOfMemory);
#endif
}

// The standard base64 of `strBytes`, padded.
std::string Base64(const std::string& strBytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string strOut;
  unsigned nBits = 0;
  int nHeld = 0;
  for (const char c : strBytes) {
    nBits = (nBits << 8) | static_cast<unsigned char>(c);
    nHeld += 8;
    while (nHeld >= 6) {
      nHeld -= 6;
      strOut += kAlphabet[(nBits >> nHeld) & 63];
    }
  }
  if (nHeld > 0) {
    strOut += kAlphabet[(nBits << (6 - nHeld)) & 63];
  }
  while (strOut.size() % 4 != 0) {
    strOut += '=';
  }
  return strOut;
}

// The document's digest, in the start record and in the load lines (the first and a reload's),
// is what `sha256sum` gives for the file, the bytes after a NUL included, which the plug-in never
// reads.
TEST_P(WatchTest, TheDocumentsDigestIsTheFilesSha256sum) {
  WriteFile(m_strRules, R"({"hit.conf":"V0"})"s + '\0' + "{garbage");
  const std::string strFirst = Sha256Sum(m_strRules);
  ASSERT_EQ(strFirst.size(), 64u);
  CScanSession session({"--watch", m_strWith, "--json", m_strRules, m_tree.string()});
  ASSERT_TRUE(WaitForMessage(session, "\"log\":\"load\"")) << session.Err();
  EXPECT_NE(session.Out().find("\"sha256\":\"" + strFirst + "\""), std::string::npos)
      << session.Out();
  EXPECT_NE(session.Err().find("\"sha256\":\"" + strFirst + "\""), std::string::npos)
      << session.Err();
  WriteFile(m_strRules, R"({"hit.conf":"V1"})"s + '\0' + "{other garbage");
  const std::string strSecond = Sha256Sum(m_strRules);
  ASSERT_TRUE(WaitForMessage(session, "\"sha256\":\"" + strSecond + "\"")) << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 1) << session.Err();
}

// A root whose name is not UTF-8 comes in the start record as "roots_base64", every root
// encoded; with UTF-8 names, as "roots". Either way the record is JSON a strict consumer reads.
TEST_P(WatchTest, TheStartRecordCarriesRootsThatAreNotUtf8AsBase64) {
  const fs::path odd = m_dir / "caf\xe9";
  fs::create_directories(odd);
  const fs::path plain = m_dir / "caf\xc3\xa9";
  fs::create_directories(plain);
  struct Case {
    std::vector<std::string> vecRoots;
    std::string strField;
  };
  const std::vector<Case> vecCases = {
      {{m_tree.string(), plain.string()},
       "\"roots\":[\"" + m_tree.string() + "\",\"" + plain.string() + "\"]"},
      {{m_tree.string(), odd.string()},
       "\"roots_base64\":[\"" + Base64(m_tree.string()) + "\",\"" + Base64(odd.string()) + "\"]"},
  };
  for (const Case& test : vecCases) {
    std::vector<std::string> vecArgs = {"--watch", m_strWith, "--json", m_strRules};
    vecArgs.insert(vecArgs.end(), test.vecRoots.begin(), test.vecRoots.end());
    CScanSession session(vecArgs);
    ASSERT_TRUE(WaitForLines(session, 1)) << session.Err();
    const std::string strStart = session.Out().substr(0, session.Out().find('\n'));
    EXPECT_NE(strStart.find(test.strField), std::string::npos) << strStart;
    EXPECT_EQ(Occurrences(strStart, "\"roots"), 1u) << strStart;
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 1) << session.Err();
  }
}

// A service manager that stops reading its socket stops nothing: the readiness and watchdog
// messages that find its queue full are dropped and counted in the state line, the watch goes
// on reporting, and SIGTERM ends it.
TEST_P(WatchTest, AServiceManagerThatStopsReadingStopsNothing) {
  vulfix_testkit::CJournalSocket manager((m_dir / "notify").string());
  ASSERT_TRUE(manager.Ok());
  // A watchdog every millisecond: the socket's queue (net.unix.max_dgram_qlen) fills at once.
  CScanSession session({"--watch", m_strWith, "--stats", m_strRules, m_tree.string()},
                       {"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=2000"});
  WaitReady(session, m_tree / "ready/hit.conf");
  // Files made one after another, each reported, for longer than the queue takes to fill.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const fs::path file = m_tree / ("f" + std::to_string(i)) / "hit.conf";
    WriteFile(file, "x");
    ASSERT_TRUE(ReadRecord(session, file.string() + "\tV0\n"));
  }
  session.Signal(SIGTERM);
  EXPECT_TRUE(EndsInTime(session)) << "SIGTERM not heeded";
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  const std::size_t nAt = session.Err().find(" notifications dropped");
  ASSERT_NE(nAt, std::string::npos) << session.Err();
  const std::size_t nStart = session.Err().rfind(' ', nAt - 1) + 1;
  EXPECT_GT(std::stoll(session.Err().substr(nStart, nAt - nStart)), 0) << session.Err();
}

// A signal in the first moments of a watch, before its loop reads signals (here while it waits
// for its document from a FIFO), waits for it: the watch starts, sees it, and ends as asked
// with 0 or 1, never by the signal's default action.
TEST_P(WatchTest, ASignalInTheFirstMomentsEndsTheWatchAsAsked) {
  const fs::path fifo = m_dir / "rules.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const int nSignal : {SIGTERM, SIGINT}) {
    CScanSession session({"--watch", m_strWith, fifo.string(), m_tree.string()});
    const int nWriter = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once it reads the document
    ASSERT_GE(nWriter, 0);
    session.Signal(nSignal);
    const std::string strDocument = R"({"hit.conf":"V0"})";
    ASSERT_EQ(write(nWriter, strDocument.data(), strDocument.size()),
              static_cast<ssize_t>(strDocument.size()));
    close(nWriter);
    EXPECT_EQ(session.Finish(), 1) << nSignal << "\n" << session.Err();
  }
}

// A signal that comes before anything of the program's own has run but the first thing, while
// a library's constructor still takes its time (a library preloaded here holds the start until
// the test lets it go), waits for the watch as well: 200 processes, each sent SIGTERM or SIGINT
// 1 to 5 ms after its exec, each ends as asked, with 0 or 1, never killed by the signal's default
// action. The exit status decides, not when the signal came: it is sent only once the
// constructor has begun, since the dynamic loader's mapping of the libraries, before any code of
// the program, may take longer than a millisecond on a busy machine.
TEST(WatchStartTest, ASignalBeforeAnyConstructorHasRunEndsTheWatchAsAsked) {
  const fs::path dir = vulfix_test::MakeScratchDir("vulfix-watch-start");
  ASSERT_FALSE(dir.empty());
  WriteFile(dir / "rules.json", R"({"hit.conf":"H"})");
  WriteFile(dir / "tree/hit.conf", "x");
  const std::string strErr = (dir / "err").string();
  const std::vector<std::string> vecArgs = {VULFIX_SCAN_PATH, "--watch", "--watch-with=inotify",
                                            (dir / "rules.json").string(), (dir / "tree").string()};
  // A preloaded library comes before the sanitizer's runtime in the list of libraries, which
  // AddressSanitizer takes for a mistake unless told.
  const char* pszAsan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> vecEnv = {
      "LD_PRELOAD="s + MORVIL_START_HOLD_PATH, "MORVIL_HOLD_START_FD=3",
      "ASAN_OPTIONS="s + (pszAsan != nullptr ? pszAsan + ":"s : "") + "verify_asan_link_order=0"};
  for (char** ppsz = environ; *ppsz != nullptr; ++ppsz) {
    const std::string strVar = *ppsz;
    if (strVar.rfind("LD_PRELOAD=", 0) != 0 && strVar.rfind("ASAN_OPTIONS=", 0) != 0) {
      vecEnv.push_back(strVar);
    }
  }
  std::vector<char*> argv;
  for (const std::string& strArg : vecArgs) {
    argv.push_back(const_cast<char*>(strArg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& strVar : vecEnv) {
    envp.push_back(const_cast<char*>(strVar.c_str()));
  }
  envp.push_back(nullptr);
  constexpr int kProcesses = 200;
  int nKilled = 0;
  int nEnded = 0;
  for (int n = 0; n < kProcesses; ++n) {
    const int nSignal = n % 2 == 0 ? SIGTERM : SIGINT;
    int hold[2];
    int exec[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold), 0);
    ASSERT_EQ(pipe2(exec, O_CLOEXEC), 0);
    const pid_t nPid = fork();
    ASSERT_GE(nPid, 0);
    if (nPid == 0) {
      const int nNull = open("/dev/null", O_RDWR);
      const int nErr = open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (nNull < 0 || nErr < 0 || dup2(hold[1], 3) != 3 || dup2(nNull, 0) != 0 ||
          dup2(nNull, 1) != 1 || dup2(nErr, 2) != 2) {
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(hold[1]);
    close(exec[1]);
    char cByte = 0;
    EXPECT_EQ(read(exec[0], &cByte, 1), 0) << "exec";  // its end closes at the exec
    const auto execAt = std::chrono::steady_clock::now();
    close(exec[0]);
    pollfd begun{hold[0], POLLIN, 0};
    EXPECT_EQ(poll(&begun, 1, 60000), 1) << "the constructor never began";
    EXPECT_EQ(read(hold[0], &cByte, 1), 1);
    // The moment is the point here: early in the start, as a service manager that stops a unit
    // just started sends it.
    std::this_thread::sleep_until(execAt + std::chrono::milliseconds(1 + n % 5));
    kill(nPid, nSignal);
    EXPECT_EQ(write(hold[0], "g", 1), 1);
    close(hold[0]);
    int nStatus = 0;
    ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
    if (WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal) {
      ++nKilled;
    } else if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) <= 1) {
      ++nEnded;
    } else {
      std::ifstream err(strErr);
      ADD_FAILURE() << "process " << n << ": status " << nStatus << "\n" << err.rdbuf();
    }
  }
  EXPECT_EQ(nKilled, 0);
  EXPECT_EQ(nEnded, kProcesses);
  std::error_code error;
  fs::remove_all(dir, error);
}

INSTANTIATE_TEST_SUITE_P(Sources, WatchTest, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& source) {
                           return source.param;
                         });
INSTANTIATE_TEST_SUITE_P(Sources, WatchReloadConcurrencyTest,
                         ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& source) {
                           return source.param;
                         });
INSTANTIATE_TEST_SUITE_P(Sources, WatchWalkConcurrencyTest,
                         ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& source) {
                           return source.param;
                         });
