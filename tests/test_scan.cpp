// vulfix-scan end to end: runs the built program on files it makes and reads what it prints.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "ScanRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vulfix_test::CScanSession;
using vulfix_test::RunResult;
using vulfix_test::RunScan;
using vulfix_test::RunSpec;
using vulfix_test::RunWith;
using vulfix_test::WriteFile;

std::vector<std::string> SortedLines(const std::string& strText, char cEnd = '\n') {
  std::vector<std::string> vecLines;
  std::istringstream in(strText);
  for (std::string strLine; std::getline(in, strLine, cEnd);) {
    vecLines.push_back(strLine);
  }
  std::sort(vecLines.begin(), vecLines.end());
  return vecLines;
}

// A scratch folder with a rule document and a small tree.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = vulfix_test::MakeScratchDir("vulfix-scan-test");
    ASSERT_FALSE(m_dir.empty());
    m_strRules = (m_dir / "rules.json").string();
    WriteFile(m_strRules, R"({
  "/srv/www/": "web-root",
  "/srv/www/site/index.php": "php-entry",
  "/etc/app.conf": "tab\there",
  "/etc/app.conf": "duplicate",
  "": "no name",
  "/etc/n": 7,
  "with space.txt": "spaced"
})");
    m_tree = m_dir / "tree";
    WriteFile(m_tree / "srv/www/site/index.php", "x");
    WriteFile(m_tree / "srv/www/site/about.html", "x");
    WriteFile(m_tree / "etc/app.conf", "x");
    WriteFile(m_tree / "home/a b/with space.txt", "x");
    WriteFile(m_tree / "misc/readme.txt", "x");
  }

  void TearDown() override { fs::remove_all(m_dir); }

  std::string Tree(const std::string& strSub = "") const { return (m_tree / strSub).string(); }

  fs::path m_dir;
  fs::path m_tree;
  std::string m_strRules;
};

TEST_F(ScanTest, WalksATreeAndPrintsOneRecordPerMatch) {
  const RunResult run = RunScan({m_strRules, Tree()});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_EQ(run.strErr, "");
  EXPECT_EQ(SortedLines(run.strOut), (std::vector<std::string>{
                                         Tree("etc/app.conf") + "\ttab\\there",
                                         Tree("home/a b/with space.txt") + "\tspaced",
                                         Tree("srv/www/site/index.php") + "\tweb-root",
                                     }));
}

// A document large enough that its key search is still being made when the walk meets the paths
// whose file names pass: they are put aside and answered once it is in force, before the scan's
// last records, whatever the threads, the order or the mode.
TEST_F(ScanTest, PathsMetBeforeTheKeySearchIsMadeAreAnsweredAllTheSame) {
  std::string strDocument = "{\"/srv/www/\":\"web-root\",\"/etc/app.conf\":\"conf\"";
  for (int i = 0; i < 60000; ++i) {
    strDocument += ",\"/opt/v" + std::to_string(i) + "/lib/index.php\":\"R" + std::to_string(i) +
                   "\",\"/x" + std::to_string(i) + "/app.conf\":\"C\"";
  }
  strDocument += "}";
  const std::string strRules = (m_dir / "big.json").string();
  WriteFile(strRules, strDocument);
  const std::string strExpected =
      Tree("etc/app.conf") + "\tconf\n" + Tree("srv/www/site/index.php") + "\tweb-root\n";
  for (const std::vector<std::string>& vecOptions :
       {std::vector<std::string>{"--sort"}, {"--sort", "-j1"}, {"-c"}}) {
    std::vector<std::string> vecArgs = vecOptions;
    vecArgs.insert(vecArgs.end(), {strRules, Tree()});
    const RunResult run = RunScan(vecArgs);
    EXPECT_EQ(run.nExit, 0) << run.strErr;
    EXPECT_EQ(run.strOut, vecOptions[0] == "-c" ? "2\n" : strExpected) << vecOptions.back();
  }
  // Paths from standard input too, each answered before the next arrives.
  const RunResult piped = RunScan({strRules}, Tree("etc/app.conf") + "\n/nowhere/app.conf\n");
  EXPECT_EQ(piped.strOut, Tree("etc/app.conf") + "\tconf\n");
}

// Seeded: a scan answered by a pool of matcher processes writes exactly what the scan answered
// by its own plug-in alone writes, byte for byte, with --sort and with -c, on one walking thread
// and several; the documents are large enough for their key search to come after the walk's
// first paths (which are put aside, then answered through the pool), and rules overlap so that
// which one wins matters.
TEST_F(ScanTest, ThePoolOfMatchersWritesWhatTheScanAloneWrites) {
  std::mt19937 random(4848);
  const char* const pieces[] = {"a", "b", "ab", "c"};
  const auto text = [&](int nMost) {
    std::string str;
    for (int n = 1 + static_cast<int>(random() % static_cast<unsigned>(nMost)); n > 0; --n) {
      str += pieces[random() % std::size(pieces)];
    }
    return str;
  };
  // A key: a file name, now and then with the end of a folder's name before it.
  const auto key = [&] {
    const std::string strName = text(4) + ".conf";
    return random() % 3 == 0 ? std::to_string(random() % 20) + "/" + strName : strName;
  };
  for (int nRound = 0; nRound < 4; ++nRound) {
    const fs::path tree = m_dir / ("pool" + std::to_string(nRound));
    for (int n = 0; n < 400; ++n) {
      WriteFile(tree / ("d" + std::to_string(random() % 20)) / (text(3) + ".conf"), "x");
    }
    std::string strDocument = "{";
    for (int n = 0; n < 3000 + static_cast<int>(random() % 20000); ++n) {
      strDocument += (n == 0 ? "\"" : ",\"") + key() + "\":\"R" + std::to_string(n) + "\"";
    }
    strDocument += "}";
    const std::string strRules = (m_dir / ("pool" + std::to_string(nRound) + ".json")).string();
    WriteFile(strRules, strDocument);
    for (const std::vector<std::string>& vecOptions :
         {std::vector<std::string>{"--sort"}, {"--sort", "-j1"}, {"-c"}, {"--sort", "--json"}}) {
      std::vector<std::string> vecArgs = vecOptions;
      vecArgs.insert(vecArgs.end(), {strRules, tree.string()});
      std::vector<std::string> vecAlone = vecArgs;
      vecAlone.insert(vecAlone.begin(), "--matchers=1");
      std::vector<std::string> vecPooled = vecArgs;
      vecPooled.insert(vecPooled.begin(), "--matchers=" + std::to_string(2 + random() % 5));
      const RunResult alone = RunScan(vecAlone);
      const RunResult pooled = RunScan(vecPooled);
      ASSERT_EQ(alone.nExit, 0) << alone.strErr;
      EXPECT_EQ(pooled.nExit, alone.nExit) << pooled.strErr;
      EXPECT_EQ(pooled.strOut, alone.strOut) << vecPooled.front() << " " << vecOptions.back();
      EXPECT_EQ(pooled.strErr, alone.strErr);
    }
  }
}

TEST_F(ScanTest, ExitStatusFollowsGrep) {
  WriteFile(m_dir / "bad.json", "{\"a\": 1,}");
  struct Case {
    const char* pszName;
    std::vector<std::string> vecArgs;
    int nExit;
  };
  const std::vector<Case> vecCases = {
      {"match", {m_strRules, Tree("etc/app.conf")}, 0},
      {"file queried as given", {m_strRules, Tree("srv/www/site/about.html")}, 1},
      {"no match", {m_strRules, Tree("misc")}, 1},
      {"no arguments", {}, 2},
      {"unknown option", {"--frobnicate", m_strRules, Tree()}, 2},
      {"missing rule file", {(m_dir / "none.json").string(), Tree()}, 2},
      {"rule file is a directory", {Tree(), Tree()}, 2},
      {"rejected document", {(m_dir / "bad.json").string(), Tree()}, 2},
      {"missing plug-in", {"--plugin=" + (m_dir / "none.so").string(), m_strRules, Tree()}, 2},
      {"missing path after a match", {m_strRules, Tree("etc"), Tree("nope")}, 2},
      {"quiet match beats an error", {"-q", m_strRules, Tree("nope"), Tree("etc")}, 0},
      {"check of a valid document", {"--check", m_strRules}, 0},
      {"check of a rejected document", {"--check", (m_dir / "bad.json").string()}, 2},
  };
  for (const Case& test : vecCases) {
    EXPECT_EQ(RunScan(test.vecArgs).nExit, test.nExit) << test.pszName;
  }
}

TEST_F(ScanTest, MissingPluginAndPathAreNamedOnStandardError) {
  const std::string strPlugin = (m_dir / "none.so").string();
  RunResult run = RunScan({"--plugin", strPlugin, m_strRules, Tree()});
  EXPECT_NE(run.strErr.find("vulfix-scan: cannot load " + strPlugin), std::string::npos)
      << run.strErr;
  run = RunScan({"--plugin=libc.so.6", m_strRules, Tree()});
  EXPECT_NE(run.strErr.find("missing entry point _Z18GetVulFixInterfacev"), std::string::npos)
      << run.strErr;
  run = RunScan({m_strRules, Tree("nope")});
  EXPECT_EQ(run.strErr, "vulfix-scan: " + Tree("nope") + ": No such file or directory\n");
}

// The text ends at its first NUL, so the document is read no further: a stream that sends a
// NUL and stays open is scanned at once. A device is no document (an endless one would be a
// document of one NUL, said to be empty), nor is a socket.
TEST_F(ScanTest, TheDocumentIsReadUpToItsFirstNul) {
  CScanSession session({"-", Tree("etc/app.conf")});
  session.Write(R"({"app.conf":"R"})"s + '\0' + "what follows never counts");
  ASSERT_NE(session.ReadUntil("\tR\n", std::chrono::seconds(60)).find("app.conf\tR\n"),
            std::string::npos)
      << session.Err();
  EXPECT_EQ(session.Finish(), 0);
  for (const char* pszDevice : {"/dev/zero", "/dev/null"}) {
    const RunResult run = RunScan({pszDevice, Tree()});
    EXPECT_EQ(run.nExit, 2);
    EXPECT_EQ(run.strErr,
              "vulfix-scan: "s + pszDevice + ": is a character device, not a rule document\n");
    EXPECT_EQ(RunScan({"--check", pszDevice}).nExit, 2);
  }
}

// A document accepted whose text ends at a NUL with more after it: --check says where the NUL
// lies (line, column and byte), that the plug-in reads nothing after it, and --strict counts it.
TEST_F(ScanTest, CheckWarnsOfTheNulThatEndsTheText) {
  const std::string strRules = (m_dir / "nul.json").string();
  WriteFile(strRules, "{\n \"a.hit\":\"A\"}"s + '\0' + "{garbage");
  RunResult run = RunScan({"--check", strRules});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_EQ(run.strErr,
            strRules + ":2:14: warning: byte 15 is a NUL: the plug-in reads nothing after it\n");
  EXPECT_EQ(RunScan({"--check", "--strict", strRules}).nExit, 1);
  run = RunScan({"--check", m_strRules});
  EXPECT_EQ(run.strErr, "");
}

// A FIFO as the document: read once a writer sends it; with no writer, waited for 5 seconds at
// most, then refused with a message and status 2, by --check and a scan alike.
TEST_F(ScanTest, AFifoDocumentWithNoWriterIsWaitedForABoundedTime) {
  const fs::path fifo = m_dir / "rules.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string>& vecArgs :
       {std::vector<std::string>{"--check", fifo.string()}, {fifo.string(), Tree()}}) {
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunScan(vecArgs);
    EXPECT_EQ(run.nExit, 2);
    EXPECT_EQ(run.strErr, "vulfix-scan: " + fifo.string() +
                              ": no writer opened the FIFO in 5 s; gave up waiting for the rule "
                              "document\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  CScanSession session({fifo.string(), Tree("etc/app.conf")});
  const int nWriter = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the scan has it open
  ASSERT_GE(nWriter, 0);
  const std::string strDocument = R"({"app.conf":"R"})";
  ASSERT_EQ(write(nWriter, strDocument.data(), strDocument.size()),
            static_cast<ssize_t>(strDocument.size()));
  close(nWriter);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_NE(session.Out().find("app.conf\tR\n"), std::string::npos) << session.Err();
}

// --report reads what a watch wrote: a FIFO named as its source is waited for a writer a bounded
// time (opening one would wait for good), a device or a socket is no feed at all (/dev/zero
// would be read for ever), and a FIFO whose writer comes is read as a file is.
TEST_F(ScanTest, AReportWaitsForAFifosWriterABoundedTimeAndReadsNoDevice) {
  const fs::path fifo = m_dir / "feed.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const RunResult unwritten = RunScan({"--report=" + fifo.string()});
  EXPECT_EQ(unwritten.nExit, 2);
  EXPECT_EQ(unwritten.strErr,
            "vulfix-scan: " + fifo.string() + ": no writer opened the FIFO in 5 s\n");
  const RunResult device = RunScan({"--report=/dev/zero"});
  EXPECT_EQ(device.nExit, 2);
  EXPECT_EQ(device.strErr, "vulfix-scan: /dev/zero: a device, not a feed\n");
  CScanSession session(std::vector<std::string>{"--report=" + fifo.string()});
  const int nWriter = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the report has it open
  ASSERT_GE(nWriter, 0);
  const std::string strRecord = R"({"event":"match","seq":1,"path":"/srv/a.conf","rule":"R"})"
                                "\n";
  ASSERT_EQ(write(nWriter, strRecord.data(), strRecord.size()),
            static_cast<ssize_t>(strRecord.size()));
  close(nWriter);
  EXPECT_EQ(session.Finish(), 0) << session.Err();
  EXPECT_NE(session.Out().find("/srv/a.conf"), std::string::npos) << session.Out();
}

TEST_F(ScanTest, RejectedDocumentSaysWhereAndWhy) {
  struct Case {
    std::string strDocument;
    std::string strMessage;
  };
  const std::vector<Case> vecCases = {
      {"{\n  \"a\": \"b\",\n  \"c\" \"d\"\n}",
       "line 3, column 7: Missing a colon after a name of object member"},
      {"  [\"a\"]", "line 1, column 3: the root is not an object"},
      {"null", "line 1, column 1: the root is not an object"},
      // The 64th '[' (at column 69) is the 65th level.
      {"{\"a\":" + std::string(100, '['), "line 1, column 69: nested deeper than 64 levels"},
      {"{\"a\":\n" + std::string(62, '[') + "[{",
       "line 2, column 64: nested deeper than 64 levels"},
      {"", "The document is empty"},
      {" \n\t \r\n  ", "The document is empty"},
      // Counted from the first byte of the file, the byte-order mark's three included.
      {"\xEF\xBB\xBF{\"a\":\"b\" x}",
       "line 1, column 13: Missing a comma or '}' after an object member"},
      {"{\"a\": \"b\\u00\"}", "line 1, column 9: Incorrect hex digit after \\u escape in string"},
      {"{\"a\": \"b\x01\"}", "line 1, column 9: Invalid escape character in string"},
  };
  for (const Case& test : vecCases) {
    WriteFile(m_dir / "bad.json", test.strDocument);
    const RunResult run = RunScan({(m_dir / "bad.json").string(), Tree()});
    EXPECT_EQ(run.nExit, 2);
    EXPECT_EQ(run.strErr,
              "vulfix-scan: " + (m_dir / "bad.json").string() + ": " + test.strMessage + "\n");
    EXPECT_EQ(run.strOut, "");
  }
  const RunResult run = RunScan({"-", Tree()}, "{]");
  EXPECT_EQ(run.strErr,
            "vulfix-scan: (standard input): line 1, column 2: Missing a name for object member\n");
}

TEST_F(ScanTest, ControlCharactersStayInsideOneRecord) {
  const std::string strPath = "/srv/www/new\nline/index.php";
  const RunResult run = RunScan({m_strRules}, strPath + "\n"s);
  EXPECT_EQ(run.strOut, "");  // a newline separates input paths
  const RunResult nul = RunScan({"-0", m_strRules}, strPath + "\0/etc/app.conf\0"s);
  EXPECT_EQ(nul.nExit, 0);
  EXPECT_EQ(nul.strOut, "/srv/www/new\\nline/index.php\tweb-root\0/etc/app.conf\ttab\\there\0"s);
}

TEST_F(ScanTest, PathsFromStandardInputOnePerLine) {
  const RunResult run = RunScan({m_strRules}, "/etc/app.conf\n\n/srv/www/a\\b/index.php\n/x/y");
  EXPECT_EQ(run.nExit, 0);
  EXPECT_EQ(run.strOut, "/etc/app.conf\ttab\\there\n/srv/www/a\\\\b/index.php\tweb-root\n");
}

// A line longer than the bound is said with its number and skipped, wherever the reads split it;
// the lines around it are answered, and the run ends with exit 2. The same with -0 and --explain.
TEST_F(ScanTest, AnOverlongStandardInputLineIsSkippedWithItsNumber) {
  const std::string strLong = "/" + std::string((1u << 20) + 1, 'x') + "/with space.txt";
  const std::string strJustSo = "/" + std::string((1u << 20) - 16, 'y') + "/with space.txt";
  ASSERT_EQ(strJustSo.size(), std::size_t{1} << 20);
  for (const char cEnd : {'\n', '\0'}) {
    const std::string strEnd(1, cEnd);
    RunSpec spec;
    spec.vecArgs = {"-l", m_strRules};
    if (cEnd == '\0') {
      spec.vecArgs.insert(spec.vecArgs.begin(), "-0");
    }
    spec.strInput = "/etc/app.conf" + strEnd + strLong + strEnd + strJustSo + strEnd +
                    "/x/with space.txt" + strEnd + strLong;
    const RunResult run = RunWith(spec);
    EXPECT_EQ(run.nExit, 2);
    EXPECT_EQ(run.strErr,
              "vulfix-scan: (standard input): line 2: path longer than 1 MiB, skipped\n"
              "vulfix-scan: (standard input): line 5: path longer than 1 MiB, skipped\n");
    // Compared whole, but not printed whole: the lines are a megabyte long. The records come in
    // the order the threads find them (the long line may go to one of its own).
    EXPECT_TRUE(!run.strOut.empty() && run.strOut.back() == cEnd);
    std::vector<std::string> vecWanted = {"/etc/app.conf", strJustSo, "/x/with space.txt"};
    std::sort(vecWanted.begin(), vecWanted.end());
    EXPECT_TRUE(SortedLines(run.strOut, cEnd) == vecWanted)
        << run.strOut.size() << " bytes: " << run.strOut.substr(0, 80);
  }
  const RunResult explained =
      RunScan({"--explain", m_strRules, "-"}, strLong + "\n/etc/app.conf\n");
  EXPECT_EQ(explained.nExit, 2);
  EXPECT_NE(explained.strErr.find("line 1: path longer than 1 MiB"), std::string::npos);
  EXPECT_NE(explained.strOut.find("/etc/app.conf"), std::string::npos);
}

TEST_F(ScanTest, JsonLinesAreValidUtf8AndCarryOtherBytesAsBase64) {
  const RunResult run =
      RunScan({"--json", "-0", m_strRules}, "/etc/app.conf\0/srv/www/\xFF\xFE/index.php\0"s);
  ASSERT_EQ(run.nExit, 0);
  const std::vector<std::string> vecLines = SortedLines(run.strOut);
  ASSERT_EQ(vecLines.size(), 2u);
  rapidjson::Document first;
  first.Parse(vecLines[0].c_str());
  ASSERT_FALSE(first.HasParseError()) << vecLines[0];
  EXPECT_STREQ(first["path"].GetString(), "/etc/app.conf");
  EXPECT_STREQ(first["rule"].GetString(), "tab\there");
  rapidjson::Document second;
  second.Parse(vecLines[1].c_str());
  ASSERT_FALSE(second.HasParseError()) << vecLines[1];
  EXPECT_FALSE(second.HasMember("path"));
  EXPECT_STREQ(second["path_base64"].GetString(), "L3Nydi93d3cv//4vaW5kZXgucGhw");
  EXPECT_STREQ(second["rule"].GetString(), "web-root");
}

TEST_F(ScanTest, CountQuietAndStats) {
  RunResult run = RunScan({"--count", m_strRules, Tree()});
  EXPECT_EQ(run.strOut, "3\n");
  run = RunScan({"-q", m_strRules, Tree()});
  EXPECT_EQ(run.nExit, 0);
  EXPECT_EQ(run.strOut, "");
  run = RunScan({"--count", m_strRules, Tree("home/a b/with space.txt"), Tree("nope")});
  EXPECT_EQ(run.strOut, "1\n");
  EXPECT_EQ(run.nExit, 2);
  run = RunScan({"--stats", "-q", m_strRules, Tree("srv/www/site/index.php")});
  for (const char* pszLine : {"rules loaded: 5\n", "paths queried: 1\n", "paths matched: 1\n",
                              "elapsed: ", "paths per second: "}) {
    EXPECT_NE(run.strErr.find(pszLine), std::string::npos) << pszLine << " in " << run.strErr;
  }
}

TEST_F(ScanTest, LinksAreQueriedUnlessFollowedAndLoopsAreCaught) {
  fs::create_directory_symlink("..", m_tree / "srv/loop");
  fs::create_symlink(m_dir / "missing", m_tree / "etc/dangling.conf");
  fs::create_directories(m_tree / "home/etc");
  fs::create_symlink(m_tree / "etc/app.conf", m_tree / "home/etc/app.conf");
  WriteFile(m_dir / "outside/etc/app.conf", "x");
  fs::create_directory_symlink(m_dir / "outside", m_tree / "home/outside");

  // Not followed, a link is a path of its own: home/etc/app.conf is queried, nothing below
  // home/outside or srv/loop is.
  RunResult run = RunScan({m_strRules, Tree()});
  EXPECT_EQ(run.nExit, 0);
  EXPECT_EQ(run.strErr, "");
  EXPECT_EQ(SortedLines(run.strOut), (std::vector<std::string>{
                                         Tree("etc/app.conf") + "\ttab\\there",
                                         Tree("home/a b/with space.txt") + "\tspaced",
                                         Tree("home/etc/app.conf") + "\ttab\\there",
                                         Tree("srv/www/site/index.php") + "\tweb-root",
                                     }));
  run = RunScan({"-t", "l", "-l", m_strRules, Tree()});
  EXPECT_EQ(run.strOut, Tree("home/etc/app.conf") + "\n") << "only the link, with -t l";

  run = RunScan({"--follow", m_strRules, Tree()});
  EXPECT_EQ(run.nExit, 2) << "a dangling link cannot be followed";
  EXPECT_EQ(SortedLines(run.strOut), (std::vector<std::string>{
                                         Tree("etc/app.conf") + "\ttab\\there",
                                         Tree("home/a b/with space.txt") + "\tspaced",
                                         Tree("home/etc/app.conf") + "\ttab\\there",
                                         Tree("home/outside/etc/app.conf") + "\ttab\\there",
                                         Tree("srv/www/site/index.php") + "\tweb-root",
                                     }));
  EXPECT_NE(run.strErr.find(Tree("etc/dangling.conf") + ": cannot follow symbolic link"),
            std::string::npos)
      << run.strErr;
  EXPECT_NE(run.strErr.find(Tree("srv/loop") + ": file system loop: the same directory as " +
                            m_tree.string()),
            std::string::npos)
      << run.strErr;
}

TEST_F(ScanTest, CheckListsSkippedDuplicateAndShadowedRules) {
  RunResult run = RunScan({"--check", m_strRules});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  const std::string& r = m_strRules;
  EXPECT_EQ(run.strOut,
            r +
                ": valid rule document, 5 rules; 2 skipped members, 1 duplicate key, 1 shadowed "
                "rule, 1 dormant rule\n" +
                // In the order they stand in the document.
                r +
                ":2:3: warning: dormant rule \"/srv/www/\": its file name is empty: it fires "
                "only on paths whose file name another rule names\n" +
                r +
                ":3:3: warning: shadowed rule \"/srv/www/site/index.php\": contains the key of "
                "2:3 \"/srv/www/\", never wins\n" +
                r +
                ":5:3: warning: duplicate key \"/etc/app.conf\": same key as 4:3, never wins\n" +
                r + ":6:3: warning: skipped member \"\": empty name\n" +  //
                r + ":7:3: warning: skipped member \"/etc/n\": value is not a string\n");
  EXPECT_EQ(RunScan({"--check", "--strict", m_strRules}).nExit, 1);
  run = RunScan({"--check", "-q", m_strRules});
  EXPECT_EQ(run.nExit, 0);
  EXPECT_EQ(run.strOut, "");
}

TEST_F(ScanTest, CheckPlacesMembersPastEscapesAndStrictGatesOnEveryFinding) {
  struct Case {
    const char* pszName;
    std::string strDocument;
    int nStrictExit;
    std::string strFinding;  // a line the report must hold
  };
  const std::vector<Case> vecCases = {
      {"clean", R"({"/etc/a.conf":"A","/etc/b.conf":"B"})", 0,
       ": valid rule document, 2 rules; 0 skipped members, 0 duplicate keys, 0 shadowed rules, 0 "
       "dormant rules\n"},
      {"escaped quotes before the name", "{\"/a/\\\"q\\\\\":\"R\",\n  \"/a/q\\\"x\":\"\"}", 1,
       ":2:3: warning: skipped member \"/a/q\\\"x\": empty value\n"},
      {"dormant alone never fires", R"({"/var/www/":"webroot"})", 1,
       ":1:2: warning: dormant rule \"/var/www/\": its file name is empty and no rule names one: "
       "it never fires\n"},
      {"duplicate", "{\"k/f\":\"1\",\n\"k/f\":\"2\"}", 1,
       ":2:1: warning: duplicate key \"k/f\": same key as 1:2, never wins\n"},
      {"shadowed", "{\"/a/f\":\"1\", \"/x/a/f\":\"2\"}", 1,
       ":1:14: warning: shadowed rule \"/x/a/f\": contains the key of 1:2 \"/a/f\", never wins\n"},
      {"after a byte-order mark and blanks", "\xEF\xBB\xBF{ \t\"k/f\":\"1\",\n    \"k/f\":\"2\"}",
       1, ":2:5: warning: duplicate key \"k/f\": same key as 1:7, never wins\n"},
  };
  for (const Case& test : vecCases) {
    WriteFile(m_dir / "c.json", test.strDocument);
    const std::string strRules = (m_dir / "c.json").string();
    const RunResult run = RunScan({"--check", strRules});
    EXPECT_EQ(run.nExit, 0) << test.pszName << run.strErr;
    EXPECT_NE(run.strOut.find(strRules + test.strFinding), std::string::npos)
        << test.pszName << ":\n"
        << run.strOut;
    EXPECT_EQ(RunScan({"--check", "--strict", strRules}).nExit, test.nStrictExit) << test.pszName;
  }
  WriteFile(m_dir / "bad.json", "{\"a\": 1,}");
  EXPECT_EQ(RunScan({"--check", "--strict", (m_dir / "bad.json").string()}).nExit, 2);
}

// Keys that cannot mean what their writer meant are warned of, one warning a key whatever it
// holds, and --strict counts them: a doubled slash, a '.' or '..' segment (no walked or
// normalised path has one), a glob character (a key is plain text), upper case among lower-case
// keys. With --tree, a key that ends none of the tree's paths is warned of too, once, unless it
// was suspect already. Keys that can mean what they say, upper case in a mixed document
// included, get nothing.
TEST_F(ScanTest, CheckWarnsOfEachKeyThatCannotMeanWhatItSays) {
  const struct {
    const char* pszKey;
    const char* pszWhy;  // null: no warning
  } kKeys[] = {
      {"*.conf", "holds '*': a key is plain text, not a glob"},
      {"/etc/app?.conf", "holds '?'"},
      {"/etc/[ab].conf", "holds '['"},
      {"/etc//app.conf", "holds '//'"},
      {"/etc/./app.conf", "holds a '.' segment"},
      {"./etc/app.conf", "holds a '.' segment"},
      {"/srv/www/.", "holds a '.' segment"},
      {"/srv/../etc/app.conf", "holds a '..' segment"},
      {"/srv/www/..", "holds a '..' segment"},
      {"/ETC/APP.CONF", "has upper case where the document's other keys have none"},
      {"/etc//x/*.conf", "holds '//'"},  // several faults: one warning, every reason in it
      {"/etc/app.conf", nullptr},
      {".htaccess", nullptr},
      {"/srv/www/site/index.php", nullptr},
      {"a.b..c/d", nullptr},
  };
  std::string strDocument = "{";
  for (const auto& key : kKeys) {
    strDocument +=
        std::string(strDocument.size() > 1 ? ",\n" : "\n") + "\"" + key.pszKey + "\": \"r\"";
  }
  WriteFile(m_dir / "keys.json", strDocument + "\n}");
  const std::string strKeys = (m_dir / "keys.json").string();
  const RunResult run = RunScan({"--check", strKeys});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_NE(run.strOut.find(", 11 suspect keys\n"), std::string::npos) << run.strOut;
  for (const auto& key : kKeys) {
    const std::string strQuoted = "\"" + std::string(key.pszKey) + "\":";
    const std::size_t nWarnings = vulfix_test::Occurrences(run.strOut, "suspect key " + strQuoted);
    EXPECT_EQ(nWarnings, key.pszWhy != nullptr ? 1u : 0u) << key.pszKey << "\n" << run.strOut;
    if (key.pszWhy != nullptr) {
      EXPECT_NE(run.strOut.find("warning: suspect key " + strQuoted + " " + key.pszWhy),
                std::string::npos)
          << key.pszKey << "\n"
          << run.strOut;
    }
  }
  EXPECT_NE(run.strOut.find("holds '//', which no walked or normalised path does; holds '*'"),
            std::string::npos)
      << run.strOut;
  EXPECT_EQ(RunScan({"--check", "--strict", strKeys}).nExit, 1);
  // Upper case where other keys have it too is what the writer meant.
  WriteFile(m_dir / "mixed.json", R"({"/ETC/APP.CONF":"a","/Srv/Www/x":"b","/etc/y":"c"})");
  EXPECT_EQ(RunScan({"--check", "--strict", (m_dir / "mixed.json").string()}).nExit, 0);

  // Against the tree: "/etc/app.conf" ends tree/etc/app.conf; "/etc/gone.conf" ends nothing;
  // "/ETC/APP.CONF" and "*.conf" are told once, as suspect.
  WriteFile(m_dir / "tree.json",
            R"({"/etc/app.conf":"a","/etc/gone.conf":"b","*.conf":"c","/etc/x/app.conf":"d",)"
            R"("index.php":"e"})");
  const std::string strTreeRules = (m_dir / "tree.json").string();
  const RunResult tree = RunScan({"--check", "--tree=" + Tree(), strTreeRules});
  EXPECT_EQ(tree.nExit, 0) << tree.strErr;
  EXPECT_NE(tree.strOut.find(", 1 suspect key, 2 keys met by no path under the roots\n"),
            std::string::npos)
      << tree.strOut;
  for (const char* pszUnmet : {"/etc/gone.conf", "/etc/x/app.conf"}) {
    EXPECT_NE(tree.strOut.find("warning: unmet key \"" + std::string(pszUnmet) + "\": no path"),
              std::string::npos)
        << pszUnmet << "\n"
        << tree.strOut;
  }
  EXPECT_EQ(vulfix_test::Occurrences(tree.strOut, "\"*.conf\""), 1u) << tree.strOut;
  EXPECT_EQ(RunScan({"--check", "--strict", "--tree=" + Tree(), strTreeRules}).nExit, 1);
  // -E leaves out what a scan leaves out: index.php is then met by nothing.
  const RunResult excluded = RunScan({"--check", "-E", "site", "--tree=" + Tree(), strTreeRules});
  EXPECT_NE(excluded.strOut.find("unmet key \"index.php\""), std::string::npos) << excluded.strOut;
  // A tree walked as written, from its parent: "tree/etc/app.conf" does not end with an absolute
  // key that names the tree, which its absolute path does; the warning says -a would have it
  // met, and with -a it is.
  WriteFile(m_dir / "named.json", R"({"/tree/etc/app.conf":"a","/tree/etc/gone.conf":"b"})");
  RunSpec relative;
  relative.strCwd = m_dir.string();
  relative.vecArgs = {"--check", "--tree=tree", "named.json"};
  const RunResult asWritten = RunWith(relative);
  EXPECT_NE(asWritten.strOut.find("unmet key \"/tree/etc/app.conf\": no path under the roots ends "
                                  "with it: it fires on none of them; paths are asked about as "
                                  "written, and with -a (made absolute) one ends with it\n"),
            std::string::npos)
      << asWritten.strOut;
  EXPECT_NE(asWritten.strOut.find("unmet key \"/tree/etc/gone.conf\": no path under the roots "
                                  "ends with it: it fires on none of them\n"),
            std::string::npos)
      << asWritten.strOut;
  relative.vecArgs = {"--check", "-a", "--tree=tree", "named.json"};
  const RunResult absolute = RunWith(relative);
  EXPECT_EQ(absolute.strOut.find("\"/tree/etc/app.conf\""), std::string::npos) << absolute.strOut;
  EXPECT_NE(absolute.strOut.find("unmet key \"/tree/etc/gone.conf\""), std::string::npos)
      << absolute.strOut;
  const RunResult missing =
      RunScan({"--check", "--tree=" + (m_dir / "none").string(), strTreeRules});
  EXPECT_EQ(missing.nExit, 2);
  EXPECT_NE(missing.strErr.find("--tree " + (m_dir / "none").string() + ": No such file"),
            std::string::npos)
      << missing.strErr;
  EXPECT_NE(RunScan({"--tree=" + Tree(), strTreeRules, Tree()})
                .strErr.find("--tree works with --check only"),
            std::string::npos);
}

TEST_F(ScanTest, CheckJsonIsOneObject) {
  RunResult run = RunScan({"--check", "--json", m_strRules});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  rapidjson::Document report;
  report.Parse(run.strOut.c_str());
  ASSERT_FALSE(report.HasParseError()) << run.strOut;
  EXPECT_EQ(std::count(run.strOut.begin(), run.strOut.end(), '\n'), 1);
  EXPECT_TRUE(report["valid"].GetBool());
  EXPECT_FALSE(report["clean"].GetBool());
  EXPECT_EQ(report["rules"].GetInt(), 5);
  const auto& shadowed = report["shadowed"]["members"][0];
  EXPECT_STREQ(shadowed["key"].GetString(), "/srv/www/site/index.php");
  EXPECT_EQ(shadowed["line"].GetInt(), 3);
  EXPECT_EQ(shadowed["column"].GetInt(), 3);
  EXPECT_STREQ(shadowed["earlier"]["key"].GetString(), "/srv/www/");
  EXPECT_EQ(report["skipped"]["count"].GetInt(), 2);
  EXPECT_EQ(report["duplicates"]["count"].GetInt(), 1);
  EXPECT_EQ(report["dormant"]["count"].GetInt(), 1);

  WriteFile(m_dir / "bad.json", "{\n\"a\": 1,}");
  run = RunScan({"--check", "--json", (m_dir / "bad.json").string()});
  EXPECT_EQ(run.nExit, 2);
  report.Parse(run.strOut.c_str());
  ASSERT_FALSE(report.HasParseError()) << run.strOut;
  EXPECT_FALSE(report["valid"].GetBool());
  EXPECT_EQ(std::string(report["error"].GetString()).rfind("line 2, column 8: ", 0), 0u)
      << report["error"].GetString();
  EXPECT_EQ(report["line"].GetInt(), 2);  // the place as numbers too, for a CI problem matcher
  EXPECT_EQ(report["column"].GetInt(), 8);
  EXPECT_EQ("line 2, column 8: " + std::string(report["message"].GetString()),
            report["error"].GetString());
}

TEST_F(ScanTest, ExplainTellsWhyAPathMatchesOrNot) {
  const RunResult run = RunScan({"--explain", m_strRules, "/srv/www/site/index.php", "/srv/www/x",
                                 "/etc/hosts", "/tmp/app.conf"});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_EQ(run.strOut, R"("/srv/www/site/index.php"
  file name: "index.php"
  file-name filter: passes, some rule's key has this file name
  wins: 2:3 "/srv/www/" -> "web-root"
  also occurs, never reached: 3:3 "/srv/www/site/index.php"
  scan's filter: passes: a scan asks the plug-in
  plug-in: "web-root"
"/srv/www/x"
  file name: "x"
  file-name filter: does not pass, no rule's key has this file name
  would win past the filter: 2:3 "/srv/www/" -> "web-root"
  scan's filter: refuses, by the file name: a scan does not ask the plug-in
  plug-in: no match
"/etc/hosts"
  file name: "hosts"
  file-name filter: does not pass, no rule's key has this file name
  no rule's key occurs in the path
  scan's filter: refuses, by the file name: a scan does not ask the plug-in
  plug-in: no match
"/tmp/app.conf"
  file name: "app.conf"
  file-name filter: passes, some rule's key has this file name
  no rule's key occurs in the path
  scan's filter: refuses, no key occurs in the path: a scan does not ask the plug-in
  plug-in: no match
)");
  const RunResult json = RunScan({"--explain", "--json", m_strRules, "/srv/www/site/index.php"});
  rapidjson::Document explained;
  explained.Parse(json.strOut.c_str());
  ASSERT_FALSE(explained.HasParseError()) << json.strOut;
  EXPECT_TRUE(explained["passes_filter"].GetBool());
  EXPECT_STREQ(explained["first_contained"]["key"].GetString(), "/srv/www/");
  EXPECT_EQ(explained["also_contained"].Size(), 1u);
  EXPECT_STREQ(explained["plugin_rule"].GetString(), "web-root");
  EXPECT_TRUE(explained["key_occurs"].GetBool());
  EXPECT_TRUE(explained["scan_asks"].GetBool());
  // "-" reads the paths to explain from standard input, as a scan does, between given ones; a
  // second "-" finds it at its end.
  const RunResult piped = RunScan({"--explain", "-0", m_strRules, "/etc/hosts", "-", "-"},
                                  "/srv/www/x"s + '\0' + "/srv/www/site/index.php");
  EXPECT_EQ(piped.nExit, 0) << piped.strErr;
  std::vector<std::string> vecExplained;
  for (std::size_t nAt = 0; (nAt = piped.strOut.find("\n\"", nAt)) != std::string::npos; ++nAt) {
    vecExplained.push_back(piped.strOut.substr(nAt + 2, piped.strOut.find('"', nAt + 2) - nAt - 2));
  }
  EXPECT_EQ(piped.strOut.rfind("\"/etc/hosts\"\n", 0), 0u) << piped.strOut;
  EXPECT_EQ(vecExplained, (std::vector<std::string>{"/srv/www/x", "/srv/www/site/index.php"}))
      << piped.strOut;
}

// A key is quoted in the report as it would be written: a double quote in it escaped, and
// controls as records escape them.
TEST_F(ScanTest, CheckQuotesKeysSoTheyReadBack) {
  const std::string strDocument = (m_dir / "quotes.json").string();
  WriteFile(strDocument, R"({"q\"":"", "t\tb":""})");
  const RunResult run = RunScan({"--check", strDocument});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_NE(run.strOut.find(":1:2: warning: skipped member \"q\\\"\": empty value\n"),
            std::string::npos)
      << run.strOut;
  EXPECT_NE(run.strOut.find(":1:12: warning: skipped member \"t\\tb\": empty value\n"),
            std::string::npos)
      << run.strOut;
}

TEST_F(ScanTest, CheckListsTwentyOfEachAndCountsAll) {
  std::string strDocument = R"({"/":"root")";
  for (int i = 0; i < 30; ++i) {
    strDocument += ",\"/d/f" + std::to_string(i) + "\":\"r\",\"e" + std::to_string(i) + "\":\"\"";
  }
  WriteFile(m_dir / "many.json", strDocument + "}");
  const RunResult run = RunScan({"--check", (m_dir / "many.json").string()});
  EXPECT_NE(run.strOut.find("30 skipped members, 0 duplicate keys, 30 shadowed rules, 1 dormant "
                            "rule\n"),
            std::string::npos)
      << run.strOut;
  EXPECT_EQ(std::count(run.strOut.begin(), run.strOut.end(), '\n'), 1 + 20 + 1 + 20 + 1 + 1);
  EXPECT_NE(run.strOut.find(": note: 10 more skipped members, not listed\n"), std::string::npos);
  EXPECT_NE(run.strOut.find(": note: 10 more shadowed rules, not listed\n"), std::string::npos);
}

// A regular file larger than the parser can read is looked through for its first NUL, not
// held: here 5 GiB, sparse, whose text ends after its first bytes.
TEST_F(ScanTest, ADocumentFileOverTheLimitEndsAtItsFirstNul) {
  const std::string strRules = (m_dir / "sparse.json").string();
  WriteFile(strRules, R"({"/e/hit.conf":"E"})");
  ASSERT_EQ(truncate(strRules.c_str(), off_t{5} << 30), 0);
  const RunResult run = RunScan({strRules, "-"}, "/e/hit.conf\n");
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_EQ(run.strOut, "/e/hit.conf\tE\n");
  EXPECT_EQ(RunScan({"--check", strRules}).nExit, 0);
}

// Several documents are checked in turn, each reported under its name; the exit status is the
// worst of theirs.
TEST_F(ScanTest, CheckTakesSeveralDocumentsAndGivesTheWorstStatus) {
  WriteFile(m_dir / "clean.json", R"({"/etc/a.conf":"A"})");
  WriteFile(m_dir / "dup.json", R"({"k/f":"1","k/f":"2"})");
  WriteFile(m_dir / "bad.json", R"({"k/f":)");
  const std::string strClean = (m_dir / "clean.json").string();
  const std::string strDup = (m_dir / "dup.json").string();
  const std::string strBad = (m_dir / "bad.json").string();
  const struct {
    std::vector<std::string> vecArgs;
    int nExit;
  } cases[] = {
      {{"--check", strClean, strDup}, 0},
      {{"--check", "--strict", strClean, strDup}, 1},
      {{"--check", "--strict", strDup, strClean}, 1},
      {{"--check", strBad, strClean}, 2},
      {{"--check", "--strict", strClean, strBad, strDup}, 2},
  };
  for (const auto& test : cases) {
    const RunResult run = RunScan(test.vecArgs);
    EXPECT_EQ(run.nExit, test.nExit) << test.vecArgs.size() << run.strErr;
    for (std::size_t i = 1; i < test.vecArgs.size(); ++i) {
      if (test.vecArgs[i] == strBad) {
        // gcc's form, which problem matchers read, at the start of its line.
        EXPECT_NE(run.strErr.find(strBad + ":1:8: error: "), std::string::npos) << run.strErr;
        EXPECT_EQ(run.strErr.rfind(strBad, 0), 0u) << run.strErr;
      } else if (test.vecArgs[i] != "--strict") {
        EXPECT_NE(run.strOut.find(test.vecArgs[i] + ": valid rule document"), std::string::npos)
            << run.strOut;
      }
    }
  }
  // One object per document whatever happens to it: valid, rejected, missing, a directory.
  const std::string strMissing = (m_dir / "missing.json").string();
  const RunResult json =
      RunScan({"--check", "--json", strClean, strBad, strMissing, m_dir.string()});
  EXPECT_EQ(json.nExit, 2);
  std::vector<std::string> vecObjects;
  std::istringstream lines(json.strOut);
  for (std::string strLine; std::getline(lines, strLine);) {
    vecObjects.push_back(strLine);
  }
  ASSERT_EQ(vecObjects.size(), 4u) << json.strOut;
  EXPECT_NE(vecObjects[0].find("\"valid\":true"), std::string::npos);
  EXPECT_NE(vecObjects[1].find("\"valid\":false"), std::string::npos);
  EXPECT_NE(vecObjects[1].find("\"line\":1,\"column\":8"), std::string::npos);
  EXPECT_NE(vecObjects[2].find("\"read\":false,\"error\":\"No such file or directory\""),
            std::string::npos)
      << vecObjects[2];
  EXPECT_NE(vecObjects[3].find("\"error\":\"is a directory, not a rule document\""),
            std::string::npos)
      << vecObjects[3];
}

TEST_F(ScanTest, FindsThePluginBesideItselfAndAnswersHelpAndVersion) {
  RunResult run = RunScan({m_strRules, Tree("etc/app.conf")});  // no --plugin
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  run = RunScan({"--help"});
  EXPECT_EQ(run.nExit, 0);
  EXPECT_EQ(run.strOut.rfind("Usage: vulfix-scan [OPTION]... RULES.json [PATH]...\n", 0), 0u);
  EXPECT_NE(run.strOut.find("\n\nExamples:\n  vulfix-scan rules.json /srv/www"), std::string::npos);
  run = RunScan({"--version"});
  EXPECT_EQ(run.strOut, "vulfix-scan " MORVIL_VERSION "\n");
}

// Every way of writing fails loudly: grep's "write error" and exit 2, never a silent 0.
// Memory that runs out on any thread (a walking thread, the matching thread, the writer, a thread
// that cannot start) ends the run with "out of memory", or the reason, and exit 2: never a crash,
// and the records written before it stay whole.
TEST_F(ScanTest, RunningOutOfMemoryAnywhereEndsWithExitTwoAndWholeRecords) {
  for (int i = 0; i < 300; ++i) {
    WriteFile(m_tree / ("many/d" + std::to_string(i % 20)) / "with space.txt", "x");
  }
  const std::vector<std::string> vecArgs = {"-j4", m_strRules, Tree()};
  const RunResult full = RunScan(vecArgs);
  ASSERT_EQ(full.nExit, 0) << full.strErr;
  const std::vector<std::string> vecAll = SortedLines(full.strOut);
  const auto expectCleanEnd = [&](const RunResult& run, const std::string& strHow) {
    ASSERT_TRUE(run.nExit == 0 || run.nExit == 2) << strHow << ": " << run.nExit << run.strErr;
    for (const std::string& strLine : SortedLines(run.strOut)) {
      EXPECT_TRUE(std::binary_search(vecAll.begin(), vecAll.end(), strLine))
          << strHow << ": not a whole record: " << strLine;
    }
    if (run.nExit == 2) {
      EXPECT_NE(run.strErr.find("vulfix-scan: "), std::string::npos) << strHow;
      EXPECT_EQ(run.strErr.find("terminate"), std::string::npos) << strHow << ": " << run.strErr;
    } else {
      EXPECT_EQ(SortedLines(run.strOut), vecAll) << strHow;
    }
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(MORVIL_COUNTS_AT_EXIT)
  // The allocation after the first N fails, once or for good.
  bool bSawOutOfMemory = false;
  for (long nPass = 0; nPass < 200000; nPass = nPass * 3 / 2 + 1) {
    for (const char* pszMode : {"", "+"}) {
      RunSpec spec;
      spec.vecArgs = vecArgs;
      spec.vecEnv = {"LD_PRELOAD="s + MORVIL_ALLOC_PRELOAD_PATH,
                     "MORVIL_FAIL_ALLOCATION=" + std::to_string(nPass) + pszMode};
      const RunResult run = RunWith(spec);
      expectCleanEnd(run, "allocation " + std::to_string(nPass) + pszMode);
      bSawOutOfMemory = bSawOutOfMemory || run.strErr.find("out of memory") != std::string::npos;
    }
  }
  EXPECT_TRUE(bSawOutOfMemory);
  // Address space too small for the threads' stacks and buffers.
  for (const long long nMegabytes : {40, 60, 80, 120, 200}) {
    RunSpec spec;
    spec.vecArgs = {"-j15", m_strRules, Tree()};
    spec.nAddressSpace = nMegabytes << 20;
    expectCleanEnd(RunWith(spec), "address space " + std::to_string(nMegabytes) + " MB");
  }
#else
  (void)expectCleanEnd;
  GTEST_SKIP()
      << "the allocator is the sanitizer's, or gcov needs memory to write its counts at exit";
#endif
}

TEST_F(ScanTest, FailedWritesAreErrors) {
  struct Case {
    const char* pszName;
    std::vector<std::string> vecArgs;
  };
  const std::vector<Case> vecCases = {
      {"records", {m_strRules, Tree()}},
      {"json", {"--json", m_strRules, Tree()}},
      {"count", {"-c", m_strRules, Tree()}},
      {"files", {"-l", m_strRules, Tree()}},
      {"check", {"--check", m_strRules}},
      {"explain", {"--explain", m_strRules, "/etc/app.conf"}},
      {"help", {"--help"}},
      {"version", {"--version"}},
  };
  for (const Case& test : vecCases) {
    RunSpec spec;
    spec.vecArgs = test.vecArgs;
    spec.eOut = RunSpec::Out::kDevFull;
    RunResult run = RunWith(spec);
    EXPECT_EQ(run.nExit, 2) << test.pszName;
    EXPECT_EQ(run.strErr, "vulfix-scan: write error: No space left on device\n") << test.pszName;

    spec.eOut = RunSpec::Out::kClosed;
    run = RunWith(spec);
    EXPECT_EQ(run.nExit, 2) << test.pszName;
    EXPECT_EQ(run.strErr, "vulfix-scan: write error: Bad file descriptor\n") << test.pszName;
  }

  // Into a pipe nobody reads: quietly ended by SIGPIPE at its default, an error when it is
  // ignored.
  RunSpec spec;
  spec.vecArgs = {m_strRules, Tree()};
  spec.eOut = RunSpec::Out::kPipe;
  spec.bCloseStdoutReader = true;
  RunResult run = RunWith(spec);
  EXPECT_EQ(run.nExit, 128 + SIGPIPE);
  EXPECT_EQ(run.strErr, "");
  spec.bIgnoreSigpipe = true;
  run = RunWith(spec);
  EXPECT_EQ(run.nExit, 2);
  EXPECT_EQ(run.strErr, "vulfix-scan: write error: Broken pipe\n");
}

// Paths from standard input are answered as they arrive, into a pipe too.
TEST_F(ScanTest, PathsFromStandardInputAreAnsweredAsTheyArrive) {
  for (const char* pszMode : {"--line-buffered", "--json"}) {
    CScanSession session({pszMode, m_strRules});
    session.Write("/etc/app.conf\n");
    const std::string strOut = session.ReadUntil("there", std::chrono::seconds(10));
    EXPECT_NE(strOut.find("/etc/app.conf"), std::string::npos)
        << pszMode << ": no answer while standard input stays open";
    session.Write("/srv/www/x/index.php\n");
    EXPECT_NE(session.ReadUntil("web-root", std::chrono::seconds(10)).find("web-root"),
              std::string::npos)
        << pszMode;
    EXPECT_EQ(session.Finish(), 0);
  }
}

// On a terminal the progress line never runs into a record: it is cleared before each one.
TEST_F(ScanTest, ProgressLineIsClearedBeforeEachRecordOnATerminal) {
  // Bursts of paths with pauses between, so that the progress line is due at each burst.
  std::vector<std::string> vecBursts;
  for (int nBurst = 0; nBurst < 4; ++nBurst) {
    std::string strPaths;
    for (int i = 0; i < 100; ++i) {
      strPaths += "/nothing/here/" + std::to_string(i) + "\n";
    }
    vecBursts.push_back(strPaths + "/etc/app.conf\n" + strPaths);
  }
  const std::string strPaths = vecBursts.front();
  RunSpec spec;
  spec.vecArgs = {"--color=never", m_strRules};
  spec.strInput = strPaths;
  spec.vecLaterInput.assign(vecBursts.begin() + 1, vecBursts.end());
  spec.eOut = RunSpec::Out::kTerminal;
  RunResult run = RunWith(spec);
  EXPECT_EQ(run.nExit, 0);
  std::size_t nRecords = 0;
  for (std::size_t at = run.strOut.find("/etc/app.conf"); at != std::string::npos;
       at = run.strOut.find("/etc/app.conf", at + 1)) {
    ++nRecords;
    const bool bLineStart =
        at == 0 || run.strOut[at - 1] == '\n' || run.strOut.compare(at - 4, 4, "\r\033[K") == 0;
    EXPECT_TRUE(bLineStart) << "a record glued to the progress line: "
                            << run.strOut.substr(at < 60 ? 0 : at - 60, 80);
  }
  EXPECT_EQ(nRecords, 4u);
  EXPECT_NE(run.strOut.find(" paths/s, "), std::string::npos) << "no progress was drawn";
  for (std::size_t at = run.strOut.find(" matches"); at != std::string::npos;
       at = run.strOut.find(" matches", at + 1)) {
    EXPECT_EQ(run.strOut.compare(at + 8, 4, "\r\033[K"), 0) << "progress not cleared";
  }

  spec.vecArgs = {"--no-progress", "--color=never", m_strRules};
  run = RunWith(spec);
  EXPECT_EQ(run.strOut.find("paths/s"), std::string::npos) << "--no-progress drew progress";
}

// Any depth within a small, fixed number of descriptors: 5,000 levels under a limit of 64.
TEST_F(ScanTest, DeepTreesAreWalkedWithFewDescriptors) {
  // Built with descriptors relative to each level, since the path is far past PATH_MAX.
  auto chain = [](int nParent, int nLevels) {
    int nFd = dup(nParent);
    for (int i = 0; i < nLevels; ++i) {
      EXPECT_EQ(mkdirat(nFd, "d", 0755), 0);
      const int nChild = openat(nFd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(nFd);
      nFd = nChild;
    }
    return nFd;
  };
  auto touch = [](int nDir, const char* pszName) {
    close(openat(nDir, pszName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  };
  const int nTop = open(Tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int nMiddle = chain(nTop, 5000);
  // Two deep branches below, so that walking the second means opening its parent again.
  for (const char* pszBranch : {"a", "b"}) {
    mkdirat(nMiddle, pszBranch, 0755);
    const int nBranch = openat(nMiddle, pszBranch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int nBottom = chain(nBranch, 40);
    touch(nBottom, "deep.conf");
    close(nBottom);
    close(nBranch);
  }
  touch(nMiddle, "deep.conf");
  close(nMiddle);
  close(nTop);
  WriteFile(m_dir / "deep.json", R"({"deep.conf":"DEEP"})");

  // On one thread within a limit barely above the three standard descriptors, and on several.
  // Not under a sanitizer, whose runtime needs descriptors of its own to look at memory (it takes
  // a pipe to see whether an address can be read) and reports what it cannot read.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::pair<const char*, long> runs[] = {{"-j1", 64}, {"-j6", 64}};
#else
  const std::pair<const char*, long> runs[] = {{"-j1", 64}, {"-j1", 16}, {"-j6", 64}};
#endif
  for (const auto& [pszThreads, nLimit] : runs) {
    {
      RunSpec spec;
      spec.vecArgs = {pszThreads, "-c", (m_dir / "deep.json").string(), Tree()};
      spec.nFileLimit = nLimit;
      const RunResult run = RunWith(spec);
      EXPECT_TRUE(run.strErr.empty())
          << pszThreads << " within " << nLimit << ": "
          << run.strErr.substr(run.strErr.size() > 80 ? run.strErr.size() - 80 : 0);
      EXPECT_EQ(run.strOut, "3\n") << pszThreads << " within " << nLimit;
      EXPECT_EQ(run.nExit, 0) << pszThreads << " within " << nLimit;
    }
  }
  // The tree is too deep for a plain recursive removal by path.
  EXPECT_EQ(system(("rm -rf '" + Tree() + "'").c_str()), 0);
}

TEST_F(ScanTest, TypesDepthExcludesAndOtherFileSystems) {
  WriteFile(m_tree / "k/f.txt", "x");
  WriteFile(m_tree / "k/empty.txt", "");
  WriteFile(m_tree / "k/run.sh", "x");
  fs::permissions(m_tree / "k/run.sh", fs::perms::owner_all);
  fs::create_symlink("f.txt", m_tree / "k/link.txt");
  ASSERT_EQ(mkfifo((m_tree / "k/fifo").c_str(), 0644), 0);
  fs::create_directories(m_tree / "k/dir/sub");
  WriteFile(m_tree / "k/dir/sub/f.txt", "x");
  fs::create_directories(m_tree / "k/emptydir");
  WriteFile(m_dir / "k.json", R"({"f.txt":"F","empty.txt":"E","run.sh":"X","link.txt":"L",
    "fifo":"P","dir":"D","emptydir":"ED","sub":"S"})");
  const std::string strRules = (m_dir / "k.json").string();
  auto files = [&](std::vector<std::string> vecArgs) {
    vecArgs.insert(vecArgs.begin(), "-l");
    vecArgs.push_back(strRules);
    vecArgs.push_back(Tree("k"));
    std::vector<std::string> vecNames;
    for (const std::string& strLine : SortedLines(RunScan(vecArgs).strOut)) {
      vecNames.push_back(strLine.substr(Tree("k").size() + 1));
    }
    return vecNames;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(files({}),
            (Names{"dir/sub/f.txt", "empty.txt", "f.txt", "fifo", "link.txt", "run.sh"}));
  EXPECT_EQ(files({"-t", "f"}), (Names{"dir/sub/f.txt", "empty.txt", "f.txt", "run.sh"}));
  EXPECT_EQ(files({"--type=l"}), (Names{"link.txt"}));
  EXPECT_EQ(files({"-tp"}), (Names{"fifo"}));
  EXPECT_EQ(files({"-t", "d"}), (Names{"dir", "dir/sub", "emptydir"}));
  EXPECT_EQ(files({"-t", "x"}), (Names{"run.sh"}));
  EXPECT_EQ(files({"-t", "e"}), (Names{"empty.txt", "emptydir"}));
  EXPECT_EQ(files({"-t", "e", "-t", "d"}), (Names{"emptydir"}));
  EXPECT_EQ(files({"-t", "f", "-t", "l"}),
            (Names{"dir/sub/f.txt", "empty.txt", "f.txt", "link.txt", "run.sh"}));
  EXPECT_EQ(files({"-d", "1", "-t", "f"}), (Names{"empty.txt", "f.txt", "run.sh"}));
  EXPECT_EQ(files({"--max-depth=0"}), (Names{}));
  EXPECT_EQ(files({"-E", "*.txt"}), (Names{"fifo", "run.sh"}));
  EXPECT_EQ(files({"-E", "/dir", "-E", "fifo"}),
            (Names{"empty.txt", "f.txt", "link.txt", "run.sh"}));
  EXPECT_EQ(files({"-E", "sub/", "-t", "f", "-t", "d"}),
            (Names{"dir", "empty.txt", "emptydir", "f.txt", "run.sh"}));
  EXPECT_EQ(files({"-E", "dir/**/f.txt"}),
            (Names{"empty.txt", "f.txt", "fifo", "link.txt", "run.sh"}));
  EXPECT_EQ(RunScan({"-t", "z", strRules, Tree()}).nExit, 2);

  // /dev/pts is a file system of its own below /dev.
  WriteFile(m_dir / "ptmx.json", R"({"ptmx":"P"})");
  const std::string strPtmx = (m_dir / "ptmx.json").string();
  const RunResult all = RunScan({"-l", "-d", "2", strPtmx, "/dev"});
  EXPECT_NE(all.strOut.find("/dev/pts/ptmx\n"), std::string::npos) << all.strOut;
  const RunResult one = RunScan({"-l", "-x", "-d", "2", strPtmx, "/dev"});
  EXPECT_EQ(one.strOut.find("/dev/pts/"), std::string::npos) << one.strOut;
  EXPECT_NE(one.strOut.find("/dev/ptmx\n"), std::string::npos) << one.strOut;
}

TEST_F(ScanTest, FilesWithMatchesNulRawAbsolutePathsColorAndStandardInputOperand) {
  WriteFile(m_tree / "odd/a\nb.conf", "x");
  WriteFile(m_dir / "odd.json", R"({"a\nb.conf":"ODD","/etc/app.conf":"ABS"})");
  const std::string strOdd = (m_dir / "odd.json").string();
  EXPECT_EQ(RunScan({"-l0", strOdd, Tree("odd")}).strOut, Tree("odd") + "/a\nb.conf" + "\0"s);
  EXPECT_EQ(RunScan({"-l", strOdd, Tree("odd")}).strOut, Tree("odd") + "/a\\nb.conf\n");

  // -a: walked from a relative root, the absolute key meets the path.
  RunSpec spec;
  spec.vecArgs = {"-l", strOdd, "etc"};
  spec.strCwd = Tree();
  EXPECT_EQ(RunWith(spec).strOut, "");
  spec.vecArgs = {"-l", "-a", strOdd, "./misc/../etc"};
  EXPECT_EQ(RunWith(spec).strOut, Tree("etc/app.conf") + "\n");

  const RunResult colored = RunScan({"--color=always", strOdd, Tree("etc")});
  EXPECT_EQ(colored.strOut, m_tree.string() + "\033[1;31m/etc/app.conf\033[0m\tABS\n");
  EXPECT_EQ(RunScan({"--color=auto", strOdd, Tree("etc")}).strOut, Tree("etc/app.conf") + "\tABS\n")
      << "not a terminal";

  const RunResult both = RunScan({"-l", m_strRules, Tree("etc"), "-"}, "/srv/www/x/index.php\n");
  EXPECT_EQ(SortedLines(both.strOut),
            (std::vector<std::string>{"/srv/www/x/index.php", Tree("etc/app.conf")}));
}

// --color=auto on a terminal colours, unless TERM says the terminal is dumb or NO_COLOR is set.
TEST_F(ScanTest, AutoColorHeedsTermAndNoColor) {
  const struct {
    std::vector<std::string> vecEnv;
    bool bColor;
  } cases[] = {
      {{"TERM=xterm-256color", "NO_COLOR="}, true},
      {{"TERM=dumb", "NO_COLOR="}, false},
      {{"TERM=xterm-256color", "NO_COLOR=1"}, false},
  };
  for (const auto& test : cases) {
    RunSpec spec;
    spec.vecArgs = {"--no-progress", m_strRules, Tree("etc")};
    spec.vecEnv = test.vecEnv;
    spec.eOut = RunSpec::Out::kTerminal;
    const RunResult run = RunWith(spec);
    EXPECT_EQ(run.nExit, 0) << run.strOut;
    EXPECT_EQ(run.strOut.find("\x1b[") != std::string::npos, test.bColor)
        << test.vecEnv[0] << " " << test.vecEnv[1];
  }
}

TEST_F(ScanTest, PluginFromTheEnvironmentUnlessNamed) {
  RunSpec spec;
  spec.vecArgs = {"-c", m_strRules, Tree()};
  spec.vecEnv = {"VULFIX_PLUGIN=" + (m_dir / "none.so").string()};
  RunResult run = RunWith(spec);
  EXPECT_EQ(run.nExit, 2);
  EXPECT_NE(run.strErr.find((m_dir / "none.so").string()), std::string::npos) << run.strErr;
  spec.vecEnv = {"VULFIX_PLUGIN=" VULFIX_PLUGIN_PATH};
  run = RunWith(spec);
  EXPECT_EQ(run.strOut, "3\n") << run.strErr;
  spec.vecArgs = {"--plugin=" VULFIX_PLUGIN_PATH, "-c", m_strRules, Tree()};
  spec.vecEnv = {"VULFIX_PLUGIN=" + (m_dir / "none.so").string()};
  EXPECT_EQ(RunWith(spec).strOut, "3\n") << "--plugin wins";
}

// Named for the ThreadSanitizer run, which runs the walk's threads under it.
TEST_F(ScanTest, ConcurrencyParallelWalkFindsWhatTheSequentialOneFinds) {
  // A wide and deep tree, so that the threads hand directories to each other.
  std::string strRules = "{";
  for (int d = 0; d < 40; ++d) {
    for (int e = 0; e < 5; ++e) {
      const std::string strDir = "w/d" + std::to_string(d) + "/e" + std::to_string(e);
      for (int f = 0; f < 10; ++f) {
        WriteFile(m_tree / strDir / ("f" + std::to_string(f) + ".conf"), "x");
      }
      strRules += "\"" + strDir + "/f3.conf\":\"R" + std::to_string(d) + "\",";
    }
  }
  strRules += "\"e4/f7.conf\":\"LATE\"}";
  WriteFile(m_dir / "wide.json", strRules);
  const std::string strWide = (m_dir / "wide.json").string();

  const RunResult sequential = RunScan({"-j1", strWide, Tree("w")});
  ASSERT_EQ(sequential.nExit, 0) << sequential.strErr;
  EXPECT_EQ(SortedLines(sequential.strOut).size(), 200u + 40u);
  for (const char* pszThreads : {"-j2", "-j4", "--threads=8"}) {
    const RunResult parallel = RunScan({pszThreads, strWide, Tree("w")});
    EXPECT_EQ(parallel.nExit, 0) << pszThreads << parallel.strErr;
    EXPECT_EQ(SortedLines(parallel.strOut), SortedLines(sequential.strOut)) << pszThreads;
    const RunResult sorted = RunScan({pszThreads, "--sort", strWide, Tree("w")});
    std::vector<std::string> vecLines = SortedLines(sorted.strOut);
    EXPECT_EQ(sorted.strOut.substr(0, sorted.strOut.find('\n')), vecLines.front());
    std::string strJoined;
    for (const std::string& strLine : vecLines) {
      strJoined += strLine + "\n";
    }
    EXPECT_EQ(sorted.strOut, strJoined) << "--sort writes byte-wise path order";
    const RunResult quiet = RunScan({pszThreads, "-q", strWide, Tree("w")});
    EXPECT_EQ(quiet.nExit, 0);
    EXPECT_EQ(quiet.strOut, "");
    EXPECT_EQ(RunScan({pszThreads, "-c", strWide, Tree("w")}).strOut, "240\n");
  }
  EXPECT_EQ(RunScan({"-j0", strWide, Tree("w")}).nExit, 2);
}

}  // namespace

// Directories swapped with links to a folder outside the root while the walk runs: whatever the
// walk's threads meet, and wherever a directory is handed from one thread to another, nothing
// outside the root is entered or reported.
TEST_F(ScanTest, WalkNeverLeavesItsRootWhileTheTreeChanges) {
  const fs::path root = m_dir / "R";
  const fs::path outside = m_dir / "OUT";
  WriteFile(outside / "out.conf", "x");
  WriteFile(outside / "sub/out.conf", "x");
  constexpr int kDirectories = 300;
  for (int n = 0; n < kDirectories; ++n) {
    const fs::path dir = root / ("v" + std::to_string(n));
    for (int f = 0; f < 20; ++f) {
      WriteFile(dir / "s" / ("f" + std::to_string(f)), "");
    }
    fs::create_directory_symlink(outside, root / ("v" + std::to_string(n) + ".l"));
  }
  WriteFile(m_dir / "out.json", R"({"out.conf":"OUT"})");
  const std::string strRules = (m_dir / "out.json").string();
  // The fixture can show an escape: following the links finds what lies outside.
  EXPECT_NE(RunScan({"-L", "-c", strRules, root.string()}).strOut, "0\n");

  std::atomic<bool> bStop{false};
  std::thread swapper([&] {
    const int nRoot = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!bStop.load()) {
      for (int n = 0; n < kDirectories && !bStop.load(); ++n) {
        const std::string strDir = "v" + std::to_string(n);
        renameat2(nRoot, strDir.c_str(), nRoot, (strDir + ".l").c_str(), RENAME_EXCHANGE);
      }
    }
    close(nRoot);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int nRound = 0; nRound < 8 && std::chrono::steady_clock::now() < deadline; ++nRound) {
    for (const char* pszThreads : {"-j1", "-j2", "-j8"}) {
      for (const char* pszDevice : {"-j8", "-x"}) {  // -j8 twice is -j8 without -x
        const RunResult run = RunScan({pszThreads, pszDevice, strRules, root.string()});
        EXPECT_EQ(run.strOut, "") << pszThreads << " " << pszDevice << " round " << nRound;
        EXPECT_NE(run.nExit, 0);
      }
    }
  }
  bStop.store(true);
  swapper.join();
}
