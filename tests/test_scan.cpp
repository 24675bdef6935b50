// vulfix-scan end to end: runs the built program on files it makes and reads what it prints.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "ScanRunner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vulfix_test::RunResult;
using vulfix_test::RunScan;

std::vector<std::string> SortedLines(const std::string& strText, char cEnd = '\n') {
  std::vector<std::string> vecLines;
  std::istringstream in(strText);
  for (std::string strLine; std::getline(in, strLine, cEnd);) {
    vecLines.push_back(strLine);
  }
  std::sort(vecLines.begin(), vecLines.end());
  return vecLines;
}

void WriteFile(const fs::path& path, const std::string& strText) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << strText;
}

// A scratch folder with a rule document and a small tree.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szTemplate[] = "/tmp/vulfix-scan-test.XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    m_dir = szTemplate;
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

TEST_F(ScanTest, RejectedDocumentSaysWhereAndWhy) {
  struct Case {
    std::string strDocument;
    std::string strMessage;
  };
  const std::vector<Case> vecCases = {
      {"{\n  \"a\": \"b\",\n  \"c\" \"d\"\n}",
       "line 3, column 7: Missing a colon after a name of object member."},
      {"  [\"a\"]", "line 1, column 3: the root is not an object"},
      {"null", "line 1, column 1: the root is not an object"},
      {"{\"a\":" + std::string(100, '['), "line 1, column 70: nested deeper than 64 levels"},
      {"", "line 1, column 1: The document is empty."},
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
            "vulfix-scan: (standard input): line 1, column 2: Missing a name for object member.\n");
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

TEST_F(ScanTest, LinksAreSkippedUnlessFollowedAndLoopsAreCaught) {
  fs::create_directory_symlink("..", m_tree / "srv/loop");
  fs::create_symlink(m_dir / "missing", m_tree / "etc/dangling.conf");
  fs::create_directories(m_tree / "home/etc");
  fs::create_symlink(m_tree / "etc/app.conf", m_tree / "home/etc/app.conf");
  WriteFile(m_dir / "outside/etc/app.conf", "x");
  fs::create_directory_symlink(m_dir / "outside", m_tree / "home/outside");

  RunResult run = RunScan({m_strRules, Tree()});
  EXPECT_EQ(run.nExit, 0);
  EXPECT_EQ(run.strErr, "");
  EXPECT_EQ(SortedLines(run.strOut).size(), 3u) << run.strOut;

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
  const RunResult run = RunScan({"--check", m_strRules});
  EXPECT_EQ(run.nExit, 0) << run.strErr;
  EXPECT_EQ(run.strOut, m_strRules + R"(: valid rule document, 5 rules
skipped members: 2
  "": empty name
  "/etc/n": value is not a string
duplicate keys: 1
  rule 4 "/etc/app.conf": same key as rule 3, never wins
shadowed rules: 1
  rule 2 "/srv/www/site/index.php": contains the key of rule 1 "/srv/www/", never wins
)");
}

TEST_F(ScanTest, CheckListsTwentyOfEachAndCountsAll) {
  std::string strDocument = R"({"/":"root")";
  for (int i = 0; i < 30; ++i) {
    strDocument += ",\"/d/f" + std::to_string(i) + "\":\"r\",\"e" + std::to_string(i) + "\":\"\"";
  }
  WriteFile(m_dir / "many.json", strDocument + "}");
  const RunResult run = RunScan({"--check", (m_dir / "many.json").string()});
  EXPECT_NE(run.strOut.find("skipped members: 30\n"), std::string::npos) << run.strOut;
  EXPECT_NE(run.strOut.find("shadowed rules: 30\n"), std::string::npos);
  EXPECT_EQ(std::count(run.strOut.begin(), run.strOut.end(), '\n'),
            1 + 1 + 20 + 1 + 1 + 1 + 20 + 1);
  EXPECT_NE(run.strOut.find("  ... and 10 more\n"), std::string::npos);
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

}  // namespace
