// What the JSON feed says of a live match's file that changes: each way a file is changed on
// disk gives exactly the records the feed's guide gives for it, with the reason, the file as it
// is now, as it was before, and (with fanotify, for what is written) who wrote it, on both
// sources. Each case starts a watch of its own on a tree of its own, changes the tree once, and
// reads what the watch wrote until the change of a probe's mode after it is reported: the watch
// answers what settles in the order it came, and the rest at once, so what the change gives has
// come by then.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ScanRunner.h"
#include "SeededRuns.h"

namespace {

namespace fs = std::filesystem;
using vulfix_test::CScanSession;
using vulfix_test::WriteFile;

constexpr auto kPatience = std::chrono::seconds(60);

// One record a case expects, in order: its kind, its reason, the path it names (below the tree),
// and what else it checks of the record.
struct Expected {
  const char* pszEvent;
  const char* pszReason;
  const char* pszPath;
  std::function<void(const rapidjson::Value&)> check;
};

struct Case {
  const char* pszName;
  // Changes the tree, whose "hit.conf" and "a/hit.conf" match and hold "x\n" (mode 0644), beside
  // an empty "c"; false
  // when the file system cannot (the case is then skipped, saying why in `strWhy`).
  std::function<bool(const fs::path& tree, std::string& strWhy)> change;
  std::vector<Expected> vecExpected;
  bool bWritten = false;  // made by this process: with fanotify its record names it
};

long long Member(const rapidjson::Value& record, const char* pszObject, const char* pszKey) {
  return record[pszObject][pszKey].GetInt64();
}

std::string Text(const rapidjson::Value& record, const char* pszObject, const char* pszKey) {
  return record[pszObject][pszKey].GetString();
}

// The same file before and after (a change of it in place).
void SameFile(const rapidjson::Value& record) {
  EXPECT_EQ(Member(record, "file", "inode"), Member(record, "before", "inode"));
  EXPECT_EQ(Member(record, "file", "device"), Member(record, "before", "device"));
}

const Case kCases[] = {
    {"write",
     [](const fs::path& tree, std::string&) {
       WriteFile(tree / "hit.conf", "written again\n");
       return true;
     },
     {{"change", "modified", "hit.conf",
       [](const rapidjson::Value& record) {
         SameFile(record);
         EXPECT_EQ(Member(record, "file", "size"), 14);
         EXPECT_EQ(Member(record, "before", "size"), 2);
       }}},
     true},
    {"append",
     [](const fs::path& tree, std::string&) {
       std::ofstream(tree / "hit.conf", std::ios::app) << "more\n";
       return true;
     },
     {{"change", "modified", "hit.conf",
       [](const rapidjson::Value& record) {
         SameFile(record);
         EXPECT_EQ(Member(record, "file", "size"), 7);
       }}},
     true},
    {"truncate",
     [](const fs::path& tree, std::string&) {
       std::ofstream(tree / "hit.conf", std::ios::trunc).close();
       return true;
     },
     {{"change", "modified", "hit.conf",
       [](const rapidjson::Value& record) {
         SameFile(record);
         EXPECT_EQ(Member(record, "file", "size"), 0);
       }}},
     true},
    {"chmod",
     [](const fs::path& tree, std::string&) {
       return chmod((tree / "hit.conf").c_str(), 0600) == 0;
     },
     {{"change", "attributes", "hit.conf",
       [](const rapidjson::Value& record) {
         SameFile(record);
         EXPECT_EQ(Text(record, "file", "mode"), "0600");
         EXPECT_EQ(Text(record, "before", "mode"), "0644");
         EXPECT_EQ(Member(record, "file", "size"), 2);
       }}},
     true},
    {"chown",
     [](const fs::path& tree, std::string& strWhy) {
       if (chown((tree / "hit.conf").c_str(), 1, 1) != 0) {
         strWhy = std::string("chown: ") + std::strerror(errno);
         return false;
       }
       return true;
     },
     {{"change", "attributes", "hit.conf",
       [](const rapidjson::Value& record) {
         SameFile(record);
         EXPECT_EQ(Member(record, "file", "uid"), 1);
         EXPECT_EQ(Member(record, "file", "gid"), 1);
         EXPECT_EQ(Member(record, "before", "uid"), static_cast<long long>(getuid()));
       }}},
     true},
    {"setxattr",
     [](const fs::path& tree, std::string& strWhy) {
       if (setxattr((tree / "hit.conf").c_str(), "user.vulfix", "1", 1, 0) != 0) {
         strWhy = std::string("setxattr: ") + std::strerror(errno);
         return false;
       }
       return true;
     },
     {{"change", "attributes", "hit.conf",
       [](const rapidjson::Value& record) {
         SameFile(record);
         EXPECT_EQ(Text(record, "file", "mode"), Text(record, "before", "mode"));
         EXPECT_NE(Text(record, "file", "ctime"), Text(record, "before", "ctime"));
       }}},
     true},
    {"rename over it",  // a file that does not match, made elsewhere and renamed into place
     [](const fs::path& tree, std::string&) {
       WriteFile(tree / "new.tmp", "new\n");
       fs::rename(tree / "new.tmp", tree / "hit.conf");
       return true;
     },
     {{"change", "replaced", "hit.conf",
       [](const rapidjson::Value& record) {
         EXPECT_NE(Member(record, "file", "inode"), Member(record, "before", "inode"));
         EXPECT_EQ(Member(record, "file", "size"), 4);
       }}},
     true},
    {"another match renamed over it",
     [](const fs::path& tree, std::string&) {
       fs::rename(tree / "a/hit.conf", tree / "hit.conf");
       return true;
     },
     {{"change", "renamed", "hit.conf",
       [](const rapidjson::Value& record) {
         EXPECT_NE(std::string(record["old_path"].GetString()).find("/a/hit.conf"),
                   std::string::npos);
         EXPECT_NE(Member(record, "file", "inode"), Member(record, "before", "inode"));
       }},
      {"clear", "renamed", "a/hit.conf",
       [](const rapidjson::Value& record) {
         EXPECT_EQ(std::string(record["new_path"].GetString()).rfind("/hit.conf"),
                   std::string(record["new_path"].GetString()).size() - 9);
       }}},
     true},
    // A new name of the file, which matches: a match of its own. The kernel tells a directory's
    // watch nothing of the link count of the file's other names; their next record says it.
    {"hard link",
     [](const fs::path& tree, std::string&) {
       fs::create_hard_link(tree / "hit.conf", tree / "c/hit.conf");
       return true;
     },
     {{"match", "created", "c/hit.conf",
       [](const rapidjson::Value& record) { EXPECT_EQ(Member(record, "file", "links"), 2); }}}},
    {"delete",
     [](const fs::path& tree, std::string&) { return fs::remove(tree / "hit.conf"); },
     {{"clear", "deleted", "hit.conf",
       [](const rapidjson::Value& record) { EXPECT_FALSE(record.HasMember("file")); }}}},
    {"delete and make again",
     [](const fs::path& tree, std::string&) {
       fs::remove(tree / "hit.conf");
       WriteFile(tree / "hit.conf", "again\n");
       return true;
     },
     // Made again before the watch answers the removal: another file in its place, even where
     // the file system gives it the old one's inode number.
     {{"change", "replaced", "hit.conf",
       [](const rapidjson::Value& record) {
         EXPECT_EQ(Member(record, "file", "size"), 6);
         EXPECT_EQ(Member(record, "before", "size"), 2);
       }}},
     true},
};

class WatchChangeTest : public vulfix_test::CWatchSourceTest {
 protected:
  void SetUp() override {
    m_dir = vulfix_test::MakeScratchDir("vulfix-watch-changes");
    ASSERT_FALSE(m_dir.empty());
    ChooseSource(m_dir);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(m_dir, error);
  }

  fs::path m_dir;
};

TEST_P(WatchChangeTest, EachChangeOfAMatchingFileGivesItsRecords) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H","quiet.probe":"Q"})");
  std::size_t nCase = 0;
  for (const Case& one : kCases) {
    SCOPED_TRACE(one.pszName);
    const fs::path tree = m_dir / ("tree" + std::to_string(nCase++));
    fs::create_directories(tree / "a");
    fs::create_directories(tree / "c");
    WriteFile(tree / "hit.conf", "x\n");
    WriteFile(tree / "a/hit.conf", "x\n");
    chmod((tree / "hit.conf").c_str(), 0644);
    chmod((tree / "a/hit.conf").c_str(), 0644);
    const std::string strProbe = (tree / "quiet.probe").string();
    WriteFile(strProbe, "x");
    chmod(strProbe.c_str(), 0644);
    CScanSession session({"--watch", m_strWith, "--json", strRules, tree.string()});
    ASSERT_TRUE(session.WaitFor(
        [](const std::string& strOut, const std::string&) {
          return strOut.find("\"event\":\"sync\"") != std::string::npos;
        },
        kPatience))
        << session.Err();
    std::string strWhy;
    if (!one.change(tree, strWhy)) {
      std::cout << "[ SKIPPED  ] " << one.pszName << ": " << strWhy << "\n";
      session.Signal(SIGTERM);
      session.Finish();
      continue;
    }
    ASSERT_EQ(chmod(strProbe.c_str(), 0600), 0);
    const std::string strProbed = "\"path\":\"" + strProbe + "\",\"reason\":\"attributes\"";
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find(strProbed) != std::string::npos;
        },
        kPatience))
        << session.Out() << session.Err();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    // The records after the first sync, up to the probe's.
    std::vector<std::string> vecLines;
    std::istringstream lines(session.Out());
    bool bSynced = false;
    for (std::string strLine; std::getline(lines, strLine);) {
      if (!bSynced) {
        bSynced = strLine.find("\"event\":\"sync\"") != std::string::npos;
        continue;
      }
      if (strLine.find(strProbed) != std::string::npos) {
        break;
      }
      vecLines.push_back(strLine);
    }
    ASSERT_EQ(vecLines.size(), one.vecExpected.size()) << session.Out();
    for (std::size_t n = 0; n < vecLines.size(); ++n) {
      const Expected& expected = one.vecExpected[n];
      rapidjson::Document record;
      ASSERT_FALSE(record.Parse(vecLines[n].c_str()).HasParseError()) << vecLines[n];
      SCOPED_TRACE(vecLines[n]);
      EXPECT_EQ(std::string(record["event"].GetString()), expected.pszEvent);
      EXPECT_EQ(std::string(record["reason"].GetString()), expected.pszReason);
      EXPECT_EQ(std::string(record["path"].GetString()), (tree / expected.pszPath).string());
      if (std::strcmp(expected.pszEvent, "clear") != 0) {
        // What the file is now, as a look at it says.
        struct stat info {};
        ASSERT_EQ(lstat((tree / expected.pszPath).c_str(), &info), 0);
        EXPECT_EQ(Member(record, "file", "inode"), static_cast<long long>(info.st_ino));
        EXPECT_EQ(Member(record, "file", "size"), static_cast<long long>(info.st_size));
        EXPECT_EQ(Member(record, "file", "links"), static_cast<long long>(info.st_nlink));
        EXPECT_EQ(Text(record, "file", "type"), "file");
      }
      expected.check(record);
      if (GetParam() == "inotify") {
        EXPECT_FALSE(record.HasMember("process")) << "inotify cannot tell who wrote";
      } else if (one.bWritten && std::strcmp(expected.pszEvent, "clear") != 0) {
        ASSERT_TRUE(record.HasMember("process"));
        EXPECT_EQ(record["process"]["pid"].GetInt(), getpid());
        EXPECT_EQ(record["process"]["uid"].GetInt64(), static_cast<long long>(geteuid()));
      }
    }
  }
}

// A file rewritten without pause makes a bounded stream of change records, each telling what
// it is then, and the last one what it is at the end: none is lost, none repeats the one before.
TEST_P(WatchChangeTest, AFileRewrittenWithoutPauseIsToldAtABoundedRate) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H","quiet.probe":"Q"})");
  const fs::path tree = m_dir / "tree";
  fs::create_directories(tree);
  WriteFile(tree / "hit.conf", "x");
  CScanSession session({"--watch", m_strWith, "--json", strRules, tree.string()});
  ASSERT_TRUE(session.WaitFor(
      [](const std::string& strOut, const std::string&) {
        return strOut.find("\"event\":\"sync\"") != std::string::npos;
      },
      kPatience))
      << session.Err();
  constexpr int kWrites = 400;
  for (int n = 1; n <= kWrites; ++n) {
    WriteFile(tree / "hit.conf", std::string(static_cast<std::size_t>(n), 'x'));
  }
  // The last size told: whatever was held back goes once its turn comes.
  const std::string strLast = "\"size\":" + std::to_string(kWrites) + ",";
  ASSERT_TRUE(session.WaitFor(
      [&](const std::string& strOut, const std::string&) {
        const std::size_t nAt = strOut.rfind("\"event\":\"change\"");
        return nAt != std::string::npos && strOut.find(strLast, nAt) != std::string::npos;
      },
      kPatience))
      << session.Out();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  std::istringstream lines(session.Out());
  std::size_t nChanges = 0;
  long long nLastSize = -1;
  for (std::string strLine; std::getline(lines, strLine);) {
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
    if (std::string(record["event"].GetString()) != "change") {
      continue;
    }
    ++nChanges;
    EXPECT_EQ(std::string(record["reason"].GetString()), "modified") << strLine;
    EXPECT_EQ(Member(record, "before", "size"), nLastSize < 0 ? 1 : nLastSize) << strLine;
    nLastSize = Member(record, "file", "size");
  }
  EXPECT_EQ(nLastSize, kWrites);
  // One for each burst of writes the watch settled, then one a quarter of a second at most:
  // far fewer than the writes, however fast the machine.
  EXPECT_LT(nChanges, static_cast<std::size_t>(kWrites) / 4) << session.Out();
}

// The records of a run in `strOut` from its start up to its first sync (the start's own
// excepted), each parsed; `start` gets the start record.
std::vector<std::string> FirstRecords(const std::string& strOut, rapidjson::Document& start) {
  std::vector<std::string> vecLines;
  std::istringstream lines(strOut);
  std::string strLine;
  if (std::getline(lines, strLine)) {
    start.Parse(strLine.c_str());
  }
  while (std::getline(lines, strLine) && strLine.find("\"event\":\"sync\"") == std::string::npos) {
    vecLines.push_back(strLine);
  }
  return vecLines;
}

// What was done to the tree while the watch was stopped is told at the next start, before its
// first sync, whatever was done and to which files: a seeded run picks files of a tree and does one
// thing to each (appears, goes, is appended to, has its mode changed, has another file renamed
// over it), and the next run, continuing the one before it from the state directory, writes
// exactly one record for each of them with the reason "while stopped" and nothing for the rest.
// The set a consumer holds (the first run's, with the differences) is then what a scan finds.
TEST_P(WatchChangeTest, WhatChangedWhileTheWatchWasStoppedIsToldAtTheNextStart) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  const fs::path tree = m_dir / "tree";
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all);
  const std::vector<std::string> vecEnv = {"STATE_DIRECTORY=" + state.string()};
  const char* const pszKinds[] = {"appeared", "gone", "modified", "attributes", "replaced"};
  const auto run = [&](const std::string& strWhen) {
    CScanSession session({"--watch", m_strWith, "--json", strRules, tree.string()}, vecEnv);
    EXPECT_TRUE(session.WaitFor(
        [](const std::string& strOut, const std::string&) {
          return strOut.find("\"event\":\"sync\"") != std::string::npos;
        },
        kPatience))
        << strWhen << session.Err();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << strWhen << session.Err();
    EXPECT_EQ(session.Err().find("baseline"), std::string::npos) << strWhen << session.Err();
    return session.Out();
  };
  const int nRuns = vulfix_testkit::SeededRuns(4);
  for (int nSeed = 1; nSeed <= nRuns; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    fs::remove_all(tree);
    for (const fs::directory_entry& entry : fs::directory_iterator(state)) {
      fs::remove(entry.path());
    }
    std::vector<std::string> vecFiles;
    for (int n = 0; n < 12; ++n) {
      const std::string strFile =
          "d" + std::to_string(random() % 3) + "/f" + std::to_string(n) + "/hit.conf";
      WriteFile(tree / strFile, "x");
      chmod((tree / strFile).c_str(), 0644);
      vecFiles.push_back(strFile);
    }
    std::string strTrace = "seed " + std::to_string(nSeed) + ":";
    const std::string strFirst = run(strTrace + " the first run\n");
    // Done while stopped: what each file touched should be told as.
    std::map<std::string, std::string> expected;  // path, "appeared" or how it differs
    for (int n = 0; n < 12; ++n) {
      if (random() % 2 == 0) {
        continue;
      }
      const std::string strKind = pszKinds[random() % 5];
      const fs::path path = tree / vecFiles[static_cast<std::size_t>(n)];
      strTrace += " " + strKind + " " + vecFiles[static_cast<std::size_t>(n)];
      if (strKind == "appeared") {
        const std::string strNew =
            "d" + std::to_string(random() % 3) + "/new" + std::to_string(n) + "/hit.conf";
        WriteFile(tree / strNew, "new");
        expected[(tree / strNew).string()] = strKind;
        continue;
      }
      if (strKind == "gone") {
        fs::remove(path);
      } else if (strKind == "modified") {
        std::ofstream(path, std::ios::app) << "more";
      } else if (strKind == "attributes") {
        chmod(path.c_str(), 0600);
      } else {
        WriteFile(m_dir / "new.tmp", "other");
        fs::rename(m_dir / "new.tmp", path);
      }
      expected[path.string()] = strKind;
    }
    SCOPED_TRACE(strTrace);
    const std::string strNext = run(strTrace + " the next run\n");
    rapidjson::Document start;
    const std::vector<std::string> vecLines = FirstRecords(strNext, start);
    ASSERT_TRUE(start.IsObject() && start.HasMember("continues")) << strNext;
    EXPECT_FALSE(start["snapshot"].GetBool());
    std::map<std::string, std::string> told;
    for (const std::string& strLine : vecLines) {
      rapidjson::Document record;
      ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
      EXPECT_EQ(std::string(record["reason"].GetString()), "while stopped") << strLine;
      const std::string strEvent = record["event"].GetString();
      const std::string strPath = record["path"].GetString();
      EXPECT_EQ(told.count(strPath), 0u) << "told twice: " << strLine;
      told[strPath] = strEvent == "match"    ? "appeared"
                      : strEvent == "clear"  ? "gone"
                      : strEvent == "change" ? record["found"].GetString()
                                             : "no such record: " + strLine;
    }
    EXPECT_EQ(told, expected) << strNext;
    // The consumer's set: the first run's live set, and the differences.
    std::map<std::string, std::string> view;
    std::istringstream lines(strFirst + strNext);
    for (std::string strLine; std::getline(lines, strLine);) {
      rapidjson::Document record;
      record.Parse(strLine.c_str());
      const std::string strEvent = record["event"].GetString();
      if (strEvent == "match") {
        view[record["path"].GetString()] = record["rule"].GetString();
      } else if (strEvent == "clear") {
        view.erase(record["path"].GetString());
      }
    }
    const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, tree.string()});
    std::string strView;
    for (const auto& [strPath, strRule] : view) {
      strView += strPath + "\t" + strRule + "\n";
    }
    EXPECT_EQ(strView, scan.strOut);
  }
}

// A baseline that cannot be trusted (cut short, its digest wrong, another machine's) is refused:
// the start says why, and the run starts afresh with every live match.
TEST_P(WatchChangeTest, ABaselineThatCannotBeTrustedIsRefusedAndTheRunStartsAfresh) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  const fs::path tree = m_dir / "tree";
  WriteFile(tree / "hit.conf", "x");
  const fs::path state = m_dir / "state";
  fs::create_directories(state);
  fs::permissions(state, fs::perms::owner_all);
  const std::vector<std::string> vecEnv = {"STATE_DIRECTORY=" + state.string()};
  const auto run = [&](std::string& strErr) {
    CScanSession session({"--watch", m_strWith, "--json", strRules, tree.string()}, vecEnv);
    EXPECT_TRUE(session.WaitFor(
        [](const std::string& strOut, const std::string&) {
          return strOut.find("\"event\":\"sync\"") != std::string::npos;
        },
        kPatience))
        << session.Err();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    strErr = session.Err();
    return session.Out();
  };
  std::string strErr;
  run(strErr);
  std::string strKept;
  {
    std::ifstream in(state / "baseline");
    strKept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(strKept.empty());
  const std::string strOtherMachine = [&] {
    std::string strText = strKept;
    const std::size_t nAt = strText.find("machine ");
    strText.replace(nAt + 8, 1, strText[nAt + 8] == '0' ? "1" : "0");
    return strText;
  }();
  const struct {
    const char* pszName;
    std::string strText;
  } kSpoilt[] = {
      {"cut short", strKept.substr(0, strKept.size() / 2)},
      {"a byte changed", strOtherMachine},
      {"not a baseline", "garbage\n"},
  };
  for (const auto& spoilt : kSpoilt) {
    SCOPED_TRACE(spoilt.pszName);
    WriteFile(state / "baseline", spoilt.strText);
    const std::string strOut = run(strErr);
    EXPECT_NE(strErr.find("the baseline cannot be trusted: "), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("starting afresh"), std::string::npos) << strErr;
    rapidjson::Document start;
    const std::vector<std::string> vecLines = FirstRecords(strOut, start);
    ASSERT_TRUE(start.IsObject()) << strOut;
    EXPECT_FALSE(start.HasMember("continues")) << strOut;
    EXPECT_TRUE(start["snapshot"].GetBool());
    ASSERT_EQ(vecLines.size(), 1u) << strOut;  // the live match, whole
    EXPECT_NE(vecLines[0].find("\"event\":\"match\""), std::string::npos);
    EXPECT_EQ(vecLines[0].find("\"reason\""), std::string::npos) << "a snapshot's match";
  }
}

// A file given as a root is watched through the directory it is in, and that entry alone: its
// writes, its mode, a file renamed over it, its removal and its making again are each told, and
// nothing of the files beside it. Once its directory goes, no root is left and the watch ends.
TEST_P(WatchChangeTest, AFileGivenAsARootIsWatchedThroughItsDirectory) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H","other.conf":"O"})");
  const fs::path directory = m_dir / "etc";
  const fs::path file = directory / "hit.conf";
  WriteFile(file, "x");
  WriteFile(directory / "other.conf", "x");
  WriteFile(directory / "sub/hit.conf", "x");
  CScanSession session({"--watch", m_strWith, "--json", strRules, file.string()});
  std::size_t nSeen = 0;  // the records read so far
  std::vector<std::string> vecRecords;
  const auto next = [&](const char* pszEvent, const char* pszReason) {
    const std::string strWanted = std::string("{\"event\":\"") + pszEvent + "\"";
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return std::count(strOut.begin(), strOut.end(), '\n') > static_cast<long>(nSeen);
        },
        kPatience))
        << "waiting for " << pszEvent << " " << pszReason << "\n"
        << session.Out() << session.Err();
    std::istringstream lines(session.Out());
    std::string strLine;
    for (std::size_t n = 0; n <= nSeen; ++n) {
      std::getline(lines, strLine);
    }
    ++nSeen;
    EXPECT_EQ(strLine.rfind(strWanted, 0), 0u) << strLine;
    if (pszReason != nullptr) {
      EXPECT_NE(strLine.find("\"path\":\"" + file.string() + "\""), std::string::npos) << strLine;
      EXPECT_NE(strLine.find(std::string("\"reason\":\"") + pszReason + "\""), std::string::npos)
          << strLine;
    }
  };
  next("start", nullptr);
  next("match", nullptr);  // the file alone: not what is beside it or below its directory
  next("sync", nullptr);
  WriteFile(directory / "other.conf", "written");  // beside it: nothing
  WriteFile(directory / "sub/hit.conf", "written");
  std::ofstream(file, std::ios::app) << "more";
  next("change", "modified");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  next("change", "attributes");
  WriteFile(directory / "new.tmp", "new");
  fs::rename(directory / "new.tmp", file);
  next("change", "replaced");
  fs::remove(file);
  next("clear", "deleted");
  WriteFile(file, "again");
  next("match", "created");
  // What the watch holds is a scan's of the file.
  const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, file.string()});
  EXPECT_EQ(scan.strOut, file.string() + "\tH\n");
  fs::remove_all(directory);
  next("clear", "deleted");
  next("stop", nullptr);
  EXPECT_EQ(session.Finish(), 2) << session.Err();
  EXPECT_NE(session.Err().find("removed or moved away"), std::string::npos) << session.Err();
  EXPECT_EQ(session.Out().find("other.conf"), std::string::npos) << session.Out();
  EXPECT_EQ(session.Out().find("sub/hit.conf"), std::string::npos) << session.Out();
}

// sha256sum's digest of `strText`.
std::string Sha256Sum(const fs::path& scratch, const std::string& strText) {
  const fs::path file = scratch / "digest.in";
  WriteFile(file, strText);
  std::string strDigest;
  if (FILE* pPipe = popen(("sha256sum < '" + file.string() + "'").c_str(), "r")) {
    char szDigest[65] = {};
    if (std::fread(szDigest, 1, 64, pPipe) == 64) {
      strDigest = szDigest;
    }
    pclose(pPipe);
  }
  return strDigest;
}

// With --hash=sha256 each match and change record of a file carries the digest of what it held
// then, as sha256sum gives it; a file above the cap says so and has none; a path's records keep
// their order (match, change, clear, match again), and every sync counts what the records before
// it leave live, as a scan finds it at the end.
TEST_P(WatchChangeTest, HashedRecordsCarryTheDigestOfWhatTheFileHeld) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H","big.conf":"B"})");
  const fs::path tree = m_dir / "tree";
  const fs::path hit = tree / "hit.conf";
  WriteFile(hit, "x\n");
  WriteFile(tree / "big.conf", std::string(2000, 'b'));
  CScanSession session({"--watch", m_strWith, "--json", "--hash=sha256", "--hash-max-size=1K",
                        strRules, tree.string()});
  const auto await = [&](const std::string& strWanted) {
    return session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find(strWanted) != std::string::npos;
        },
        kPatience);
  };
  const std::string strHit = "\"path\":\"" + hit.string() + "\"";
  ASSERT_TRUE(await("\"event\":\"sync\"")) << session.Err();
  std::ofstream(hit, std::ios::app) << "more\n";
  ASSERT_TRUE(await("{\"event\":\"change\"")) << session.Out() << session.Err();
  fs::remove(hit);
  ASSERT_TRUE(await("{\"event\":\"clear\"")) << session.Out() << session.Err();
  WriteFile(hit, "again\n");
  ASSERT_TRUE(await(strHit + ",\"rule\":\"H\",\"reason\":\"created\"")) << session.Out();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();

  const std::vector<std::string> vecHeld = {Sha256Sum(m_dir, "x\n"), Sha256Sum(m_dir, "x\nmore\n"),
                                            Sha256Sum(m_dir, "again\n")};
  std::vector<std::string> vecEvents;  // of hit.conf, in order
  std::size_t nDigest = 0;
  std::map<std::string, std::string> view;
  std::istringstream lines(session.Out());
  std::string strLine;
  ASSERT_TRUE(std::getline(lines, strLine));
  rapidjson::Document start;
  ASSERT_FALSE(start.Parse(strLine.c_str()).HasParseError()) << strLine;
  EXPECT_EQ(std::string(start["hash"].GetString()), "sha256");
  while (std::getline(lines, strLine)) {
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
    const std::string strEvent = record["event"].GetString();
    if (strEvent == "sync") {
      EXPECT_EQ(record["live"].GetUint64(), view.size()) << strLine;
      continue;
    }
    if (!record.HasMember("path")) {
      continue;
    }
    const std::string strPath = record["path"].GetString();
    if (strEvent == "match") {
      view[strPath] = record["rule"].GetString();
    } else if (strEvent == "clear") {
      view.erase(strPath);
    }
    if (strEvent != "match" && strEvent != "change") {
      if (strPath == hit.string()) {
        vecEvents.push_back(strEvent);
      }
      continue;
    }
    const rapidjson::Value& file = record["file"];
    if (strPath != hit.string()) {
      EXPECT_FALSE(file.HasMember("sha256")) << strLine;
      ASSERT_TRUE(file.HasMember("unhashed")) << strLine;
      EXPECT_EQ(std::string(file["unhashed"].GetString()), "size") << strLine;
      continue;
    }
    vecEvents.push_back(strEvent);
    ASSERT_LT(nDigest, vecHeld.size()) << strLine;
    ASSERT_TRUE(file.HasMember("sha256")) << strLine;
    EXPECT_EQ(std::string(file["sha256"].GetString()), vecHeld[nDigest]) << strLine;
    if (strEvent == "change") {
      EXPECT_EQ(std::string(record["before"]["sha256"].GetString()), vecHeld[nDigest - 1])
          << strLine;
    }
    ++nDigest;
  }
  EXPECT_EQ(vecEvents, (std::vector<std::string>{"match", "change", "clear", "match"}))
      << session.Out();
  const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, tree.string()});
  std::string strView;
  for (const auto& [strPath, strRule] : view) {
    strView += strPath + "\t" + strRule + "\n";
  }
  EXPECT_EQ(strView, scan.strOut);
}

// A first walk that finds many more files than the pool's queue holds (256) has every one of
// them hashed all the same: those the pool has no room for wait their turn, their records held,
// and none goes without its digest ("busy"); each is the digest sha256sum gives of the file.
TEST_P(WatchChangeTest, HashedRecordsOfAWalkBeyondThePoolsQueueAllCarryTheirDigest) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H"})");
  const fs::path tree = m_dir / "tree";
  constexpr int kFiles = 600;
  for (int n = 0; n < kFiles; ++n) {  // 256 KiB each, so that hashing lags behind the walk
    WriteFile(tree / ("d" + std::to_string(n)) / "hit.conf",
              std::to_string(n) + std::string(256 << 10, 'h'));
  }
  std::map<std::string, std::string> held;  // path: sha256sum's digest
  const std::string strSum =
      "cd '" + tree.string() + "' && find . -name hit.conf -exec sha256sum {} +";
  if (FILE* pPipe = popen(strSum.c_str(), "r")) {
    char szLine[4096];
    while (std::fgets(szLine, sizeof szLine, pPipe) != nullptr) {
      const std::string strLine(szLine);
      // DIGEST, two spaces, ./dN/hit.conf, a newline
      ASSERT_GT(strLine.size(), 68u) << strLine;
      held[(tree / strLine.substr(68, strLine.size() - 69)).string()] = strLine.substr(0, 64);
    }
    pclose(pPipe);
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kFiles));
  // The files waiting their turn hold their entries open, a quarter of the descriptors at most:
  // enough of them for the watch this starts.
  constexpr rlim_t kDescriptors = 4 * kFiles;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kDescriptors) {
    limit.rlim_cur = std::min(limit.rlim_max, kDescriptors);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kDescriptors) {
      GTEST_SKIP() << "fewer descriptors allowed than the watch needs: " << limit.rlim_cur;
    }
  }
  CScanSession session({"--watch", m_strWith, "--json", "--hash=sha256", strRules, tree.string()});
  ASSERT_TRUE(session.WaitFor(
      [](const std::string& strOut, const std::string&) {
        return strOut.find("\"event\":\"sync\"") != std::string::npos;
      },
      kPatience))
      << session.Err();
  session.Signal(SIGTERM);
  EXPECT_EQ(session.Finish(), 0) << session.Err();

  std::map<std::string, std::string> told;  // path: the digest its match carried
  bool bSynced = false;
  std::istringstream lines(session.Out());
  std::string strLine;
  while (std::getline(lines, strLine) && !bSynced) {
    rapidjson::Document record;
    ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
    const std::string strEvent = record["event"].GetString();
    if (strEvent == "sync") {
      EXPECT_EQ(record["live"].GetUint64(), told.size()) << strLine;
      bSynced = true;
    } else if (strEvent == "match") {
      const rapidjson::Value& file = record["file"];
      ASSERT_TRUE(file.HasMember("sha256")) << strLine;
      EXPECT_TRUE(told.emplace(record["path"].GetString(), file["sha256"].GetString()).second)
          << strLine;
    }
  }
  EXPECT_TRUE(bSynced);
  EXPECT_EQ(told, held);
}

// Seeded runs of writes, appends, renames, removals and re-creations of matching files under
// --hash=sha256: the set a consumer rebuilds from the records is what a scan finds, every sync
// counts what the records before it leave live, and no record carries a stale digest: the last
// record of each live path that tells the file as it is now (its size and mtime) carries the
// digest of what it holds now.
TEST_P(WatchChangeTest, HashedRecordsStayExactUnderSeededChurn) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"hit.conf":"H","quiet.probe":"Q"})");
  const fs::path tree = m_dir / "tree";
  const char* const pszFolders[] = {"a", "b", "a/c"};
  const int nRuns = vulfix_testkit::SeededRuns(3);
  for (int nSeed = 1; nSeed <= nRuns; ++nSeed) {
    std::mt19937 random(static_cast<unsigned>(nSeed));
    fs::remove_all(tree);
    const auto anyPath = [&] { return tree / pszFolders[random() % 3] / "hit.conf"; };
    for (int n = 0; n < 3; ++n) {
      WriteFile(anyPath(), "x" + std::to_string(n));
    }
    const fs::path probe = tree / "quiet.probe";
    CScanSession session(
        {"--watch", m_strWith, "--json", "--hash=sha256", strRules, tree.string()});
    ASSERT_TRUE(session.WaitFor(
        [](const std::string& strOut, const std::string&) {
          return strOut.find("\"event\":\"sync\"") != std::string::npos;
        },
        kPatience))
        << session.Err();
    std::string strSteps = "seed " + std::to_string(nSeed) + ":";
    for (int nStep = 0; nStep < 25; ++nStep) {
      const fs::path path = anyPath();
      std::error_code error;
      switch (random() % 5) {
        case 0:
          WriteFile(path, std::string(1 + random() % 5000, 'w'));
          strSteps += " write " + path.string();
          break;
        case 1:
          std::ofstream(path, std::ios::app) << "more\n";
          strSteps += " append " + path.string();
          break;
        case 2: {
          const fs::path to = anyPath();
          fs::rename(path, to, error);
          strSteps += " rename " + path.string() + " " + to.string();
          break;
        }
        case 3:
          fs::remove(path, error);
          strSteps += " remove " + path.string();
          break;
        default:
          WriteFile(m_dir / "new.tmp", std::to_string(random()));
          fs::rename(m_dir / "new.tmp", path, error);
          strSteps += " replace " + path.string();
          break;
      }
    }
    SCOPED_TRACE(strSteps);
    // Quiet once the probe, made after the last step, is reported and then its clear.
    WriteFile(probe, "x");
    const std::string strProbe = "\"path\":\"" + probe.string() + "\"";
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find(strProbe + ",\"rule\"") != std::string::npos;
        },
        kPatience))
        << session.Out();
    fs::remove(probe);
    ASSERT_TRUE(session.WaitFor(
        [&](const std::string& strOut, const std::string&) {
          return strOut.find(strProbe + ",\"reason\":\"deleted\"") != std::string::npos;
        },
        kPatience))
        << session.Out();
    session.Signal(SIGTERM);
    EXPECT_EQ(session.Finish(), 0) << session.Err();
    std::map<std::string, std::string> view;
    std::map<std::string, std::string> last;  // each live path's last record telling its file
    std::istringstream lines(session.Out());
    for (std::string strLine; std::getline(lines, strLine);) {
      rapidjson::Document record;
      ASSERT_FALSE(record.Parse(strLine.c_str()).HasParseError()) << strLine;
      const std::string strEvent = record["event"].GetString();
      if (strEvent == "sync") {
        EXPECT_EQ(record["live"].GetUint64(), view.size()) << strLine;
        continue;
      }
      if (!record.HasMember("path")) {
        continue;
      }
      const std::string strPath = record["path"].GetString();
      if (strEvent == "clear") {
        view.erase(strPath);
        last.erase(strPath);
        continue;
      }
      if (strEvent == "match") {
        view[strPath] = record["rule"].GetString();
      }
      if (record.HasMember("file")) {
        last[strPath] = strLine;
      }
    }
    view.erase(probe.string());
    const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, tree.string()});
    std::string strView;
    for (const auto& [strPath, strRule] : view) {
      strView += strPath + "\t" + strRule + "\n";
    }
    EXPECT_EQ(strView, scan.strOut) << session.Out();
    for (const auto& [strPath, strLine] : last) {
      rapidjson::Document record;
      record.Parse(strLine.c_str());
      const rapidjson::Value& file = record["file"];
      struct stat now {};
      if (stat(strPath.c_str(), &now) != 0 || file["size"].GetInt64() != now.st_size) {
        continue;  // the scan above says whether the set is right; this is about digests
      }
      std::ifstream in(strPath, std::ios::binary);
      const std::string strNow((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
      ASSERT_TRUE(file.HasMember("sha256") || file.HasMember("unhashed")) << strLine;
      if (file.HasMember("sha256")) {
        EXPECT_EQ(std::string(file["sha256"].GetString()), Sha256Sum(m_dir, strNow)) << strLine;
      }
    }
  }
}

// What a --json feed holds in force: the matches since its last start (one that continues a
// run keeps them) or snapshot, less those cleared since.
std::map<std::string, std::string> LiveOfFeed(const std::string& strOut) {
  std::map<std::string, std::string> live;
  std::istringstream lines(strOut);
  for (std::string strLine; std::getline(lines, strLine);) {
    rapidjson::Document record;
    if (record.Parse(strLine.c_str()).HasParseError() || !record.IsObject() ||
        !record.HasMember("event")) {
      ADD_FAILURE() << "not a record: " << strLine;
      continue;
    }
    const std::string strEvent = record["event"].GetString();
    if ((strEvent == "start" && !record.HasMember("continues")) || strEvent == "snapshot") {
      live.clear();
    } else if (strEvent == "match") {
      live[record["path"].GetString()] = record["rule"].GetString();
    } else if (strEvent == "clear") {
      live.erase(record["path"].GetString());
    }
  }
  return live;
}

// A file given as a root that becomes a directory, or a link to one, is a root that leads to a
// directory now: what it holds is found, and watched, as a scan of the roots finds it. Where a
// directory root's walk reaches the file root's directory too, that directory's events are the
// directory root's whichever root named it first: what is made there (the file root's own name
// made a directory among it) is walked and watched as everywhere below the directory root.
TEST_P(WatchChangeTest, AFileRootMadeADirectoryIsWalkedAsAScanWalksIt) {
  struct RootCase {
    const char* pszName;
    std::vector<std::string> vecRoots;  // below the case's folder
    std::function<void(const fs::path&)> change;
    std::string strInside;  // the directory that holds matches now, where one more is made
  };
  const auto madeADirectory = [](const fs::path& file, const std::string& strMatch) {
    fs::remove(file);
    fs::create_directory(file);
    WriteFile(file / strMatch, "in");
  };
  const RootCase kRootCases[] = {
      {"MadeADirectory",
       {"etc/f.conf"},
       [&](const fs::path& base) { madeADirectory(base / "etc/f.conf", "x.conf"); },
       "etc/f.conf"},
      {"MadeALinkToADirectory",
       {"etc/f.conf"},
       [](const fs::path& base) {
         fs::create_directories(base / "elsewhere");
         WriteFile(base / "elsewhere/x.conf", "in");
         fs::remove(base / "etc/f.conf");
         fs::create_directory_symlink(base / "elsewhere", base / "etc/f.conf");
       },
       "etc/f.conf"},
      {"BelowADirectoryRoot",
       {"d", "d/s/g.conf"},
       [&](const fs::path& base) { madeADirectory(base / "d/s/g.conf", "f.conf"); },
       "d/s/g.conf"},
      // The file root first names the directory root itself.
      {"BelowADirectoryRootItNamedFirst",
       {"d/f.conf", "d", "d/s/g.conf"},
       [&](const fs::path& base) {
         madeADirectory(base / "d/s/g.conf", "f.conf");
         WriteFile(base / "d/x.conf", "beside");
       },
       "d/s/g.conf"},
  };
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"/f.conf":"rf","/g.conf":"rg","/x.conf":"rx"})");
  std::size_t nCase = 0;
  for (const RootCase& one : kRootCases) {
    SCOPED_TRACE(one.pszName);
    const fs::path base = m_dir / ("case" + std::to_string(nCase++));
    fs::create_directories(base / "etc");
    fs::create_directories(base / "d/s");
    WriteFile(base / "etc/f.conf", "1");
    WriteFile(base / "d/f.conf", "1");
    WriteFile(base / "d/s/g.conf", "1");
    std::vector<std::string> vecArgs = {"--watch", m_strWith, "--json", strRules};
    std::vector<std::string> vecScan = {"--sort", strRules};
    for (const std::string& strRoot : one.vecRoots) {
      vecArgs.push_back((base / strRoot).string());
      vecScan.push_back((base / strRoot).string());
    }
    CScanSession session(vecArgs);
    ASSERT_TRUE(session.WaitFor(
        [](const std::string& strOut, const std::string&) {
          return strOut.find("{\"event\":\"sync\"") != std::string::npos;
        },
        kPatience))
        << session.Out() << session.Err();
    // Each step is waited on until the feed holds what a scan of the roots prints then.
    const auto expectScanned = [&](const char* pszStep) {
      const vulfix_test::RunResult scan = vulfix_test::RunScan(vecScan);
      ASSERT_EQ(scan.nExit, 0) << scan.strErr;
      std::map<std::string, std::string> scanned;
      std::istringstream lines(scan.strOut);
      for (std::string strLine; std::getline(lines, strLine);) {
        const std::size_t nTab = strLine.find('\t');
        ASSERT_NE(nTab, std::string::npos) << strLine;
        scanned[strLine.substr(0, nTab)] = strLine.substr(nTab + 1);
      }
      EXPECT_TRUE(session.WaitFor([&](const std::string& strOut,
                                      const std::string&) { return LiveOfFeed(strOut) == scanned; },
                                  kPatience))
          << pszStep << ": the scan prints\n"
          << scan.strOut << "the feed holds\n"
          << session.Out() << session.Err();
    };
    one.change(base);
    expectScanned("made a directory");
    // Watched as a directory now: what is made below it is found too.
    fs::create_directories(base / one.strInside / "deeper");
    WriteFile(base / one.strInside / "deeper/x.conf", "deeper");
    expectScanned("a match made below it");
    session.Signal(SIGTERM);
    session.Finish();
  }
}

// With --no-initial-scan a file root is watched all the same: nothing is told of it at the
// start, and made again it is a match, as a scan finds it.
TEST_P(WatchChangeTest, AFileRootIsWatchedWithoutAnInitialScan) {
  const std::string strRules = (m_dir / "rules.json").string();
  WriteFile(strRules, R"({"/f.conf":"rf"})");
  const fs::path file = m_dir / "etc/f.conf";
  WriteFile(file, "1");
  CScanSession session(
      {"--watch", m_strWith, "--json", "--no-initial-scan", strRules, file.string()});
  ASSERT_TRUE(session.WaitFor(
      [](const std::string&, const std::string& strErr) {
        return strErr.find(": loaded ") != std::string::npos;  // after the first walk
      },
      kPatience))
      << session.Err();
  EXPECT_TRUE(LiveOfFeed(session.Out()).empty()) << session.Out();
  fs::remove(file);
  WriteFile(file, "again");
  const vulfix_test::RunResult scan = vulfix_test::RunScan({"--sort", strRules, file.string()});
  ASSERT_EQ(scan.strOut, file.string() + "\trf\n");
  const std::map<std::string, std::string> scanned = {{file.string(), "rf"}};
  EXPECT_TRUE(session.WaitFor(
      [&](const std::string& strOut, const std::string&) { return LiveOfFeed(strOut) == scanned; },
      kPatience))
      << session.Out() << session.Err();
  session.Signal(SIGTERM);
  session.Finish();
}

INSTANTIATE_TEST_SUITE_P(Sources, WatchChangeTest, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

}  // namespace
