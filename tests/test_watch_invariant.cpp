// What --watch keeps true: once the tree and the rules have been quiet, the matches it has
// reported and not withdrawn are exactly what a fresh --sort scan prints, with the same options
// and roots and the rules in force. Each way this once broke is a case of the table below, and a
// seeded property test drives random sequences of tree and rule operations against a scan.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ScanRunner.h"
#include "SeededRuns.h"

namespace {

namespace fs = std::filesystem;
using vulfix_test::CScanSession;
using vulfix_test::Occurrences;
using vulfix_test::WriteFile;

constexpr auto kPatience = std::chrono::seconds(60);

using MatchSet = std::map<std::string, std::string>;  // path, rule text

// The matches in force after text records: "PATH<TAB>RULE" reports or corrects one,
// "PATH<TAB>\withdrawn" withdraws it.
MatchSet LiveSet(const std::string& strOut) {
  MatchSet live;
  std::istringstream in(strOut);
  for (std::string strLine; std::getline(in, strLine);) {
    const std::size_t nTab = strLine.find('\t');
    if (nTab == std::string::npos) {
      ADD_FAILURE() << "not a record: " << strLine;
      continue;
    }
    if (strLine.compare(nTab + 1, std::string::npos, "\\withdrawn") == 0) {
      live.erase(strLine.substr(0, nTab));
    } else {
      live[strLine.substr(0, nTab)] = strLine.substr(nTab + 1);
    }
  }
  return live;
}

// The loads logged and the documents refused, each one line.
std::size_t Loads(const std::string& strErr) {
  return Occurrences(strErr, ": loaded ") + Occurrences(strErr, "keeping the rules loaded at");
}

class WatchInvariantTest : public vulfix_test::CWatchSourceTest {
 protected:
  void SetUp() override {
    m_dir = vulfix_test::MakeScratchDir("vulfix-watch-invariant");
    ASSERT_FALSE(m_dir.empty());
    m_tree = m_dir / "tree";
    fs::create_directories(m_tree);
    ChooseSource(m_dir);
    m_probe = (m_tree / "quiet.probe").string();
  }
  void TearDown() override {
    Unmount();
    std::error_code error;  // a tree left deeper than a path can name is not worth a throw
    fs::remove_all(m_dir, error);
  }

  // Mounts the directory `from` at `at` as well (both made first), to be undone by Unmount().
  // Where the process may not mount, says why; it fails where VULFIX_TEST_REQUIRE_MOUNT is set
  // (CI, where root may).
  bool BindMount(const fs::path& from, const fs::path& at) {
    fs::create_directories(from);
    return Mount(from.c_str(), at, nullptr, MS_BIND);
  }
  // Mounts a fresh tmpfs at `at` (made first), as BindMount() does.
  bool MountTmpfs(const fs::path& at) { return Mount("none", at, "tmpfs", 0); }
  bool Mount(const char* pszSource, const fs::path& at, const char* pszType, unsigned long nFlags) {
    if (!vulfix_test::MountOrSay(pszSource, at, pszType, nFlags)) {
      return false;
    }
    m_vecMounts.push_back(at.string());
    return true;
  }
  // Undoes the mounts Mount() made, the last first.
  void Unmount() {
    for (auto it = m_vecMounts.rbegin(); it != m_vecMounts.rend(); ++it) {
      umount2(it->c_str(), MNT_DETACH);
    }
    m_vecMounts.clear();
  }

  // A rule document with the probe's rule and `strRules` ("\"key\":\"rule\"" pairs).
  static std::string Document(const std::string& strRules) {
    return R"({"quiet.probe":"Q")" + (strRules.empty() ? "" : "," + strRules) + "}";
  }

  // Waits until the watcher has answered everything done before the call: a probe made and
  // removed in the first root, whose withdrawal is answered after every event before it, under
  // each name the first root is given by as well (m_vecProbeAliases).
  void Quiesce(CScanSession& session) {
    std::vector<std::string> vecNames = {m_probe};
    vecNames.insert(vecNames.end(), m_vecProbeAliases.begin(), m_vecProbeAliases.end());
    const auto counts = [&](const std::string& strOut, const char* pszTail) {
      std::vector<std::size_t> vecCounts;
      for (const std::string& strName : vecNames) {
        vecCounts.push_back(Occurrences(strOut, strName + pszTail));
      }
      return vecCounts;
    };
    const auto allGrew = [&](const std::vector<std::size_t>& vecBefore, const char* pszTail) {
      return [&, pszTail](const std::string& strOut, const std::string&) {
        const std::vector<std::size_t> vecNow = counts(strOut, pszTail);
        for (std::size_t i = 0; i < vecNow.size(); ++i) {
          if (vecNow[i] <= vecBefore[i]) {
            return false;
          }
        }
        return true;
      };
    };
    const std::vector<std::size_t> vecMade = counts(session.Out(), "\tQ\n");
    const std::vector<std::size_t> vecGone = counts(session.Out(), "\t\\withdrawn\n");
    WriteFile(m_probe, m_strProbeText);
    ASSERT_TRUE(session.WaitFor(allGrew(vecMade, "\tQ\n"), kPatience))
        << "the probe was never reported:\n"
        << session.Out() << session.Err();
    fs::remove(m_probe);
    ASSERT_TRUE(session.WaitFor(allGrew(vecGone, "\t\\withdrawn\n"), kPatience))
        << "the probe was never withdrawn:\n"
        << session.Out() << session.Err();
  }

  // Waits until more than `nBefore` loads are logged or refused.
  static bool WaitForLoad(CScanSession& session, std::size_t nBefore) {
    return session.WaitFor(
        [&](const std::string&, const std::string& strErr) { return Loads(strErr) > nBefore; },
        kPatience);
  }

  // Compares what the watcher holds with what a scan prints: `vecArgs` are its options, the
  // rule document and the roots. A difference is told path by path, with the records unless
  // `bRecords` is false (a churn's are too many to read).
  void ExpectScanned(const CScanSession& session, std::vector<std::string> vecArgs,
                     const std::string& strWhere, bool bRecords = true) {
    MatchSet live = LiveSet(session.Out());
    live.erase(m_probe);
    for (const std::string& strAlias : m_vecProbeAliases) {
      live.erase(strAlias);
    }
    vecArgs.insert(vecArgs.begin(), "--sort");
    const vulfix_test::RunResult scan = vulfix_test::RunScan(vecArgs);
    ASSERT_LE(scan.nExit, 1) << strWhere << ": " << scan.strErr;
    const MatchSet scanned = LiveSet(scan.strOut);
    std::string strDifference;
    for (const auto& [strPath, strRule] : scanned) {
      const auto it = live.find(strPath);
      if (it == live.end()) {
        strDifference += "lost: " + strPath + "\t" + strRule + "\n";
      } else if (it->second != strRule) {
        strDifference += "stale: " + strPath + "\t" + it->second + ", not " + strRule + "\n";
      }
    }
    for (const auto& [strPath, strRule] : live) {
      if (scanned.count(strPath) == 0) {
        strDifference += "stale: " + strPath + "\t" + strRule + ", not there\n";
      }
    }
    EXPECT_EQ(strDifference, "") << strWhere
                                 << (bRecords ? "\nrecords:\n" + session.Out() : std::string());
  }

  fs::path m_dir;
  fs::path m_tree;
  std::string m_probe;
  std::string m_strProbeText = "x";            // what the probe holds
  std::vector<std::string> m_vecMounts;        // made by Mount()
  std::vector<std::string> m_vecProbeAliases;  // the probe under the first root's other names
};

// One case for each way the watcher once told less than the truth. `before` builds the tree and
// the document before it starts and returns the document's path as given; `during` changes
// them while it runs; once `strAwait` is reported (when set) and all is quiet, the watcher must
// hold what a scan finds.
TEST_P(WatchInvariantTest, EachFaultOnceFound) {
  struct Case {
    const char* pszName;
    std::function<std::string()> before;
    std::function<void(CScanSession&)> during;
    std::string strAwait;  // a record that shows a load took effect, below m_tree
    std::vector<std::string> vecOptions = {};    // of the watch and the scan
    std::vector<std::string> vecMoreRoots = {};  // after m_tree, for both
  };
  const std::string strRules = (m_dir / "rules.json").string();
  const fs::path& tree = m_tree;
  const fs::path& dir = m_dir;
  const std::vector<Case> cases = {
      {"a rule added applies to the files already there",
       [&] {
         WriteFile(tree / "CHANGES", "x");
         WriteFile(tree / "hit.conf", "x");
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession&) { WriteFile(strRules, Document(R"("hit.conf":"H","CHANGES":"C")")); },
       "CHANGES\tC\n"},
      {"a rule removed or changed withdraws or corrects what it matched",
       [&] {
         WriteFile(tree / "hit.conf", "x");
         WriteFile(tree / "a/CHANGES", "x");
         WriteFile(strRules, Document(R"("hit.conf":"H","CHANGES":"C")"));
         return strRules;
       },
       [&](CScanSession&) { WriteFile(strRules, Document(R"("hit.conf":"H2")")); },
       "hit.conf\tH2\n"},
      {"files removed or moved away, and a directory moved away",
       [&] {
         for (const char* pszPath : {"hit.conf", "d/hit.conf", "e/f/hit.conf", "g/hit.conf"}) {
           WriteFile(tree / pszPath, "x");
         }
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession&) {
         fs::remove(tree / "hit.conf");
         fs::rename(tree / "d/hit.conf", dir / "away.conf");
         fs::rename(tree / "e", dir / "e-away");
         fs::remove_all(tree / "g");
       },
       ""},
      {"a sibling whose name shares a prefix",
       [&] {
         fs::create_directories(tree / "a/s");
         fs::create_directories(tree / "a.b");
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession& session) {
         fs::rename(tree / "a", tree / "c");
         fs::remove(tree / "a.b");
         fs::create_directory(tree / "a");
         Quiesce(session);
         fs::remove(tree / "a");
         WriteFile(tree / "c/s/hit.conf", "x");
       },
       "c/s/hit.conf\tH\n"},
      {"hard links, and a file made with O_TMPFILE and linkat",
       [&] {
         WriteFile(dir / "elsewhere.conf", "x");
         fs::create_directories(tree / "t");
         WriteFile(strRules, Document(R"("hit.conf":"H","made.conf":"M")"));
         return strRules;
       },
       [&](CScanSession&) {
         fs::create_hard_link(dir / "elsewhere.conf", tree / "hit.conf");
         const int nFd = open((tree / "t").c_str(), O_TMPFILE | O_WRONLY, 0644);
         ASSERT_GE(nFd, 0);
         ASSERT_EQ(write(nFd, "x", 1), 1);
         const std::string strFd = "/proc/self/fd/" + std::to_string(nFd);
         ASSERT_EQ(linkat(AT_FDCWD, strFd.c_str(), AT_FDCWD, (tree / "t/made.conf").c_str(),
                          AT_SYMLINK_FOLLOW),
                   0);
         close(nFd);
       },
       "t/made.conf\tM\n"},
      {"a document reached through a link that is swapped",
       [&] {
         WriteFile(tree / "hit.conf", "x");
         WriteFile(dir / "conf/v1/rules.json", Document(R"("hit.conf":"V1")"));
         fs::create_directory_symlink("v1", dir / "conf/data");
         return (dir / "conf/data/rules.json").string();
       },
       [&](CScanSession&) {
         WriteFile(dir / "conf/v2/rules.json", Document(R"("hit.conf":"V2")"));
         fs::create_directory_symlink("v2", dir / "conf/data.tmp");
         fs::rename(dir / "conf/data.tmp", dir / "conf/data");
       },
       "hit.conf\tV2\n"},
      {"the document's folder in the tree, renamed away and back, then edited",
       [&] {
         WriteFile(tree / "hit.conf", "x");
         WriteFile(tree / "late.conf", "x");
         WriteFile(tree / "conf/rules.json", Document(R"("hit.conf":"H")"));
         return (tree / "conf/rules.json").string();
       },
       [&](CScanSession& session) {
         fs::rename(tree / "conf", tree / "conf.away");
         Quiesce(session);
         fs::rename(tree / "conf.away", tree / "conf");
         Quiesce(session);
         WriteFile(tree / "conf/rules.json", Document(R"("hit.conf":"H","late.conf":"L")"));
       },
       "late.conf\tL\n"},
      {"-L: a link to a directory removed takes what was found through it, one made is followed",
       [&] {
         WriteFile(dir / "target/hit.conf", "x");
         WriteFile(dir / "other/sub/hit.conf", "x");
         fs::create_directory_symlink(dir / "target", tree / "gone");
         fs::create_directory_symlink(dir / "target", tree / "swapped");
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession& session) {
         fs::remove(tree / "gone");
         fs::create_directory_symlink(dir / "other", tree / "swapped.tmp");
         fs::rename(tree / "swapped.tmp", tree / "swapped");
         Quiesce(session);
         WriteFile(dir / "target/later/hit.conf", "x");  // reached through no link now
         WriteFile(dir / "other/sub/later.conf", "x");
       },
       "",
       {"-L"}},
      {"-t e: a file filled, one emptied by truncate(2), a directory's first entry and its last",
       [&] {
         WriteFile(tree / "filled.conf", "");
         WriteFile(tree / "emptied.conf", "x");
         fs::create_directories(tree / "first.d");
         WriteFile(tree / "last.d/only", "");
         WriteFile(strRules,
                   Document(R"("filled.conf":"F","emptied.conf":"E","first.d":"D","last.d":"L")"));
         return strRules;
       },
       [&](CScanSession&) {
         std::ofstream(tree / "filled.conf", std::ios::app) << "x";   // soon after the walk
         ASSERT_EQ(truncate((tree / "emptied.conf").c_str(), 0), 0);  // no close to be seen
         WriteFile(tree / "first.d/entry", "");
         fs::remove(tree / "last.d/only");
       },
       "last.d\tL\n",
       {"-t", "e"}},
      {"one directory given as several roots: through a link, with '/.', nested through a link",
       [&] {
         WriteFile(tree / "hit.conf", "x");
         fs::create_directories(tree / "sub");
         fs::create_directory_symlink(tree, dir / "alias");
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession&) {
         WriteFile(tree / "sub/new/hit.conf", "x");
         WriteFile(tree / "later/hit.conf", "x");
         fs::remove(tree / "hit.conf");
       },
       "",
       {},
       {(dir / "alias").string(), (tree / ".").string(), (dir / "alias/sub").string()}},
      {"a directory bind-mounted inside the root, reached at two paths",
       [&]() -> std::string {
         WriteFile(tree / "a/hit.conf", "x");
         if (!BindMount(tree / "a", tree / "bind")) {
           return "";
         }
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession&) {
         WriteFile(tree / "a/n/hit.conf", "x");
         WriteFile(tree / "bind/m/hit.conf", "x");
         fs::remove(tree / "a/hit.conf");
       },
       ""},
      {"a file system mounted below the root after the start over a match, written in, unmounted",
       [&] {
         WriteFile(tree / "m/hit.conf", "x");
         WriteFile(tree / "m/under/hit.conf", "x");
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession& session) {
         if (!MountTmpfs(tree / "m")) {
           return;
         }
         WriteFile(tree / "m/new/hit.conf", "x");
         Quiesce(session);
         ExpectScanned(session, {strRules, tree.string()}, "mounted");
         WriteFile(tree / "m/later/hit.conf", "x");
         Unmount();
       },
       ""},
      {"a directory bind-mounted inside the root after the start",
       [&] {
         WriteFile(tree / "a/hit.conf", "x");
         fs::create_directories(tree / "b");
         WriteFile(strRules, Document(R"("hit.conf":"H")"));
         return strRules;
       },
       [&](CScanSession& session) {
         if (!BindMount(tree / "a", tree / "b")) {
           return;
         }
         Quiesce(session);
         WriteFile(tree / "a/n/hit.conf", "x");
       },
       ""},
  };
  for (const Case& test : cases) {
    fs::remove_all(m_tree);
    for (const char* pszOutside : {"conf", "target", "other"}) {
      fs::remove_all(m_dir / pszOutside);
    }
    fs::remove(m_dir / "alias");
    fs::create_directories(m_tree);
    const std::string strDocument = test.before();
    if (strDocument.empty()) {
      continue;  // it cannot be set up here, and says why
    }
    // Under -t e only an empty probe is selected.
    m_strProbeText =
        std::find(test.vecOptions.begin(), test.vecOptions.end(), "e") != test.vecOptions.end()
            ? ""
            : "x";
    m_vecProbeAliases.clear();
    for (const std::string& strRoot : test.vecMoreRoots) {
      std::error_code error;
      if (fs::equivalent(strRoot, m_tree, error)) {
        m_vecProbeAliases.push_back(strRoot + "/quiet.probe");
      }
    }
    std::vector<std::string> vecArgs = {"--watch", m_strWith};
    vecArgs.insert(vecArgs.end(), test.vecOptions.begin(), test.vecOptions.end());
    vecArgs.insert(vecArgs.end(), {strDocument, m_tree.string()});
    vecArgs.insert(vecArgs.end(), test.vecMoreRoots.begin(), test.vecMoreRoots.end());
    CScanSession session(vecArgs);
    Quiesce(session);
    test.during(session);
    if (!test.strAwait.empty()) {
      const std::string strRecord = (m_tree / test.strAwait).string();
      EXPECT_TRUE(session.WaitFor(
          [&](const std::string& strOut, const std::string&) {
            return strOut.find(strRecord) != std::string::npos;
          },
          kPatience))
          << test.pszName << ": no " << strRecord << "\n"
          << session.Out() << session.Err();
    }
    Quiesce(session);
    std::vector<std::string> vecScan = test.vecOptions;
    vecScan.insert(vecScan.end(), {strDocument, m_tree.string()});
    vecScan.insert(vecScan.end(), test.vecMoreRoots.begin(), test.vecMoreRoots.end());
    ExpectScanned(session, vecScan, test.pszName);
    session.Signal(SIGTERM);
    // Stopped: 0 with matches live, 1 without.
    const int nExit = session.Finish();
    EXPECT_EQ(nExit, LiveSet(session.Out()).empty() ? 1 : 0)
        << test.pszName << ": " << session.Err();
    Unmount();
  }
}

// With --json the watch writes events: a match (new, or its rule changed) and a withdrawal, a
// path that is not valid UTF-8 under "path_base64" as in a scan; with -0 a withdrawal is the
// path and a tab, NUL-ended.
// The SHA-256 of `strText` as sha256sum gives it.
std::string Sha256Sum(const fs::path& scratch, const std::string& strText) {
  const fs::path file = scratch / "digested";
  WriteFile(file, strText);
  std::string strDigest;
  if (FILE* pPipe = popen(("sha256sum < '" + file.string() + "'").c_str(), "r")) {
    char szDigest[65] = {};
    if (std::fread(szDigest, 1, 64, pPipe) == 64) {
      strDigest = szDigest;
    }
    pclose(pPipe);
  }
  fs::remove(file);
  return strDigest;
}

// A consumer of the JSON feed: the view of one host it rebuilds from the records alone.
struct FeedConsumer {
  // The digest of a view, as a sync's (the SHA-256 of what a sorted scan prints for it).
  std::function<std::string(const MatchSet&)> digest;
  MatchSet view;
  std::vector<std::pair<long long, std::string>> vecChanges;  // seq and path of each change
  std::size_t nStarts = 0;
  std::size_t nContinued = 0;  // starts that continued the run held
  std::string strInstance;
  long long nGeneration = -1;
  long long nLastSeq = 0;
  std::vector<std::pair<std::size_t, std::string>> vecSyncs;  // live count and digest, each sync
  std::size_t nLinesRead = 0;

  // Takes the complete lines of `strOut` not read yet.
  void Read(const std::string& strOut) {
    std::istringstream in(strOut);
    std::size_t nLine = 0;
    for (std::string strLine; std::getline(in, strLine) && !in.eof(); ++nLine) {
      if (nLine < nLinesRead) {
        continue;
      }
      ++nLinesRead;
      rapidjson::Document record;
      ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
      ASSERT_TRUE(record.HasMember("event") && !record.HasMember("log")) << strLine;
      const std::string strEvent = record["event"].GetString();
      // Every record says which run of which host wrote it.
      ASSERT_TRUE(record.HasMember("instance") && record.HasMember("generation") &&
                  record.HasMember("host") && record.HasMember("seq"))
          << strLine;
      if (strEvent == "start") {
        // A start that continues the run this consumer holds, whose set it holds as that run
        // left it, keeps it: only the differences follow. Any other drops it: a whole snapshot
        // follows.
        const bool bContinues = record.HasMember("continues") &&
                                record["continues"].GetString() == strInstance &&
                                record["continues_live"].GetUint64() == view.size() && digest &&
                                record["continues_sha256"].GetString() == digest(view);
        EXPECT_EQ(bContinues, record.HasMember("continues")) << "a continuation refused";
        EXPECT_EQ(record["snapshot"].GetBool(), !bContinues) << strLine;
        if (!bContinues) {
          view.clear();
        }
        ++nStarts;
        nContinued += bContinues ? 1 : 0;
        strInstance = record["instance"].GetString();
        EXPECT_GT(record["generation"].GetInt64(), nGeneration) << "a later run sorts later";
        nGeneration = record["generation"].GetInt64();
        EXPECT_EQ(record["seq"].GetInt64(), 0);
        nLastSeq = 0;
        continue;
      }
      EXPECT_EQ(record["instance"].GetString(), strInstance) << strLine;
      EXPECT_EQ(record["generation"].GetInt64(), nGeneration) << strLine;
      ASSERT_EQ(record["seq"].GetInt64(), nLastSeq + 1) << "a gap or a repeat: " << strLine;
      nLastSeq = record["seq"].GetInt64();
      const std::string strTime = record["time"].GetString();
      EXPECT_EQ(strTime.size(), 24u) << strTime;
      EXPECT_EQ(strTime.back(), 'Z') << strTime;
      if (strEvent == "match") {
        view[record["path"].GetString()] = record["rule"].GetString();
      } else if (strEvent == "clear") {
        EXPECT_EQ(view.erase(record["path"].GetString()), 1u) << "cleared, never matched";
      } else if (strEvent == "sync") {
        EXPECT_EQ(record["live"].GetUint64(), view.size());
        vecSyncs.emplace_back(view.size(), record["sha256"].GetString());
      } else if (strEvent == "change") {
        // What became of a live match's file: the set is as it was.
        EXPECT_EQ(view.count(record["path"].GetString()), 1u)
            << "a change of no match: " << strLine;
        vecChanges.emplace_back(nLastSeq, record["path"].GetString());
      } else {
        ADD_FAILURE() << "no such record: " << strLine;
      }
    }
  }
};

// What a log pipeline keeps from the JSON feed, the last record per path, rebuilt across a
// restart during which files were removed and made: after each sync it equals a fresh scan,
// whose text output has the sync's digest; the records are numbered without gaps; appends to a
// file that keeps its rule add nothing.
TEST_P(WatchInvariantTest, AConsumerRebuildsTheTruthFromTheFeedAcrossRestarts) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, Document(R"("hit.conf":"H","other.conf":"O")"));
  for (const char* pszFile : {"a/hit.conf", "b/hit.conf", "b/c/other.conf", "d/none.txt"}) {
    WriteFile(m_tree / pszFile, "x");
  }
  FeedConsumer consumer;
  consumer.digest = [this](const MatchSet& view) {
    std::string strText;
    for (const auto& [strPath, strRule] : view) {  // the tree's names need no escape
      strText += strPath + "\t" + strRule + "\n";
    }
    return Sha256Sum(m_dir, strText);
  };
  const auto expectScanned = [&](const std::string& strWhen) {
    const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, m_tree.string()});
    EXPECT_EQ(consumer.view, LiveSet(scan.strOut)) << strWhen;
    ASSERT_FALSE(consumer.vecSyncs.empty()) << strWhen;
    EXPECT_EQ(consumer.vecSyncs.back().second, Sha256Sum(m_dir, scan.strOut)) << strWhen;
  };
  const auto syncs = [&](CScanSession& session, std::size_t nWanted) {
    EXPECT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return Occurrences(strOut, "\"event\":\"sync\"") >= nWanted;
        },
        kPatience))
        << session.Out();
    consumer.Read(session.Out());
  };
  std::string strFirstInstance;
  // The generation is counted in the state directory, as a unit's StateDirectory= keeps it.
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  const std::string strState = "--state-directory=" + state.string();
  {
    CScanSession session({"--watch", m_strWith, "--json", strState, strRules, m_tree.string()});
    syncs(session, 1);
    expectScanned("after the first walk");
    strFirstInstance = consumer.strInstance;
    // Written by this process in a folder watched: with fanotify its match names it, with
    // inotify nobody.
    const std::string strWritten = (m_tree / "d/hit.conf").string();
    WriteFile(strWritten, "x");
    const std::string strMatch = "\"path\":\"" + strWritten + "\"";
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find(strMatch) != std::string::npos;
        },
        kPatience));
    consumer.Read(session.Out());
    const std::string strRecords = session.Out();
    const std::size_t nStart = strRecords.rfind('\n', strRecords.find(strMatch)) + 1;
    rapidjson::Document match;
    match.Parse(strRecords.substr(nStart, strRecords.find('\n', nStart) - nStart).c_str());
    ASSERT_TRUE(match.IsObject());
    if (GetParam() == "fanotify") {
      ASSERT_TRUE(match.HasMember("process")) << strRecords;
      ASSERT_TRUE(match["process"].HasMember("exe"))
          << "a writer still running is named: " << strRecords;
      EXPECT_EQ(match["process"]["pid"].GetInt(), getpid());
      EXPECT_EQ(match["process"]["uid"].GetUint(), getuid());
      EXPECT_EQ(std::string(match["process"]["exe"].GetString()),
                fs::read_symlink("/proc/self/exe").string());
    } else {
      EXPECT_FALSE(match.HasMember("process")) << strRecords;
    }
    const long long nSeqBefore = consumer.nLastSeq;
    for (int i = 0; i < 5; ++i) {
      std::ofstream(m_tree / "a/hit.conf", std::ios::app) << "line\n";
    }
    // Quiet once the probe's match and clear, written after the appends, have come.
    WriteFile(m_probe, "x");
    EXPECT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find("\"path\":\"" + m_probe + "\",\"rule\"") != std::string::npos;
        },
        kPatience));
    fs::remove(m_probe);
    EXPECT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find("\"path\":\"" + m_probe + "\",\"reason\":\"deleted\"}") !=
                 std::string::npos;
        },
        kPatience));
    consumer.Read(session.Out());
    // Only the probe's match and clear, and what became of the file appended to: the same rule,
    // its content modified.
    std::size_t nChanges = 0;
    for (const auto& [nSeq, strPath] : consumer.vecChanges) {
      if (nSeq > nSeqBefore) {
        EXPECT_EQ(strPath, (m_tree / "a/hit.conf").string());
        ++nChanges;
      }
    }
    EXPECT_GE(nChanges, 1u) << session.Out();
    EXPECT_EQ(consumer.nLastSeq, nSeqBefore + 2 + static_cast<long long>(nChanges))
        << "only the probe's match and clear, and changes:\n"
        << session.Out();
    WriteFile(strRules, Document(R"("hit.conf":"H2","other.conf":"O")"));  // a reload
    syncs(session, 2);
    expectScanned("after a reload");
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
  }
  // While it is down.
  fs::remove(m_tree / "a/hit.conf");
  fs::remove_all(m_tree / "b/c");
  WriteFile(m_tree / "e/hit.conf", "x");
  CScanSession session({"--watch", m_strWith, "--json", strRules, m_tree.string()},
                       {"STATE_DIRECTORY=" + state.string() + ":/nowhere"});
  consumer.nLinesRead = 0;  // a new stream
  syncs(session, 1);
  EXPECT_NE(consumer.strInstance, strFirstInstance);
  // It continued the run before it, whose live set the state directory kept as it ended.
  EXPECT_EQ(consumer.nContinued, 1u) << session.Out();
  // Counted past the first run's (the consumer saw it greater), and kept for the next.
  EXPECT_NE(session.Out().find("\"generation_from\":\"count\""), std::string::npos)
      << session.Out();
  std::ifstream kept(state / "generation");
  std::string strKept;
  std::getline(kept, strKept);
  EXPECT_EQ(strKept, std::to_string(consumer.nGeneration));
  expectScanned("after a restart");
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  // Standard error under --json: one object a line, each with its time, level, log (what it
  // tells, never "event", which tells a record) and message; a load with its counts and the
  // document's digest.
  std::istringstream err(session.Err());
  std::size_t nLoads = 0;
  for (std::string strLine; std::getline(err, strLine);) {
    rapidjson::Document line;
    ASSERT_FALSE(line.Parse(strLine.c_str()).HasParseError()) << strLine;
    ASSERT_TRUE(line.IsObject() && line.HasMember("time") && line.HasMember("level") &&
                line.HasMember("log") && !line.HasMember("event") && line.HasMember("message"))
        << strLine;
    EXPECT_EQ(std::string(line["time"].GetString()).back(), 'Z') << strLine;
    const std::string strLevel = line["level"].GetString();
    EXPECT_TRUE(strLevel == "info" || strLevel == "warning" || strLevel == "error") << strLine;
    if (std::string(line["log"].GetString()) == "load") {
      ++nLoads;
      EXPECT_EQ(line["rules"].GetInt(), 3) << strLine;
      EXPECT_EQ(std::string(line["sha256"].GetString()).size(), 64u) << strLine;
    }
  }
  EXPECT_EQ(nLoads, 1u) << session.Err();
}

TEST_P(WatchInvariantTest, RecordsInJsonAndWithNulsTellMatchesFromWithdrawals) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, Document(R"("hit.conf":"H")"));
  WriteFile(m_tree / "hit.conf", "x");
  const std::string strTree = m_tree.string();
  const auto waitFor = [](CScanSession& session, const std::string& strRecord) {
    EXPECT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find(strRecord) != std::string::npos;
        },
        kPatience))
        << strRecord << " never came:\n"
        << session.Out();
  };
  {
    CScanSession session({"--watch", m_strWith, "--json", strRules, m_tree.string()});
    // A match names its rule, and then what its file is; a withdrawal names none, only why.
    waitFor(session, "\",\"path\":\"" + strTree + "/hit.conf\",\"rule\":\"H\",\"file\":{");
    WriteFile(m_tree / "bad\xff/hit.conf", "x");
    waitFor(session, "\",\"path_base64\":\"");
    fs::remove(m_tree / "hit.conf");
    waitFor(session, "\",\"path\":\"" + strTree + "/hit.conf\",\"reason\":\"deleted\"}\n");
    WriteFile(strRules, Document(R"("hit.conf":"H2")"));
    // The file in bad\xff, its rule changed.
    waitFor(session, "\",\"rule\":\"H2\",\"reason\":\"rules\",\"file\":{");
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
  }
  CScanSession session({"--watch", m_strWith, "-0", strRules, m_tree.string()});
  const std::string strPath = (m_tree / "zero/hit.conf").string();
  const std::string strNul(1, '\0');
  waitFor(session, "/hit.conf\tH2" + strNul);  // the first walk
  WriteFile(strPath, "x");
  waitFor(session, strPath + "\tH2" + strNul);
  fs::remove(strPath);
  waitFor(session, strPath + "\t\\withdrawn" + strNul);
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
}

// A tree deeper than a path can be long (PATH_MAX): every level is watched, by descriptor, and a
// file written 3,001 levels down is reported with its whole path.
TEST_P(WatchInvariantTest, ATreeDeeperThanAPathCanBeLongIsWatchedToTheBottom) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, Document(R"("hit.conf":"H")"));
  constexpr int kLevels = 5000;
  int nFd = open(m_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(nFd, 0);
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(mkdirat(nFd, "d", 0755), 0) << i;
    const int nNext = openat(nFd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(nFd);
    ASSERT_GE(nNext, 0) << i;
    nFd = nNext;
  }
  close(nFd);
  CScanSession session({"--watch", m_strWith, strRules, m_tree.string()});
  Quiesce(session);
  nFd = open(m_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string strPath = m_tree.string();
  for (int i = 0; i < 3001; ++i) {
    const int nNext = openat(nFd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(nFd);
    ASSERT_GE(nNext, 0) << i;
    nFd = nNext;
    strPath += "/d";
  }
  const int nFile = openat(nFd, "hit.conf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(nFile, 0);
  close(nFile);
  close(nFd);
  const std::string strRecord = strPath + "/hit.conf\tH\n";
  EXPECT_TRUE(session.WaitFor(
      [&](const std::string& strOut, const std::string&) {
        return strOut.find(strRecord) != std::string::npos;
      },
      kPatience))
      << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_EQ(session.Err().find("cannot watch"), std::string::npos) << session.Err();
  // Made deeper than a path can name: removed level by level from the bottom.
  std::vector<int> vecFds = {open(m_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  while (vecFds.back() >= 0) {
    vecFds.push_back(openat(vecFds.back(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (vecFds.back() < 0) {
      break;
    }
    unlinkat(vecFds.back(), "hit.conf", 0);
  }
  vecFds.pop_back();
  for (std::size_t i = vecFds.size() - 1; i > 0; --i) {
    close(vecFds[i]);
    EXPECT_EQ(unlinkat(vecFds[i - 1], "d", AT_REMOVEDIR), 0);
  }
  close(vecFds[0]);
}

// A root removed or moved away is named, its matches are withdrawn and its watch removed, what is
// made at its old place or in its new one is not reported, and once no root is left the watch
// ends with status 2.
TEST_P(WatchInvariantTest, ARootRemovedIsWithdrawnAndTheLastOneEndsTheWatch) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, Document(R"("hit.conf":"H")"));
  WriteFile(m_dir / "second/hit.conf", "x");
  CScanSession session(
      {"--watch", m_strWith, strRules, m_tree.string(), (m_dir / "second").string()});
  Quiesce(session);
  fs::rename(m_dir / "second", m_dir / "moved");
  const std::string strGone = (m_dir / "second").string() + ": removed or moved away";
  ASSERT_TRUE(session.WaitFor(
      [&](const std::string&, const std::string& strErr) {
        return strErr.find(strGone) != std::string::npos;
      },
      kPatience))
      << session.Err();
  WriteFile(m_dir / "moved/sub/hit.conf", "x");
  WriteFile(m_dir / "second/sub/hit.conf", "x");
  Quiesce(session);
  const MatchSet live = LiveSet(session.Out());
  EXPECT_EQ(live.count((m_dir / "second/hit.conf").string()), 0u) << session.Out();
  EXPECT_EQ(session.Out().find("sub/hit.conf"), std::string::npos) << session.Out();
  fs::remove_all(m_tree);
  EXPECT_EQ(session.Finish(), 2);
  EXPECT_NE(session.Err().find("no directory left to watch"), std::string::npos) << session.Err();
  // The mark on the root moved away is removed: it holds the directory's inode otherwise.
  EXPECT_EQ(session.Err().find("cannot remove"), std::string::npos) << session.Err();
}

// Seeded random sequences of tree and rule operations: files made, written, hard-linked and
// renamed within and across the roots and out of them; directories whose names share a prefix,
// moved in, out and across; rules added, removed and changed in place, by rename and by a link
// swapped, and broken documents. After each sequence, once quiet, the watcher holds what a scan
// with the rules in force finds.
TEST_P(WatchInvariantTest, HoldsWhatAScanFindsAfterRandomOperations) {
  const fs::path second = m_dir / "second";
  const fs::path outside = m_dir / "outside";
  fs::create_directories(second);
  fs::create_directories(outside);
  // The document is reached through a link to a folder that is swapped for each new version.
  const fs::path current = m_dir / "current";
  const std::string strRules = (current / "rules.json").string();
  const std::string strInForce = (m_dir / "in-force.json").string();
  const std::vector<std::string> vecKeys = {"hit.conf", "CHANGES", "new.conf", "d/x.txt"};
  const std::vector<std::string> vecNames = {"hit.conf", "CHANGES", "new.conf", "x.txt"};
  const std::vector<std::string> vecFolders = {"", "d", "d.r", "d/e", "d.r/e"};
  for (unsigned nSeed = 1; nSeed <= 4; ++nSeed) {
    std::mt19937 random(nSeed);
    const auto pick = [&random](std::size_t nCount) {
      return static_cast<std::size_t>(random() % nCount);
    };
    const auto root = [&]() -> fs::path { return pick(2) == 0 ? m_tree : second; };
    const auto anyPath = [&] {
      return root() / vecFolders[pick(vecFolders.size())] / vecNames[pick(vecNames.size())];
    };
    for (const fs::path& clean : {m_tree, second, outside}) {
      fs::remove_all(clean);
      fs::create_directories(clean);
    }
    fs::remove_all(current);
    int nVersion = 0;
    std::map<std::string, std::string> rules = {{"hit.conf", "H"}};
    const auto documentOf = [&] {
      std::string strPairs;
      for (const auto& [strKey, strRule] : rules) {
        strPairs += (strPairs.empty() ? "\"" : ",\"") + strKey + "\":\"" + strRule + "\"";
      }
      return Document(strPairs);
    };
    const auto swapIn = [&](const std::string& strText) {
      const std::string strVersion = "v" + std::to_string(++nVersion);
      WriteFile(m_dir / strVersion / "rules.json", strText);
      fs::create_directory_symlink(strVersion, m_dir / "current.tmp");
      fs::rename(m_dir / "current.tmp", current);
    };
    swapIn(documentOf());
    WriteFile(strInForce, documentOf());
    for (int i = 0; i < 6; ++i) {
      WriteFile(anyPath(), "x");
    }
    CScanSession session({"--watch", m_strWith, strRules, m_tree.string(), second.string()});
    Quiesce(session);
    std::string strSteps;
    for (int nStep = 0; nStep < 30; ++nStep) {
      const fs::path path = anyPath();
      std::error_code error;  // an operation on what is not there does nothing
      switch (pick(10)) {
        case 0:
        case 1:
          fs::create_directories(path.parent_path(), error);
          WriteFile(path, "x");
          strSteps += "write " + path.string() + "\n";
          break;
        case 2:
          WriteFile(outside / "linked", "x");
          fs::create_directories(path.parent_path(), error);
          fs::create_hard_link(outside / "linked", path, error);
          fs::remove(outside / "linked", error);
          strSteps += "link " + path.string() + "\n";
          break;
        case 3: {  // a file renamed within a root, across, or out
          const fs::path to = pick(3) == 0 ? outside / path.filename() : anyPath();
          fs::create_directories(to.parent_path(), error);
          fs::rename(anyPath(), to, error);
          strSteps += "rename to " + to.string() + "\n";
          break;
        }
        case 4: {  // a directory renamed to a sibling name, across, out, or in from outside
          const fs::path from = root() / vecFolders[1 + pick(vecFolders.size() - 1)];
          const fs::path to = root() / vecFolders[1 + pick(vecFolders.size() - 1)];
          if (pick(3) == 0) {
            fs::rename(from, outside / "folder", error);
            fs::rename(outside / "folder", to, error);
          } else if (to.string().rfind(from.string() + "/", 0) != 0) {
            fs::remove_all(to, error);
            fs::rename(from, to, error);
          }
          strSteps += "move " + from.string() + " " + to.string() + "\n";
          break;
        }
        case 6: {  // a directory moved out, worked on there until its events are handled, and back
          const fs::path from = root() / vecFolders[1 + pick(vecFolders.size() - 1)];
          fs::create_directories(from / "e", error);
          fs::rename(from, outside / "folder", error);
          WriteFile(outside / "folder/worked.txt", "x");
          WriteFile(outside / "folder/e/worked.txt", "x");
          Quiesce(session);
          fs::rename(outside / "folder", from, error);
          WriteFile(from / "e" / vecNames[pick(vecNames.size())], "x");
          strSteps += "worked on outside " + from.string() + "\n";
          break;
        }
        case 5: {  // a file, or a folder with what is in it
          const fs::path gone = pick(2) == 0 ? path : root() / vecFolders[1 + pick(4)];
          fs::remove_all(gone, error);
          strSteps += "remove " + gone.string() + "\n";
          break;
        }
        default: {  // the rules
          const std::size_t nLoads = Loads(session.Err());
          const std::size_t nHow = pick(4);
          if (nHow == 3) {
            WriteFile(strRules, "{\"hit.conf\": broken");
            strSteps += "broken document\n";
          } else {
            const std::string& strKey = vecKeys[pick(vecKeys.size())];
            if (rules.count(strKey) != 0 && pick(2) == 0) {
              rules.erase(strKey);
            } else {
              rules[strKey] = "R" + std::to_string(nStep);
            }
            const std::string strText = documentOf();
            if (nHow == 0) {
              WriteFile(strRules, strText);
            } else if (nHow == 1) {
              WriteFile(strRules + ".new", strText);
              fs::rename(strRules + ".new", strRules);
            } else {
              swapIn(strText);
            }
            WriteFile(strInForce, strText);
            strSteps += "rules " + strText + "\n";
          }
          ASSERT_TRUE(WaitForLoad(session, nLoads)) << session.Err();
          break;
        }
      }
    }
    Quiesce(session);
    ExpectScanned(session, {strInForce, m_tree.string(), second.string()},
                  "seed " + std::to_string(nSeed) + ", after:\n" + strSteps);
    session.Signal(SIGTERM);
    session.Finish();
  }
}

// Seeded reload churn through what the watch knows of the tree: between loads, files are made,
// written, renamed and removed and folders moved; each load adds, removes or changes a rule, moves
// one ahead of the others (keys that occur in one path, so that the order decides which wins), or
// puts the document in force back in place. Every load is reconciled from the names the watch
// keeps, no walk made (its line says how many known paths it asked, or that the document in
// force asked nothing), and after each, once quiet, the watcher holds what a scan finds.
TEST_P(WatchInvariantTest, ReloadsFromWhatItKnowsHoldWhatAScanFinds) {
  const std::string strRules = (m_dir / "rules.json").string();
  const std::vector<std::string> vecKeys = {"hit.conf",  "d/hit.conf", "CHANGES",
                                            "e/CHANGES", "new.conf",   "f/d/new.conf"};
  const std::vector<std::string> vecNames = {"hit.conf", "CHANGES", "new.conf", "other"};
  const std::vector<std::string> vecFolders = {"", "d", "d/e", "e", "f/d"};
  const int nRuns = vulfix_testkit::SeededRuns(3);
  for (int nSeed = 1; nSeed <= nRuns; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    const auto pick = [&random](std::size_t nCount) {
      return static_cast<std::size_t>(random() % nCount);
    };
    const auto anyPath = [&] {
      return m_tree / vecFolders[pick(vecFolders.size())] / vecNames[pick(vecNames.size())];
    };
    fs::remove_all(m_tree);
    fs::create_directories(m_tree);
    std::vector<std::pair<std::string, std::string>> rules = {{"hit.conf", "H"}};
    const auto documentOf = [&] {
      std::string strPairs;
      for (const auto& [strKey, strRule] : rules) {
        strPairs += (strPairs.empty() ? "\"" : ",\"") + strKey + "\":\"" + strRule + "\"";
      }
      return Document(strPairs);
    };
    // Renamed into place: each version is one change, and so one load.
    const auto putInPlace = [&](const std::string& strText) {
      WriteFile(strRules + ".new", strText);
      fs::rename(strRules + ".new", strRules);
    };
    for (int i = 0; i < 8; ++i) {
      std::error_code error;
      fs::create_directories(anyPath().parent_path(), error);
      WriteFile(anyPath(), "x");
    }
    putInPlace(documentOf());
    CScanSession session({"--watch", m_strWith, strRules, m_tree.string()});
    Quiesce(session);
    std::string strSteps;
    std::size_t nChanged = 0;
    std::size_t nSame = 0;
    for (int nStep = 0; nStep < 10; ++nStep) {
      for (std::size_t nOp = 1 + pick(3); nOp > 0; --nOp) {
        const fs::path path = anyPath();
        std::error_code error;  // an operation on what is not there does nothing
        switch (pick(5)) {
          case 0:
          case 1:
            fs::create_directories(path.parent_path(), error);
            WriteFile(path, "x");
            strSteps += "write " + path.string() + "\n";
            break;
          case 2: {
            const fs::path to = anyPath();
            fs::create_directories(to.parent_path(), error);
            fs::rename(anyPath(), to, error);
            strSteps += "rename to " + to.string() + "\n";
            break;
          }
          case 3: {
            const fs::path from = m_tree / vecFolders[1 + pick(vecFolders.size() - 1)];
            const fs::path to = m_tree / vecFolders[1 + pick(vecFolders.size() - 1)];
            if (to.string().rfind(from.string(), 0) != 0) {
              fs::remove_all(to, error);
              fs::create_directories(to.parent_path(), error);
              fs::rename(from, to, error);
            }
            strSteps += "move " + from.string() + " " + to.string() + "\n";
            break;
          }
          default: {  // a file, or the folder that holds it (never the root)
            const fs::path gone =
                pick(2) == 0 || path.parent_path() == m_tree ? path : path.parent_path();
            fs::remove_all(gone, error);
            strSteps += "remove " + gone.string() + "\n";
            break;
          }
        }
      }
      const std::size_t nLoads = Loads(session.Err());
      const std::string strBefore = documentOf();
      switch (pick(5)) {
        case 0: {  // a rule added, or its rule changed
          const std::string& strKey = vecKeys[pick(vecKeys.size())];
          const auto it = std::find_if(rules.begin(), rules.end(),
                                       [&](const auto& rule) { return rule.first == strKey; });
          const std::string strRule = "R" + std::to_string(nStep);
          if (it == rules.end()) {
            rules.insert(rules.begin() + static_cast<long>(pick(rules.size() + 1)),
                         {strKey, strRule});
          } else {
            it->second = strRule;
          }
          break;
        }
        case 1:
          if (rules.size() > 1) {
            rules.erase(rules.begin() + static_cast<long>(pick(rules.size())));
          }
          break;
        case 2:
          std::rotate(rules.begin(), rules.begin() + static_cast<long>(pick(rules.size())),
                      rules.end());
          break;
        case 3: {
          const std::string& strKey = vecKeys[pick(vecKeys.size())];
          if (std::none_of(rules.begin(), rules.end(),
                           [&](const auto& rule) { return rule.first == strKey; })) {
            rules.emplace_back(strKey, "N" + std::to_string(nStep));
          }
          std::rotate(rules.begin(), rules.end() - 1, rules.end());  // the last moved first
          break;
        }
        default:
          break;  // the document in force, again
      }
      const std::string strText = documentOf();
      const bool bSame = strText == strBefore;
      ++(bSame ? nSame : nChanged);
      putInPlace(strText);
      strSteps += "rules " + strText + (bSame ? " (the same)\n" : "\n");
      ASSERT_TRUE(WaitForLoad(session, nLoads)) << session.Err();
      Quiesce(session);
      ExpectScanned(session, {strRules, m_tree.string()},
                    "seed " + std::to_string(nSeed) + ", after:\n" + strSteps);
    }
    session.Signal(SIGTERM);
    session.Finish();
    const std::string& strErr = session.Err();
    EXPECT_EQ(Occurrences(strErr, "; walked in "), 1u) << "the first walk only\n" << strErr;
    EXPECT_EQ(Occurrences(strErr, " known path"), nChanged) << strErr;
    EXPECT_EQ(Occurrences(strErr, "the document in force, asked nothing"), nSame) << strErr;
  }
}

// A walk's grace, in which the close that ends a write the walk found under way is not answered
// again, never passes over another entry at the path, as either source reports it: each file a
// walk reported (the first, a reload's beside the loop, the walk of a directory moved in) is
// removed, and once its clear has come another file is renamed into its place, from outside the
// roots or from another directory of the tree, at a random gap of 0 to 1.5 s after the walk.
// Once quiet, the watcher holds what a scan finds.
TEST_P(WatchInvariantTest, AFileReplacedSoonAfterAWalkIsReported) {
  const std::string strRules = (m_dir / "rules.json").string();
  const fs::path outside = m_dir / "outside";
  const std::vector<std::string> vecWalked = {"hit.conf", "sub/hit.conf", "sub/deep/hit.conf"};
  const char* const pszWalks[] = {"the first walk", "a reload's walk",
                                  "the walk of a directory moved in"};
  const int nRuns = vulfix_testkit::SeededRuns(6);
  for (int nSeed = 1; nSeed <= nRuns; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    const int nWalk = nSeed % 3;
    std::string strSteps = std::string("after ") + pszWalks[nWalk] + "\n";
    for (const fs::path& clean : {m_tree, outside}) {
      fs::remove_all(clean);
      fs::create_directories(clean);
    }
    WriteFile(strRules, Document(R"("hit.conf":"H")"));
    for (std::size_t i = 0; i < vecWalked.size(); ++i) {
      WriteFile(m_tree / "donors" / std::to_string(i) / "hit.conf", "d");  // matched, then moved
    }
    for (const std::string& strFile : vecWalked) {
      WriteFile((nWalk == 2 ? outside : m_tree) / "w" / strFile, "x");
    }
    // A reload's answers come from a walk of the tree, or (on the odd seeds) from what the watch
    // knows of it.
    std::vector<std::string> vecArgs = {"--watch", m_strWith, strRules, m_tree.string()};
    if (nWalk == 1 && nSeed % 2 == 0) {
      vecArgs.insert(vecArgs.begin() + 1, "--reload-walks");
      strSteps += "(--reload-walks)\n";
    }
    CScanSession session(vecArgs);
    ASSERT_TRUE(WaitForLoad(session, 0)) << session.Err();  // said once the first walk is over
    std::string strRule = "H";
    if (nWalk == 1) {
      strRule = "H2";
      WriteFile(strRules, Document(R"("hit.conf":"H2")"));
      ASSERT_TRUE(WaitForLoad(session, 1)) << session.Err();  // said once its walk is over
    } else if (nWalk == 2) {
      fs::rename(outside / "w", m_tree / "w");
      ASSERT_TRUE(session.WaitFor(
          [&](const std::string& strOut, const std::string&) {
            for (const std::string& strFile : vecWalked) {
              if (strOut.find((m_tree / "w" / strFile).string() + "\tH\n") == std::string::npos) {
                return false;
              }
            }
            return true;
          },
          kPatience))
          << session.Out();
    }
    const auto walked = std::chrono::steady_clock::now();
    std::vector<int> vecGaps;
    for (std::size_t i = 0; i < vecWalked.size(); ++i) {
      vecGaps.push_back(std::uniform_int_distribution<int>(0, 1500)(random));
    }
    std::sort(vecGaps.begin(), vecGaps.end());
    for (std::size_t i = 0; i < vecWalked.size(); ++i) {
      const std::string strPath = (m_tree / "w" / vecWalked[i]).string();
      // The gap after the walk is what is tried: a wait of its own, not for the watch.
      std::this_thread::sleep_until(walked + std::chrono::milliseconds(vecGaps[i]));
      const std::size_t nCleared = Occurrences(session.Out(), strPath + "\t\\withdrawn\n");
      fs::remove(strPath);
      ASSERT_TRUE(session.WaitFor(
          [&](const std::string& strOut, const std::string&) {
            return Occurrences(strOut, strPath + "\t\\withdrawn\n") > nCleared;
          },
          kPatience))
          << session.Out();
      const bool bFromOutside = std::uniform_int_distribution<int>(0, 1)(random) == 0;
      const fs::path from =
          bFromOutside ? outside / "hit.conf" : m_tree / "donors" / std::to_string(i) / "hit.conf";
      if (bFromOutside) {
        WriteFile(from, "y");
      }
      fs::rename(from, strPath);
      strSteps += "at " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - walked)
                                     .count()) +
                  " ms " + strPath + " renamed in from " + (bFromOutside ? "outside" : "the tree") +
                  "\n";
    }
    Quiesce(session);
    ExpectScanned(session, {strRules, m_tree.string()},
                  "seed " + std::to_string(nSeed) + ", " + strSteps);
    session.Signal(SIGTERM);
    session.Finish();
    if (HasFailure()) {
      break;
    }
  }
}

// Killed at a random moment (SIGKILL: no word at the end) and started again, three times, while
// three writers churn a tree of 100 directories: files made, written and removed, renamed across
// directories and into each other's places, folders renamed across the tree. Each start's first
// walk runs under the churn. Once the writers have stopped and all is quiet, the last watch holds
// what a scan finds.
TEST_P(WatchInvariantTest, KilledAndStartedAgainUnderChurnItHoldsWhatAScanFinds) {
  constexpr int kDirectories = 100;
  const std::string strRules = (m_dir / "rules.json").string();
  const std::vector<std::string> vecNames = {"hit.conf", "a.txt"};
  const int nRuns = vulfix_testkit::SeededRuns(2);
  for (int nSeed = 1; nSeed <= nRuns; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    fs::remove_all(m_tree);
    for (int d = 0; d < kDirectories; ++d) {
      WriteFile(m_tree / ("d" + std::to_string(d)) / "hit.conf", "x");
    }
    WriteFile(strRules, Document(R"("hit.conf":"H")"));
    std::atomic<bool> bStop{false};
    std::vector<std::thread> vecWriters;
    for (unsigned nWriter = 0; nWriter < 3; ++nWriter) {
      vecWriters.emplace_back([&, nWriter] {
        std::mt19937 mine(static_cast<unsigned>(nSeed) * 16 + nWriter);
        const auto pick = [&mine](std::size_t nCount) {
          return static_cast<std::size_t>(mine() % nCount);
        };
        const auto directory = [&] {
          return m_tree / ("d" + std::to_string(pick(kDirectories))) / (pick(3) == 0 ? "s" : "");
        };
        while (!bStop.load()) {
          std::error_code error;  // what another writer took away meanwhile is passed over
          const fs::path path = directory() / vecNames[pick(vecNames.size())];
          switch (pick(5)) {
            case 0:
            case 1:
              fs::create_directories(path.parent_path(), error);
              WriteFile(path, "x");
              break;
            case 2:  // across directories, over whatever is there
              fs::rename(directory() / vecNames[pick(vecNames.size())], path, error);
              break;
            case 3:
              fs::remove(path, error);
              break;
            default:  // a folder, with what is in it
              fs::rename(m_tree / ("d" + std::to_string(pick(kDirectories))) / "s",
                         m_tree / ("d" + std::to_string(pick(kDirectories))) / "s", error);
              break;
          }
          // The writers' pace, a few thousand operations a second between them: the point is
          // the churn, not the kernel's queue overflowing.
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      });
    }
    auto pSession = std::make_unique<CScanSession>(
        std::vector<std::string>{"--watch", m_strWith, strRules, m_tree.string()});
    for (int nKill = 0; nKill < 3; ++nKill) {
      // The moment of the kill is what is tried: a wait of its own, not for the watch.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(random)));
      pSession->Signal(SIGKILL);
      pSession->Finish();
      pSession = std::make_unique<CScanSession>(
          std::vector<std::string>{"--watch", m_strWith, strRules, m_tree.string()});
    }
    ASSERT_TRUE(WaitForLoad(*pSession, 0)) << pSession->Err();
    std::this_thread::sleep_for(  // and the churn that follows it, as long
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(random)));
    bStop = true;
    for (std::thread& writer : vecWriters) {
      writer.join();
    }
    Quiesce(*pSession);
    ExpectScanned(*pSession, {strRules, m_tree.string()}, "seed " + std::to_string(nSeed), false);
    pSession->Signal(SIGTERM);
    pSession->Finish();
    if (HasFailure()) {
      break;
    }
  }
}

// The first 12 hex digits of the rules' digest in the last line that logs a load after the
// first `nFrom` bytes of standard error, or "" when none does.
std::string LastLoaded(const std::string& strErr, std::size_t nFrom) {
  const std::size_t nLoad = strErr.rfind(": loaded ");
  const std::size_t nDigest =
      nLoad == std::string::npos || nLoad < nFrom ? nLoad : strErr.find(", sha256 ", nLoad);
  return nLoad == std::string::npos || nLoad < nFrom || nDigest == std::string::npos
             ? ""
             : strErr.substr(nDigest + 9, 12);
}

// A document written just before or just after a root comes to lead elsewhere (which starts the
// watch again in the process) is the one in force once quiet: the watch that starts reads the
// document again, and loads it if it changed since the last load, or if a load was under way.
// Three ways: a link on the way to the root swapped; a tmpfs over the root unmounted while a
// reload's walk runs; a link swapped while a reload's walk runs (those two held at the tree by
// the holding host until the document is written). Each at gaps from 200 ms before the change to
// 200 ms after.
TEST_P(WatchInvariantTest, ADocumentWrittenAsARootLeadsElsewhereIsInForce) {
  enum class Way { kSwap, kUnmountInReload, kSwapInReload };
  const char* const pszWays[] = {"a link swapped", "a tmpfs unmounted during a reload's walk",
                                 "a link swapped during a reload's walk"};
  const std::string strRules = (m_dir / "rules.json").string();
  const fs::path hold = m_dir / "hold-walk";
  const std::string strElsewhere = ": leads to another directory now";
  const int nRuns = vulfix_testkit::SeededRuns(1);
  int nVersion = 0;
  const auto documentOf = [](int nAt) {
    const std::string strAt = std::to_string(nAt);
    return Document(R"("hit.conf":"H)" + strAt + R"(","other.conf":"O)" + strAt + "\"");
  };
  for (const Way eWay : {Way::kSwap, Way::kUnmountInReload, Way::kSwapInReload}) {
    for (const int nGap : {-200, -50, -20, 0, 20, 50, 200}) {
      for (int nRun = 0; nRun < nRuns; ++nRun) {
        const std::string strWhere = std::string(pszWays[static_cast<int>(eWay)]) +
                                     ", the document written " + std::to_string(nGap) +
                                     " ms after, run " + std::to_string(nRun);
        SCOPED_TRACE(strWhere);
        Unmount();
        for (const char* pszDir : {"a", "b", "mnt", "root"}) {
          fs::remove_all(m_dir / pszDir);
        }
        // The same names in each tree the root leads to, under the same root as given.
        const auto fill = [](const fs::path& tree) {
          for (const char* pszFile : {"hit.conf", "sub/hit.conf", "sub/other.conf", "x.txt"}) {
            WriteFile(tree / pszFile, "x");
          }
        };
        fs::path root = m_dir / "root";
        fs::path opened = m_dir / "a";  // what the reload's walk opens first
        fill(m_dir / "a");
        fill(m_dir / "b");
        if (eWay == Way::kUnmountInReload) {
          root = m_dir / "mnt";
          opened = root;
          fill(root);
          if (!MountTmpfs(root)) {
            return;
          }
          fill(root);
        } else {
          fs::create_directory_symlink("a", root);
        }
        m_probe = (root / "quiet.probe").string();
        WriteFile(strRules, documentOf(++nVersion));
        const bool bHeld = eWay != Way::kSwap;
        vulfix_test::RunSpec spec;
        spec.vecArgs = {"--watch", m_strWith, "--reload-walks", strRules, root.string()};
        if (bHeld) {
          spec.strProgram = vulfix_test::HoldingHost();
          spec.vecEnv = {"VULFIX_SCAN_TEST_HOLD_WALK=" + hold.string()};
        }
        CScanSession session(spec);
        ASSERT_TRUE(WaitForLoad(session, 0)) << session.Err();
        if (bHeld) {
          // A reload whose walk is held at the tree.
          const vulfix_test::COpenOf walked(opened);
          WriteFile(hold, "");
          WriteFile(strRules, documentOf(++nVersion));
          ASSERT_TRUE(walked.Wait()) << "the reload's walk never began: " << session.Err();
        }
        const auto change = [&] {
          if (eWay == Way::kUnmountInReload) {
            ASSERT_EQ(umount2(root.c_str(), MNT_DETACH), 0) << std::strerror(errno);
          } else {
            fs::create_directory_symlink("b", m_dir / "root.new");
            fs::rename(m_dir / "root.new", root);
          }
        };
        const std::string strLast = documentOf(++nVersion);
        // The gap between the change and the document is what is tried: a wait of its own.
        if (nGap < 0) {
          WriteFile(strRules, strLast);
          std::this_thread::sleep_for(std::chrono::milliseconds(-nGap));
          change();
        } else {
          change();
          std::this_thread::sleep_for(std::chrono::milliseconds(nGap));
          WriteFile(strRules, strLast);
        }
        fs::remove(hold);
        const std::string strLastDigest = Sha256Sum(m_dir, strLast).substr(0, 12);
        ASSERT_TRUE(session.WaitFor(
            [&](const std::string&, const std::string& strErr) {
              const std::size_t nAgain = strErr.find(strElsewhere);
              return nAgain != std::string::npos && LastLoaded(strErr, nAgain) == strLastDigest;
            },
            kPatience))
            << "the last document, " << strLastDigest << ", never loaded:\n"
            << session.Err();
        Quiesce(session);
        ExpectScanned(session, {strRules, root.string()}, strWhere);
        session.Signal(SIGTERM);
        EXPECT_EQ(session.Finish(), 0) << session.Err();
        if (HasFailure()) {
          return;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, WatchInvariantTest, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& source) {
                           return source.param;
                         });

}  // namespace
